#include "shell.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <histedit.h>

namespace qorahost {
namespace {

constexpr const char* kSource = "shell";
constexpr const char* kPipeSource = "<stdin>";

// SIGINTs that arrived while a command ran or the prompt waited.
volatile std::sig_atomic_t g_interrupts = 0;
volatile std::sig_atomic_t g_commandRunning = 0;

void OnInterrupt(int) {
  if (g_commandRunning != 0 && g_interrupts > 0) {
    // The second Ctrl-C while a call into the module has not returned: leave.
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    return;
  }
  g_interrupts = g_interrupts + 1;
}

// Ctrl-C typed at the prompt (the terminal delivers it as a key there).
bool g_cancelKey = false;
bool g_cancelledText = false;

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

bool RunPipe(Session& session, Reporter& out) {
  int number = 0;
  bool ok = true;
  for (std::string line; ok && !session.quitRequested() && std::getline(std::cin, line);) {
    ++number;
    ok = RunLine(session, out, number == 1 ? SkipByteOrderMark(line) : line, kPipeSource, number, false);
  }
  session.End(kPipeSource, number + 1);
  return ok;
}

class Editor {
 public:
  Editor() : editor_(el_init("qora-host", stdin, stdout, stderr)), history_(history_init()) {
    HistEvent event;
    history(history_, &event, H_SETSIZE, 1000);
    history(history_, &event, H_SETUNIQUE, 1);
    el_set(editor_, EL_EDITOR, "emacs");
    el_set(editor_, EL_PROMPT, Prompt);
    el_set(editor_, EL_HIST, history, history_);
    el_set(editor_, EL_SIGNAL, 0);
    // While a line is edited, Ctrl-C is a key that cancels it; while a
    // command runs, it is a signal again.
    el_set(editor_, EL_SETTY, "-d", "-isig", nullptr);
    el_set(editor_, EL_ADDFN, "qora-cancel", "cancel the line", OnCancelKey);
    el_set(editor_, EL_BIND, "^C", "qora-cancel", nullptr);
    if (!path_.empty()) history(history_, &event, H_LOAD, path_.c_str());
  }
  ~Editor() {
    el_end(editor_);
    history_end(history_);
  }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  // The next line without its newline; nullopt at end of input.
  std::optional<std::string> Read() {
    int count = 0;
    const char* text = el_gets(editor_, &count);
    if (text == nullptr || count <= 0) return std::nullopt;
    std::string line(text, size_t(count));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  // Keeps a line in the history and writes the file; false when it cannot.
  bool Remember(const std::string& line) {
    HistEvent event;
    history(history_, &event, H_ENTER, line.c_str());
    return path_.empty() || history(history_, &event, H_SAVE, path_.c_str()) >= 0;
  }

  const std::string& path() const { return path_; }

 private:
  EditLine* editor_;
  History* history_;
  std::string path_ = HistoryPath();
};

bool RunTerminal(Session& session, Reporter& out) {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a waiting prompt returns
  struct sigaction previous {};
  sigaction(SIGINT, &action, &previous);

  Editor editor;
  out.Emit(EntryKind::kNote, "qora-host shell: 'help' lists the commands; 'quit', Ctrl-D or Ctrl-C twice ends the session.");
  int number = 0;
  bool armed = false;  // one more Ctrl-C at the empty prompt ends the session
  bool historyWarned = false;
  while (!session.quitRequested()) {
    g_cancelKey = false;
    g_interrupts = 0;
    const std::optional<std::string> line = editor.Read();
    if (g_cancelKey || g_interrupts > 0) {
      std::cout << "^C\n" << std::flush;
      const bool empty = !g_cancelKey || !g_cancelledText;
      if (empty && armed) break;
      if (empty) out.Emit(EntryKind::kNote, "Ctrl-C again or Ctrl-D ends the session.");
      armed = true;
      continue;
    }
    if (!line) break;  // Ctrl-D
    ++number;
    armed = false;
    if (line->find_first_not_of(" \t") != std::string::npos && !editor.Remember(*line) && !historyWarned) {
      out.Emit(EntryKind::kNote, "the history cannot be written to " + editor.path());
      historyWarned = true;
    }
    g_commandRunning = 1;
    RunLine(session, out, *line, kSource, number, true);
    g_commandRunning = 0;
    if (g_interrupts > 0) {
      out.Emit(EntryKind::kNote, "interrupted: the call into the module had begun and has returned");
      armed = true;
    }
  }
  session.End(kSource, number + 1);
  sigaction(SIGINT, &previous, nullptr);
  return true;
}

}  // namespace

bool RunShell(Session& session, Reporter& out, bool interactive) {
  return interactive ? RunTerminal(session, out) : RunPipe(session, out);
}

}  // namespace qorahost
