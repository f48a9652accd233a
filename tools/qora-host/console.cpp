/*
 * Works through ConsoleApi alone and keeps no state between calls: mode bits are read first and
 * only missing ones are added, and a typed line is pieced together until its line feed arrives.
 */
#include "console.h"

namespace qorahost {

bool ConsoleColor(ColorMode mode, ConsoleApi& console, Stream stream) {
  uint32_t current = 0;
  const bool isConsole = console.GetMode(stream, &current);
  if (!ColorWanted(mode, isConsole, console.Environment("NO_COLOR"), console.Environment("TERM"))) return false;
  if (!isConsole) return true;  // --color always into a file or a pipe: the sequences go as they are
  // SetMode runs only when the bit is missing. A console that refuses it gets no colour under
  // kAuto, while kAlways still returns true.
  const bool obeyed = (current & kConsoleVirtualTerminal) != 0 ||
                      console.SetMode(stream, current | kConsoleVirtualTerminal);
  return obeyed || mode == ColorMode::kAlways;
}

bool PrepareConsoleInput(ConsoleApi& console) {
  uint32_t current = 0;
  if (!console.GetMode(Stream::kIn, &current)) return false;
  const uint32_t wanted = current | kConsoleProcessedInput | kConsoleLineInput | kConsoleEchoInput;
  return wanted == current || console.SetMode(Stream::kIn, wanted);
}

PromptLine ReadConsoleLine(ConsoleApi& console) {
  PromptLine result;
  std::string line;
  for (;;) {
    std::string piece;
    const ConsoleApi::ReadResult read = console.Read(&piece);
    if (read == ConsoleApi::ReadResult::kInterrupted) {
      console.AwaitInterrupt();
      result.kind = PromptLine::Kind::kCancelled;
      return result;
    }
    // A failed read, or none at all: the console is gone.
    if (read == ConsoleApi::ReadResult::kFailed || piece.empty()) return result;
    line += piece;
    if (line.back() == '\n') break;
  }
  // The loop is left only after a piece that ends in a line feed, so the line is not empty and
  // front() is valid.
  if (line.front() == '\x1a') return result;  // Ctrl-Z, Enter
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  result.kind = PromptLine::Kind::kLine;
  result.text = std::move(line);
  return result;
}

}  // namespace qorahost
