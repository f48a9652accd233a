// Where the running executable lies, so that qora-host finds the module it
// was built or shipped with wherever the folder has been copied.
//
// One interface, two implementations: /proc/self/exe on Linux,
// GetModuleFileNameW on Windows. Safe from any thread.
#pragma once

#include <string>

namespace qorahost {

// The folder of the running executable, in UTF-8 with '/' or the platform's
// separators; "" when the system does not say.
std::string ExecutableDirectory();

}  // namespace qorahost
