// platform.h on POSIX systems: arguments and names are bytes already; the
// shell edits its lines with libedit and keeps a history file.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include <fcntl.h>
#include <histedit.h>
#include <pthread.h>
#include <sys/select.h>
#include <unistd.h>

#include "output.h"
#include "platform.h"

namespace qorahost {

ProgramStart::ProgramStart(int argc, char** argv) : arguments_(argv, argv + argc) {
  // A standard stream closed at the start (`<&-`, `>&-`) keeps its number,
  // taken by the null device opened the wrong way round: no file the run
  // opens lands on it, and every read or write of it still fails with EBADF.
  // open() takes the lowest free number, which is the closed one.
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
  }
  for (std::string& argument : arguments_) pointers_.push_back(argument.data());
  pointers_.push_back(nullptr);
}

ProgramStart::~ProgramStart() = default;

std::FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::string ExecutablePath() {
  char self[4096];
  // readlink writes no terminating zero, so the string is built from n. Where /proc is absent it
  // returns -1 and the result is empty.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, size_t(n)) : std::string();
}

namespace {

int Descriptor(Stream stream) {
  return stream == Stream::kIn ? STDIN_FILENO : stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

bool IsTerminal(Stream stream) { return isatty(Descriptor(stream)) != 0; }

bool OutputClosed(int error) { return error == EPIPE; }

bool WriteWithoutPipeSignal(const std::function<bool()>& write) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  sigset_t pending;
  sigpending(&pending);
  const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  const bool written = write();
  const int error = errno;  // the write's, which the calls below would change
  const timespec now{};
  if (!pendingBefore) {
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return written;
}

bool UseColor(ColorMode mode, int fd) {
  return ColorWanted(mode, isatty(fd) != 0, std::getenv("NO_COLOR"), std::getenv("TERM"));
}

namespace {

// SIGINTs that arrived while a command ran or the prompt waited.
InterruptCounter g_interrupts;

void OnInterrupt(int) {
  if (!g_interrupts.Arrive()) {
    // SIGINT is blocked while its handler runs, so the raised one stays pending and ends the
    // process by the default action as soon as the handler returns.
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
  }
}

// Ctrl-C typed at the prompt (the terminal delivers it as a key there).
bool g_cancelKey = false;
bool g_cancelledText = false;

// Editor binds this to Ctrl-C. CC_NEWLINE makes el_gets return as if Enter had been pressed, so
// the flag is what tells Read to discard the line.
unsigned char OnCancelKey(EditLine* editor, int) {
  const LineInfo* line = el_line(editor);
  g_cancelKey = true;
  g_cancelledText = line->lastchar != line->buffer;
  return CC_NEWLINE;
}

const char* Prompt(EditLine*) { return "qora> "; }

constexpr wchar_t kCtrlC = 0x03;

// One byte of standard input, or a Ctrl-C. While the terminal is not in the
// editor's mode (before the editor switches it, and between lines), Ctrl-C
// arrives as SIGINT: such a SIGINT is taken here as the key, so that it is
// never lost. SIGINT stays blocked except inside pselect, so none can come
// between the test and the wait. 1 for a byte, 0 at the end, -1 on an error.
int ReadByte(unsigned char* byte, bool* interrupted) {
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  int result = -1;
  for (;;) {
    if (g_interrupts.Take()) {
      *interrupted = true;
      result = 1;
      break;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(STDIN_FILENO, &readable);
    if (pselect(STDIN_FILENO + 1, &readable, nullptr, nullptr, nullptr, &previous) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t got = read(STDIN_FILENO, byte, 1);
    if (got < 0 && errno == EINTR) continue;
    result = got > 0 ? 1 : got == 0 ? 0 : -1;
    break;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

// The editor's read: a character decoded from UTF-8 (a byte that starts no
// valid sequence stands for itself), or Ctrl-C for a SIGINT.
int g_pendingByte = -1;  // read after a lead byte that it did not continue

int ReadKey(EditLine*, wchar_t* key) {
  bool interrupted = false;
  unsigned char byte = 0;
  int result = 1;
  if (g_pendingByte >= 0) {
    byte = static_cast<unsigned char>(g_pendingByte);
    g_pendingByte = -1;
  } else {
    result = ReadByte(&byte, &interrupted);
  }
  if (result <= 0 || interrupted) {
    if (interrupted) *key = kCtrlC;
    return result;
  }
  const int length = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 && byte <= 0xEF ? 3 : byte >= 0xC2 && byte <= 0xDF ? 2 : 1;
  uint32_t code = length == 1 ? byte : byte & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    unsigned char next = 0;
    result = ReadByte(&next, &interrupted);
    if (result <= 0 || interrupted) {
      if (interrupted) *key = kCtrlC;
      return result;
    }
    if ((next & 0xC0) != 0x80) {  // not a continuation: the lead byte alone
      g_pendingByte = next;
      *key = wchar_t(byte);
      return 1;
    }
    code = (code << 6) | (next & 0x3F);
  }
  *key = wchar_t(code);
  return 1;
}

std::string HistoryPath() {
  const char* home = std::getenv("HOME");
  return home != nullptr && home[0] != '\0' ? std::string(home) + "/.qora_host_history" : std::string();
}

class Editor final : public TerminalInput {
 public:
  Editor() : editor_(el_init("qora-host", stdin, stdout, stderr)), history_(history_init()) {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a waiting prompt returns
    sigaction(SIGINT, &action, &previous_);

    HistEvent event;
    history(history_, &event, H_SETSIZE, 1000);
    history(history_, &event, H_SETUNIQUE, 1);
    el_set(editor_, EL_EDITOR, "emacs");
    el_set(editor_, EL_PROMPT, Prompt);
    el_set(editor_, EL_HIST, history, history_);
    el_set(editor_, EL_SIGNAL, 0);
    el_set(editor_, EL_GETCFN, ReadKey);
    // While a line is edited, Ctrl-C is a key that cancels it; while a
    // command runs, it is a signal again.
    el_set(editor_, EL_SETTY, "-d", "-isig", nullptr);
    el_set(editor_, EL_ADDFN, "qora-cancel", "cancel the line", OnCancelKey);
    el_set(editor_, EL_BIND, "^C", "qora-cancel", nullptr);
    if (!path_.empty()) history(history_, &event, H_LOAD, path_.c_str());
  }
  ~Editor() override {
    el_end(editor_);
    history_end(history_);
    sigaction(SIGINT, &previous_, nullptr);
  }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  PromptLine Read() override {
    g_cancelKey = false;
    // Forgets a press from the previous command, which EndCommand reports but does not clear;
    // without this the new line would come back as cancelled.
    g_interrupts.Take();
    int count = 0;
    const char* text = el_gets(editor_, &count);
    PromptLine result;
    if (g_cancelKey || g_interrupts.Take()) {
      result.kind = PromptLine::Kind::kCancelled;
      // g_cancelledText is written only by the key function and may be left from an earlier line,
      // so it counts just when the key ended this one.
      result.cancelledText = g_cancelKey && g_cancelledText;
      return result;
    }
    if (text == nullptr || count <= 0) return result;  // Ctrl-D
    result.kind = PromptLine::Kind::kLine;
    result.text.assign(text, size_t(count));
    while (!result.text.empty() && (result.text.back() == '\n' || result.text.back() == '\r')) result.text.pop_back();
    return result;
  }

  void BeginCommand() override { g_interrupts.BeginCommand(); }
  bool EndCommand() override { return g_interrupts.EndCommand(); }

  bool Remember(const std::string& line) override {
    HistEvent event;
    history(history_, &event, H_ENTER, line.c_str());
    // Without a usable HOME there is no file to write, and that counts as success.
    return path_.empty() || history(history_, &event, H_SAVE, path_.c_str()) >= 0;
  }

  std::string historyPath() const override { return path_; }
  const char* endKey() const override { return "Ctrl-D"; }

 private:
  struct sigaction previous_ {};
  EditLine* editor_;
  History* history_;
  std::string path_ = HistoryPath();
};

}  // namespace

std::unique_ptr<TerminalInput> OpenTerminalInput() { return std::make_unique<Editor>(); }

bool IsCheckedModule(const std::string& path) { return CheckedModuleName(path); }

// Standard error is pointed at a temporary file during each call; what
// lands there is read back and the file emptied.
struct DebugOutputCapture::State {
  std::FILE* file = nullptr;
  int saved = -1;
};

DebugOutputCapture::DebugOutputCapture() : state_(std::make_unique<State>()) { state_->file = std::tmpfile(); }

DebugOutputCapture::~DebugOutputCapture() {
  if (state_->file != nullptr) std::fclose(state_->file);
}

void DebugOutputCapture::Begin() {
  if (state_->file == nullptr) return;
  std::fflush(stderr);
  state_->saved = dup(STDERR_FILENO);
  if (state_->saved >= 0 && dup2(fileno(state_->file), STDERR_FILENO) < 0) {
    close(state_->saved);
    state_->saved = -1;
  }
}

std::string DebugOutputCapture::End() {
  if (state_->saved < 0) return "";
  std::fflush(stderr);
  dup2(state_->saved, STDERR_FILENO);
  close(state_->saved);
  state_->saved = -1;
  std::string text;
  std::rewind(state_->file);
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, state_->file)) > 0) text.append(buffer, got);
  std::rewind(state_->file);
  if (ftruncate(fileno(state_->file), 0) != 0) text += "qora-host: cannot empty the file that catches standard error\n";
  return text;
}

}  // namespace qorahost
