// The interactive face of qora-host: the command language one line at a
// time, with line editing and history (libedit) on a terminal, and plain
// reading when stdin is not one (so it can be fed and tested).
//
// On a terminal, Ctrl-C cancels the line being edited and returns to the
// prompt; Ctrl-C again at the empty prompt, or Ctrl-D, ends the session. A
// Ctrl-C while a command runs takes effect once its call into the module has
// returned (a call cannot be abandoned halfway); a second one before that
// ends qora-host at once. The history ($HOME/.qora_host_history) is written
// after every line.
//
// Uses the process's SIGINT disposition while it runs; one shell at a time.
#pragma once

#include "output.h"
#include "session.h"

namespace qorahost {

// Reads commands until end of input, 'quit' or an ending Ctrl-C, then ends
// the session (Session::End). On a terminal a wrong line is reported and
// skipped; from a pipe it ends the reading, and the result is false.
bool RunShell(Session& session, Reporter& out, bool interactive);

}  // namespace qorahost
