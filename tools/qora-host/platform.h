// What qora-host needs of the system it runs on: its arguments and file
// names in UTF-8, whether a stream is a terminal, and the shell's line input
// with its Ctrl-C. platform_posix.cpp implements it with libedit and SIGINT,
// platform_win.cpp with the console's own line input and control handler.
//
// Text inside the program is UTF-8 on every system; the Windows side turns
// it into UTF-16 where it meets the system (paths, the command line, the
// console's input).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qorahost {

enum class Stream : uint8_t { kIn, kOut, kErr };

// The program's start: the command line in UTF-8 (on Windows read from the
// system's UTF-16 command line, not from the code page's argv), standard
// input read as bytes, and console output in UTF-8 until this is destroyed.
// One per process, made first in main.
class ProgramStart {
 public:
  ProgramStart(int argc, char** argv);
  ~ProgramStart();
  ProgramStart(const ProgramStart&) = delete;
  ProgramStart& operator=(const ProgramStart&) = delete;

  int argc() const { return int(pointers_.size()) - 1; }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> arguments_;
  std::vector<char*> pointers_;  // into arguments_, null-terminated as argv is
  unsigned previousCodePage_ = 0;
};

// A file by its UTF-8 name, as std::fopen opens one.
std::FILE* OpenFile(const std::string& path, const char* mode);
// A UTF-8 name as a path, and back.
std::filesystem::path FilePath(const std::string& path);
std::string PathText(const std::filesystem::path& path);
// This program's own file; empty when the system does not say.
std::string ExecutablePath();

// Whether the write of the standard output that has just failed (errno gave
// `error`) failed because its reader has gone, as when a pipe into `head`
// closes: the program then ends quietly. To be asked at once: on Windows the
// C library calls it EINVAL, and only the system's last error tells.
bool OutputClosed(int error);

// Runs `write` (writes of a file that is no standard stream, such as a
// report) so that a pipe whose reader has gone fails the write with EPIPE
// instead of ending the program: SIGPIPE is held back meanwhile on POSIX,
// and one the writes raised is taken back. Returns what `write` returned,
// with errno as the writes left it.
bool WriteWithoutPipeSignal(const std::function<bool()>& write);

// Whether the stream is an interactive terminal (on Windows, a console: the
// NUL device, a file or a pipe is none).
bool IsTerminal(Stream stream);

// Ctrl-C presses while the shell runs, counted where they arrive (a signal
// handler, or the console's control thread on Windows).
class InterruptCounter {
 public:
  // One Ctrl-C. False when it should end the program at once: the second
  // one while a command runs, which means the call into the module hangs.
  bool Arrive();
  // Brackets a command; End says whether a Ctrl-C came while it ran.
  void BeginCommand();
  bool EndCommand();
  // Whether any came since the last call, and forgets them.
  bool Take();

 private:
  std::atomic<int> count_{0};
  std::atomic<bool> running_{false};
  static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
                "the counter is used from a signal handler");
};

// One read at the shell's prompt.
struct PromptLine {
  enum class Kind : uint8_t { kLine, kCancelled, kEnd };
  Kind kind = Kind::kEnd;
  std::string text;            // kLine: without its line end
  bool cancelledText = false;  // kCancelled: the line held text (an empty prompt otherwise)
};

// The shell's input on a terminal. Made by OpenTerminalInput while the shell
// runs; it owns the process's Ctrl-C handling meanwhile.
class TerminalInput {
 public:
  virtual ~TerminalInput() = default;
  // Prompts and reads a line; Ctrl-C there gives kCancelled, the end key
  // kEnd.
  virtual PromptLine Read() = 0;
  // While a command runs, Ctrl-C waits for the call into the module to
  // return; EndCommand says whether one came.
  virtual void BeginCommand() = 0;
  virtual bool EndCommand() = 0;
  // Keeps a line for recall; false when the history cannot be written.
  virtual bool Remember(const std::string& line) = 0;
  virtual std::string historyPath() const = 0;
  // The key that ends the input: "Ctrl-D", or "Ctrl-Z and Enter".
  virtual const char* endKey() const = 0;
};

std::unique_ptr<TerminalInput> OpenTerminalInput();

// Whether the module file at `path` is the checked build, which reports the
// host's breaches of the contract: by its name (kor_nvapi_checked), and on
// Windows first by its version resource, whose InternalName names the build
// even when the file was renamed to take the module's place.
bool IsCheckedModule(const std::string& path);
// The name alone: its stem is kor_nvapi_checked (libkor_nvapi_checked).
bool CheckedModuleName(const std::string& path);

// What the module writes to the platform's debug output while no trace
// service is held (standard error on POSIX, OutputDebugStringA on Windows),
// caught around each call into the module so that the checked build's
// reports there reach the session. One at a time, used from the session's
// thread. Begin and End bracket one call; End returns what was written in
// between.
class DebugOutputCapture {
 public:
  DebugOutputCapture();
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  void Begin();
  std::string End();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qorahost
