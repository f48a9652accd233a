#include "shell.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <editline/readline.h>

namespace qorahost {
namespace {

std::string HistoryPath() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) + "/.qora_host_history" : std::string();
}

void RunLine(Session& session, const std::string& line, const char* source, int number) {
  std::string error;
  if (std::optional<Command> cmd = ParseLine(line, source, number, &error)) {
    session.Execute(*cmd);
  } else if (!error.empty()) {
    std::cerr << error << '\n';
  }
}

}  // namespace

size_t RunShell(Session& session, bool interactive) {
  int number = 0;
  if (!interactive) {
    std::string line;
    while (!session.quitRequested() && std::getline(std::cin, line)) RunLine(session, line, "<stdin>", ++number);
    return session.failedExpectations();
  }
  const std::string history = HistoryPath();
  using_history();
  if (!history.empty()) read_history(history.c_str());
  std::cout << "qora-host shell: 'help' lists the commands, 'quit' leaves.\n";
  while (!session.quitRequested()) {
    char* raw = readline("qora> ");
    if (raw == nullptr) break;
    const std::string line = raw;
    std::free(raw);
    if (line.find_first_not_of(" \t") != std::string::npos) add_history(line.c_str());
    RunLine(session, line, "shell", ++number);
  }
  if (!history.empty()) write_history(history.c_str());
  return session.failedExpectations();
}

}  // namespace qorahost
