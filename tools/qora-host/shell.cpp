/*
 * Feeds command lines to a Session, either from standard input or from a prompt. Both loops number
 * the lines from 1 and hand them to one helper that parses and executes them. They stop once the
 * session asks to quit, then call Session::End, so an action still created is destroyed. Piped
 * input also stops at the first line that does not parse, while the prompt reports it and reads
 * on.
 */
#include "shell.h"

#include <iostream>
#include <memory>
#include <string>

namespace qorahost {
namespace {

constexpr const char* kSource = "shell";
constexpr const char* kPipeSource = "<stdin>";

// Runs one line; false when it is wrong (reported).
bool RunLine(Session& session, Reporter& out, std::string_view line, const char* source, int number,
             bool interactive) {
  std::string error;
  if (std::optional<Command> cmd = ParseLine(line, source, number, &error)) {
    // The result is dropped: a failed expectation does not stop the input, it only counts in the
    // session.
    session.Execute(*cmd);
    return true;
  }
  if (error.empty()) return true;  // blank or a comment
  if (interactive) std::cerr << error << '\n';
  else out.Error(error, 2);
  return false;
}

bool RunPipe(Session& session, Reporter& out) {
  int number = 0;
  bool ok = true;
  // The tests come before getline, so nothing after a quit or a bad line is consumed.
  for (std::string line; ok && !session.quitRequested() && std::getline(std::cin, line);) {
    ++number;
    ok = RunLine(session, out, number == 1 ? SkipByteOrderMark(line) : line, kPipeSource, number, false);
  }
  session.End(kPipeSource, number + 1);
  return ok;
}

}  // namespace

bool RunTerminal(Session& session, Reporter& out, TerminalInput& input) {
  const std::string endKey = input.endKey();
  out.Emit(EntryKind::kNote,
           "qora-host shell: 'help' lists the commands; 'quit', " + endKey + " or Ctrl-C twice ends the session.");
  int number = 0;
  bool armed = false;  // one more Ctrl-C at the empty prompt ends the session
  bool historyWarned = false;
  while (!session.quitRequested()) {
    const PromptLine line = input.Read();
    if (line.kind == PromptLine::Kind::kCancelled) {
      std::cout << "^C\n" << std::flush;
      // Cancelling typed text arms too, so the next Ctrl-C at an empty prompt ends the session;
      // any entered line, even a blank one, disarms.
      if (!line.cancelledText && armed) break;
      if (!line.cancelledText) out.Emit(EntryKind::kNote, "Ctrl-C again or " + endKey + " ends the session.");
      armed = true;
      continue;
    }
    if (line.kind == PromptLine::Kind::kEnd) break;
    ++number;
    armed = false;
    // Remember runs before the historyWarned test, so later lines are still offered to the history
    // after the single warning.
    if (line.text.find_first_not_of(" \t") != std::string::npos && !input.Remember(line.text) && !historyWarned) {
      out.Emit(EntryKind::kNote, "the history cannot be written to " + input.historyPath());
      historyWarned = true;
    }
    input.BeginCommand();
    RunLine(session, out, line.text, kSource, number, true);
    if (input.EndCommand()) {
      out.Emit(EntryKind::kNote, "interrupted: the call into the module had begun and has returned");
      armed = true;
    }
  }
  session.End(kSource, number + 1);
  return true;
}

bool RunShell(Session& session, Reporter& out, bool interactive) {
  if (!interactive) return RunPipe(session, out);
  const std::unique_ptr<TerminalInput> input = OpenTerminalInput();
  return RunTerminal(session, out, *input);
}

}  // namespace qorahost
