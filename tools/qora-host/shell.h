// The interactive face of qora-host: the command language one line at a
// time, with line editing and history (libedit) on a terminal, and plain
// reading when stdin is not one (so it can be fed and tested).
#pragma once

#include "session.h"

namespace qorahost {

// Reads commands until end of input or 'quit'. A wrong line is reported and
// skipped. Returns the number of failed expectations.
size_t RunShell(Session& session, bool interactive);

}  // namespace qorahost
