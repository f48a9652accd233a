// The interactive face of qora-host: the command language one line at a
// time, through the platform's terminal input (platform.h: libedit with
// history on POSIX, the console's line input on Windows) on a terminal, and
// plain reading when stdin is not one (so it can be fed and tested).
//
// On a terminal, Ctrl-C cancels the line being edited and returns to the
// prompt; Ctrl-C again at the empty prompt, or the end key (Ctrl-D; Ctrl-Z
// and Enter on Windows), ends the session. A Ctrl-C while a command runs
// takes effect once its call into the module has returned (a call cannot be
// abandoned halfway); a second one before that ends qora-host at once. On POSIX the history ($HOME/.qora_host_history) is
// written after every line; the Windows console keeps its own.
//
// Takes the process's Ctrl-C handling while it runs; one shell at a time.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "output.h"
#include "platform.h"
#include "session.h"

namespace qorahost {

// How the shell's input ended: `stopped` says why the reading ended early
// ("a wrong line in the shell's input"; empty when the input ended, or at
// 'quit'), `commands` counts the commands run.
struct ShellEnd {
  std::string stopped;
  size_t commands = 0;
};

// Reads commands until end of input, 'quit' or an ending Ctrl-C, then ends
// the session (Session::End). On a terminal a wrong line is reported and
// skipped; from a pipe it ends the reading, as does a line longer than
// kMaxLineBytes (line_reader.h) or a failed read.
ShellEnd RunShell(Session& session, Reporter& out, bool interactive);

// The side of RunShell for input that is no terminal, reading `input` (not
// owned): each line runs as soon as it arrives; a wrong one ends the reading.
ShellEnd RunShellInput(Session& session, Reporter& out, std::FILE* input);

// The terminal side of RunShell, reading from `input`.
ShellEnd RunTerminal(Session& session, Reporter& out, TerminalInput& input);

}  // namespace qorahost
