#include "shell.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

namespace qorahost {
namespace {

constexpr const char* kSource = "shell";
constexpr const char* kPipeSource = "<stdin>";

// Runs one line; false when it is wrong (reported).
bool RunLine(Session& session, Reporter& out, std::string_view line, const char* source, int number,
             bool interactive) {
  std::string error;
  if (const std::optional<std::string> problem = TextProblem(line, number)) {
    error = std::string(source) + " is not text: " + *problem + " (commands are UTF-8)";
  } else if (std::optional<Command> cmd = ParseLine(line, source, number, &error)) {
    session.Execute(*cmd);
    return true;
  }
  if (error.empty()) return true;  // blank or a comment
  if (interactive) std::cerr << Printable(error) << '\n';
  else out.Error(error, 2);
  return false;
}

// Lines end in LF, CRLF or a lone CR, as in a script. A read stops at LF, so
// that each line runs as soon as it arrives; lone CRs split what it got.
bool RunPipe(Session& session, Reporter& out) {
  int number = 0;
  bool ok = true;
  for (std::string read; ok && !session.quitRequested() && std::getline(std::cin, read);) {
    if (!read.empty() && read.back() == '\r') read.pop_back();
    const std::string_view lines = read;
    for (size_t start = 0; ok && !session.quitRequested();) {
      const size_t end = std::min(lines.find('\r', start), lines.size());
      const std::string_view line = lines.substr(start, end - start);
      ++number;
      ok = RunLine(session, out, number == 1 ? SkipByteOrderMark(line) : line, kPipeSource, number, false);
      if (end == lines.size()) break;
      start = end + 1;
    }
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
      if (!line.cancelledText && armed) break;
      if (!line.cancelledText) out.Emit(EntryKind::kNote, "Ctrl-C again or " + endKey + " ends the session.");
      armed = true;
      continue;
    }
    if (line.kind == PromptLine::Kind::kEnd) break;
    ++number;
    armed = false;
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
