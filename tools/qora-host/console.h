// The Windows console's side of qora-host, written against ConsoleApi, the
// few console calls it makes, so that it builds and is tested on every
// system: CI has no console, and a test plays one instead.
// platform_win.cpp gives the real ConsoleApi.
#pragma once

#include <cstdint>
#include <string>

#include "output.h"
#include "platform.h"

namespace qorahost {

// The console mode bits these decisions touch.
constexpr uint32_t kConsoleProcessedInput = 0x0001;
constexpr uint32_t kConsoleLineInput = 0x0002;
constexpr uint32_t kConsoleEchoInput = 0x0004;
constexpr uint32_t kConsoleVirtualTerminal = 0x0004;  // an output mode: escape sequences are obeyed

class ConsoleApi {
 public:
  enum class ReadResult : uint8_t { kText, kInterrupted, kFailed };

  virtual ~ConsoleApi() = default;
  // GetConsoleMode: false when the stream is no console.
  virtual bool GetMode(Stream stream, uint32_t* mode) = 0;
  // SetConsoleMode: false when the console refuses the mode.
  virtual bool SetMode(Stream stream, uint32_t mode) = 0;
  // One ReadConsoleW of line input, as UTF-8 (a long line comes in pieces,
  // the last ending in "\r\n"). kInterrupted: Ctrl-C ended the read.
  virtual ReadResult Read(std::string* text) = 0;
  // After an interrupted read: gives the control handler, which runs on a
  // thread of its own, a moment to count the Ctrl-C.
  virtual void AwaitInterrupt() = 0;
  // getenv; null when unset.
  virtual const char* Environment(const char* name) = 0;
};

// Whether to colour a console stream. kAuto colours a console whose mode
// takes virtual-terminal sequences (switched on here), unless NO_COLOR or
// TERM=dumb says no; a file or a pipe gets none. kAlways colours anyway,
// switching the sequences on where it can; kNever leaves the console alone.
bool ConsoleColor(ColorMode mode, ConsoleApi& console, Stream stream);

// Sets the input mode the shell reads with (line input, echo, Ctrl-C as a
// control event); false when stdin is no console.
bool PrepareConsoleInput(ConsoleApi& console);

// The next line of console input. Ctrl-C gives kCancelled (the console drops
// what was typed, so the line counts as empty); Ctrl-Z at the start of a line,
// then Enter, or a read that fails gives kEnd.
PromptLine ReadConsoleLine(ConsoleApi& console);

}  // namespace qorahost
