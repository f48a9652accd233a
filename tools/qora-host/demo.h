// The built-in session of `qora-host demo`, written in the command language
// so that it runs through the same parser, executor and audit as a script.
#pragma once

#include <string_view>

namespace qorahost {

std::string_view DemoScript();

}  // namespace qorahost
