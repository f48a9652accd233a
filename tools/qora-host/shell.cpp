/*
 * Feeds command lines to a Session, from a stream or from a terminal prompt, and ends the session
 * once reading stops. Both loops hand their lines to RunLine, which checks length and text,
 * parses, executes and counts. They differ in what follows a wrong line: the stream loop stops and
 * records why in ShellEnd, while the terminal loop prints the error and prompts again.
 */
#include "shell.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "line_reader.h"

namespace qorahost {
namespace {

constexpr const char* kSource = "shell";
constexpr const char* kPipeSource = "<stdin>";

// Runs one line; false when it is wrong (reported). Counts the commands run.
bool RunLine(Session& session, Reporter& out, std::string_view line, const char* source, int number,
             bool interactive, size_t* commands) {
  std::string error;
  // Length is tested first, so neither the text check nor the parser sees an over-long line, and
  // the message quotes only an excerpt.
  if (line.size() > kMaxLineBytes) {
    error = std::string(source) + ":" + std::to_string(number) + ": a line longer than " +
            std::to_string(kMaxLineBytes) + " bytes, the most a line may hold: '" + Printable(Excerpt(line)) + "'";
  } else if (const std::optional<std::string> problem = TextProblem(line, number)) {
    error = std::string(source) + " is not text: " + *problem + " (commands are UTF-8)";
  } else if (std::optional<Command> cmd = ParseLine(line, source, number, &error)) {
    // The result is dropped on purpose: a failed expectation is not a wrong line, so reading goes
    // on.
    session.Execute(*cmd);
    ++*commands;
    return true;
  }
  // ParseLine yields no command for a blank line as well as for a wrong one; only the error text
  // tells them apart.
  if (error.empty()) return true;  // blank or a comment
  if (interactive) std::cerr << Printable(error) << '\n';
  else out.Error(error, 2);
  return false;
}

}  // namespace

ShellEnd RunShellInput(Session& session, Reporter& out, std::FILE* input) {
  LineReader reader(input, kPipeSource, LineReader::Source::kShell);
  ShellEnd end;
  std::string line;
  // The quit test comes first, so that after 'quit' no further read can block.
  while (!session.quitRequested() && reader.Next(&line)) {
    if (!RunLine(session, out, line, kPipeSource, reader.lineNumber(), false, &end.commands)) {
      end.stopped = "a wrong line in the shell's input";
      break;
    }
  }
  if (!reader.error().empty()) {
    out.Error(reader.error(), 2);
    end.stopped = reader.readFailed() ? "the shell's input cannot be read" : "a wrong line in the shell's input";
  }
  session.End(kPipeSource, reader.lineNumber() + 1);
  return end;
}

ShellEnd RunTerminal(Session& session, Reporter& out, TerminalInput& input) {
  ShellEnd end;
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
      // Cancelling typed text only arms the exit; the next Ctrl-C at an empty prompt leaves.
      if (!line.cancelledText && armed) break;
      if (!line.cancelledText) out.Emit(EntryKind::kNote, "Ctrl-C again or " + endKey + " ends the session.");
      armed = true;
      continue;
    }
    if (line.kind == PromptLine::Kind::kEnd) break;
    ++number;
    armed = false;
    // Remember runs before the flag is looked at, so lines are still offered to the history after
    // the one warning.
    if (line.text.find_first_not_of(" \t") != std::string::npos && !input.Remember(line.text) && !historyWarned) {
      out.Emit(EntryKind::kNote, "the history cannot be written to " + input.historyPath());
      historyWarned = true;
    }
    input.BeginCommand();
    RunLine(session, out, line.text, kSource, number, true, &end.commands);
    if (input.EndCommand()) {
      out.Emit(EntryKind::kNote, "interrupted: the call into the module had begun and has returned");
      armed = true;
    }
  }
  session.End(kSource, number + 1);
  return end;
}

ShellEnd RunShell(Session& session, Reporter& out, bool interactive) {
  if (!interactive) return RunShellInput(session, out, stdin);
  const std::unique_ptr<TerminalInput> input = OpenTerminalInput();
  return RunTerminal(session, out, *input);
}

}  // namespace qorahost
