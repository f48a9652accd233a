// platform.h on POSIX systems: arguments and names are bytes already; the
// shell edits its lines with libedit and keeps a history file.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <histedit.h>
#include <unistd.h>

#include "output.h"
#include "platform.h"

namespace qorahost {

ProgramStart::ProgramStart(int argc, char** argv) : arguments_(argv, argv + argc) {
  // The pointers lead into the strings' own buffers, so arguments_ must not grow or be reassigned
  // after this loop.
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
    // With 0, libedit installs no signal handlers of its own, so OnInterrupt stays in place during
    // el_gets.
    el_set(editor_, EL_SIGNAL, 0);
    // While a line is edited, Ctrl-C is a key that cancels it; while a
    // command runs, it is a signal again.
    el_set(editor_, EL_SETTY, "-d", "-isig", nullptr);
    // The function must be added under its name before a key can be bound to it.
    el_set(editor_, EL_ADDFN, "qora-cancel", "cancel the line", OnCancelKey);
    el_set(editor_, EL_BIND, "^C", "qora-cancel", nullptr);
    // A load that fails, as on a first run with no file yet, is ignored and the history starts
    // empty.
    if (!path_.empty()) history(history_, &event, H_LOAD, path_.c_str());
  }
  ~Editor() override {
    // The editor was given history_ through EL_HIST, so it is closed first.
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

}  // namespace qorahost
