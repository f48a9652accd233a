// platform.h on Windows: the UTF-16 command line and file names, the
// console's own line input (which keeps its own history), Ctrl-C through a
// console control handler, and colour through virtual-terminal sequences.
// What is decided about the console is in console.cpp; this file makes the
// calls.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "qora/win_text.h"

#include <shellapi.h>

#include "console.h"
#include "output.h"
#include "platform.h"

namespace qorahost {

static_assert(kConsoleProcessedInput == ENABLE_PROCESSED_INPUT && kConsoleLineInput == ENABLE_LINE_INPUT &&
                  kConsoleEchoInput == ENABLE_ECHO_INPUT &&
                  kConsoleVirtualTerminal == ENABLE_VIRTUAL_TERMINAL_PROCESSING,
              "console.h names the system's mode bits");

namespace {

HANDLE HandleOf(Stream stream) {
  return GetStdHandle(stream == Stream::kIn    ? STD_INPUT_HANDLE
                      : stream == Stream::kOut ? STD_OUTPUT_HANDLE
                                               : STD_ERROR_HANDLE);
}

// Ctrl-C presses while the shell runs, and a signal that one was counted
// (the control handler runs on a thread of its own).
InterruptCounter g_interrupts;
HANDLE g_interruptSeen = CreateEventW(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  const bool keepRunning = g_interrupts.Arrive();
  SetEvent(g_interruptSeen);
  return keepRunning ? TRUE : FALSE;  // FALSE: the system's handler ends the process
}

// The process's console. A mode changed here is set back when the program
// ends, so that the console the user typed in behaves as before.
class SystemConsole final : public ConsoleApi {
 public:
  SystemConsole() = default;
  ~SystemConsole() override {
    for (size_t i = 0; i < std::size(saved_); ++i) {
      if (saved_[i].kept) SetConsoleMode(HandleOf(Stream(i)), saved_[i].mode);
    }
  }
  SystemConsole(const SystemConsole&) = delete;
  SystemConsole& operator=(const SystemConsole&) = delete;

  bool GetMode(Stream stream, uint32_t* mode) override {
    DWORD current = 0;
    if (GetConsoleMode(HandleOf(stream), &current) == 0) return false;
    *mode = current;
    return true;
  }

  bool SetMode(Stream stream, uint32_t mode) override {
    Saved& saved = saved_[size_t(stream)];
    DWORD before = 0;
    if (!saved.kept && GetConsoleMode(HandleOf(stream), &before) != 0) saved = {true, before};
    return SetConsoleMode(HandleOf(stream), mode) != 0;
  }

  ReadResult Read(std::string* text) override {
    wchar_t buffer[1024];
    DWORD got = 0;
    SetLastError(ERROR_SUCCESS);
    const BOOL read = ReadConsoleW(HandleOf(Stream::kIn), buffer, DWORD(std::size(buffer)), &got, nullptr);
    if (got == 0 && GetLastError() == ERROR_OPERATION_ABORTED) return ReadResult::kInterrupted;
    if (read == 0) return ReadResult::kFailed;
    // A character outside the basic plane may straddle two reads.
    std::wstring units = pendingSurrogate_ + std::wstring(buffer, got);
    pendingSurrogate_.clear();
    if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
      pendingSurrogate_ = units.back();
      units.pop_back();
    }
    *text = qora::Narrow(units);
    return ReadResult::kText;
  }

  void AwaitInterrupt() override {
    WaitForSingleObject(g_interruptSeen, 100);
    ResetEvent(g_interruptSeen);
  }

  const char* Environment(const char* name) override { return std::getenv(name); }

 private:
  struct Saved {
    bool kept = false;
    DWORD mode = 0;
  };
  Saved saved_[3];  // by Stream
  std::wstring pendingSurrogate_;
};

SystemConsole& Console() {
  static SystemConsole console;
  return console;
}

class ConsoleInput final : public TerminalInput {
 public:
  ConsoleInput() {
    PrepareConsoleInput(Console());
    SetConsoleCtrlHandler(OnControl, TRUE);
  }
  ~ConsoleInput() override { SetConsoleCtrlHandler(OnControl, FALSE); }
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

  PromptLine Read() override {
    g_interrupts.Take();
    std::cout << "qora> " << std::flush;
    return ReadConsoleLine(Console());
  }

  void BeginCommand() override { g_interrupts.BeginCommand(); }
  bool EndCommand() override { return g_interrupts.EndCommand(); }

  // The console's line input keeps the lines for recall itself.
  bool Remember(const std::string&) override { return true; }
  std::string historyPath() const override { return std::string(); }
  const char* endKey() const override { return "Ctrl-Z and Enter"; }
};

}  // namespace

ProgramStart::ProgramStart(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr) {
    for (int i = 0; i < count; ++i) arguments_.push_back(qora::Narrow(wide[i]));
    LocalFree(wide);
  } else {
    arguments_.assign(argv, argv + argc);
  }
  for (std::string& argument : arguments_) pointers_.push_back(argument.data());
  pointers_.push_back(nullptr);

  // Scripts arrive on standard input byte for byte, as they are read from a
  // file: no line ends turned, no Ctrl-Z taken for the end.
  _setmode(_fileno(stdin), _O_BINARY);
  if (IsTerminal(Stream::kOut) || IsTerminal(Stream::kErr)) {
    previousCodePage_ = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
  }
}

ProgramStart::~ProgramStart() {
  std::cout.flush();
  std::cerr.flush();
  if (previousCodePage_ != 0) SetConsoleOutputCP(previousCodePage_);
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  return _wfopen(qora::Widen(path).c_str(), qora::Widen(mode).c_str());
}

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (length == 0) return std::string();
    if (length < path.size()) return qora::Narrow(std::wstring_view(path.data(), length));
    path.resize(path.size() * 2);
  }
}

bool IsTerminal(Stream stream) {
  DWORD mode = 0;
  return GetConsoleMode(HandleOf(stream), &mode) != 0;
}

bool OutputClosed(int error) {
  const DWORD why = GetLastError();
  if (error == EPIPE) return true;
  return GetFileType(HandleOf(Stream::kOut)) == FILE_TYPE_PIPE &&
         (why == ERROR_NO_DATA || why == ERROR_BROKEN_PIPE || why == ERROR_PIPE_NOT_CONNECTED);
}

// Windows raises no signal for a pipe whose reader has gone.
bool WriteWithoutPipeSignal(const std::function<bool()>& write) { return write(); }

bool UseColor(ColorMode mode, int fd) {
  return ConsoleColor(mode, Console(), fd == _fileno(stderr) ? Stream::kErr : Stream::kOut);
}

std::unique_ptr<TerminalInput> OpenTerminalInput() { return std::make_unique<ConsoleInput>(); }

namespace {

// The InternalName of the file's version resource, or "" when it has none.
std::string InternalName(const std::string& path) {
  const std::wstring wide = qora::Widen(path);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  if (size == 0) return "";
  std::vector<uint8_t> data(size);
  if (!GetFileVersionInfoW(wide.c_str(), 0, size, data.data())) return "";
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                      &length) ||
      length < sizeof(Translation)) {
    return "";
  }
  char block[9];
  std::snprintf(block, sizeof block, "%04x%04x", unsigned(translations[0].language), unsigned(translations[0].codePage));
  const std::wstring key = qora::Widen(std::string("\\StringFileInfo\\") + block + "\\InternalName");
  wchar_t* name = nullptr;
  if (!VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&name), &length) || length == 0) return "";
  return qora::Narrow(std::wstring_view(name, wcsnlen(name, length)));
}

}  // namespace

bool IsCheckedModule(const std::string& path) {
  const std::string internal = InternalName(path);
  return internal.empty() ? CheckedModuleName(path) : CheckedModuleName(internal);
}

// The debug output's shared buffer, as a debugger reads it: a 4 KiB mapping
// "DBWIN_BUFFER" holding the writer's process id and its text, and two
// events, "DBWIN_BUFFER_READY" (set by the reader when the buffer is free)
// and "DBWIN_DATA_READY" (set by the writer when it has filled it). A thread
// of ours reads it and keeps the text this process wrote. Every process of
// the session shares these names, so one reader at a time holds a mutex of
// its own for as long as it reads; End writes a mark of its own and waits
// for it, so that everything written before is in.
struct DebugOutputCapture::State {
  HANDLE lock = nullptr;
  HANDLE mapping = nullptr;
  HANDLE bufferReady = nullptr;
  HANDLE dataReady = nullptr;
  const char* view = nullptr;
  std::thread reader;
  std::mutex mutex;
  std::condition_variable arrived;
  std::string text;
  uint64_t marksSent = 0;
  uint64_t marksSeen = 0;
  std::atomic<bool> stop{false};
  std::string mark;

  void Read() {
    const DWORD self = GetCurrentProcessId();
    while (true) {
      SetEvent(bufferReady);
      if (WaitForSingleObject(dataReady, INFINITE) != WAIT_OBJECT_0 || stop.load()) return;
      DWORD pid = 0;
      std::memcpy(&pid, view, sizeof pid);
      if (pid != self) continue;
      const std::string piece(view + sizeof pid, strnlen(view + sizeof pid, 4096 - sizeof pid));
      std::lock_guard<std::mutex> guard(mutex);
      if (piece == mark) ++marksSeen;
      else text += piece;
      arrived.notify_all();
    }
  }
};

DebugOutputCapture::DebugOutputCapture() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.mark = "qora-host: debug output mark " + std::to_string(GetCurrentProcessId()) + "\n";
  s.lock = CreateMutexW(nullptr, FALSE, L"qora-host debug output reader");
  if (s.lock == nullptr || WaitForSingleObject(s.lock, 60000) == WAIT_TIMEOUT) return;
  s.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
  s.bufferReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
  s.dataReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
  if (s.mapping == nullptr || s.bufferReady == nullptr || s.dataReady == nullptr) return;
  s.view = static_cast<const char*>(MapViewOfFile(s.mapping, FILE_MAP_READ, 0, 0, 4096));
  if (s.view == nullptr) return;
  s.reader = std::thread([&s] { s.Read(); });
}

DebugOutputCapture::~DebugOutputCapture() {
  State& s = *state_;
  if (s.reader.joinable()) {
    s.stop.store(true);
    SetEvent(s.dataReady);
    s.reader.join();
  }
  if (s.view != nullptr) UnmapViewOfFile(s.view);
  for (HANDLE h : {s.mapping, s.bufferReady, s.dataReady}) {
    if (h != nullptr) CloseHandle(h);
  }
  if (s.lock != nullptr) {
    ReleaseMutex(s.lock);
    CloseHandle(s.lock);
  }
}

void DebugOutputCapture::Begin() {}

std::string DebugOutputCapture::End() {
  State& s = *state_;
  if (!s.reader.joinable()) return "";
  OutputDebugStringA(s.mark.c_str());
  std::unique_lock<std::mutex> guard(s.mutex);
  const uint64_t want = ++s.marksSent;
  s.arrived.wait_for(guard, std::chrono::seconds(10), [&] { return s.marksSeen >= want; });
  return std::exchange(s.text, std::string());
}

}  // namespace qorahost
