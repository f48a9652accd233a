// qora-host: runs the kor_nvapi module in a simulated QORA host.
//
//   qora-host [options] demo        the built-in session (the default)
//   qora-host [options] run FILE    a scenario script
//   qora-host [options] shell       the same commands interactively
//
// Exit status: 0 when every expectation was met (and, with --strict, the
// audit found nothing); 1 when an expectation failed; 2 for a wrong command
// line or script; 3 when the module cannot be loaded or negotiated.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#if defined(_WIN32)
#include <io.h>
#define QORA_ISATTY _isatty
#else
#include <unistd.h>
#define QORA_ISATTY isatty
#endif

#include "demo.h"
#include "output.h"
#include "qora/module_library.h"
#include "session.h"
#include "shell.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitModule = 3;

// The module built beside this program: next to the executable first (an
// installed layout), then where the build put it.
std::string DefaultModule() {
#if !defined(_WIN32)
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, size_t(n));
    dir.resize(dir.find_last_of('/') + 1);
    const std::string beside = dir + QORA_HOST_MODULE_NAME;
    if (std::ifstream(beside).good()) return beside;
  }
#endif
  return QORA_HOST_DEFAULT_MODULE;
}

int Finish(qorahost::Session& session, bool strict) {
  session.Summary();
  if (session.failedExpectations() > 0) return kExitFailed;
  if (strict && session.violations() > 0) return kExitFailed;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qora-host: run, script and inspect the kor_nvapi action module in a simulated QORA host"};
  app.fallthrough();
  app.require_subcommand(0, 1);

  std::string modulePath;
  std::string autoEnum;
  std::vector<std::string> failures;
  int traceLevel = -1;
  std::string color = "auto";
  bool json = false;
  bool strict = false;
  uint64_t step = 100;
  app.add_option("--module", modulePath, "the action module to load (default: the one built with qora-host)");
  app.add_option("--auto-enum", autoEnum, "the host's auto-enumeration list, e.g. \"KORAX|QORA_DOMAIN_TYPE_FAN\"");
  app.add_option("--fail", failures, "PRIMITIVE=STATUS: answer a primitive with a status (names or numbers; repeatable)")
      ->allow_extra_args(false);  // one value per --fail, so that a mode may follow
  app.add_option("--trace-level", traceLevel, "the trace level handed to ActionCreate (default 4; demo: 3)");
  app.add_option("--color", color, "colour the text output: auto (on a terminal), always, never")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  app.add_flag("--json", json, "one JSON object a line instead of text");
  app.add_flag("--strict", strict, "exit non-zero when the contract audit finds a violation");
  app.add_option("--step", step, "simulated milliseconds before each call into the module (default 100)");

  CLI::App* demo = app.add_subcommand("demo", "the built-in session (the default)");
  CLI::App* run = app.add_subcommand("run", "run a scenario script");
  std::string scriptPath;
  run->add_option("FILE", scriptPath, "the script")->required();
  CLI::App* shell = app.add_subcommand("shell", "the commands interactively (reads stdin plainly when it is not a terminal)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
  (void)demo;

  qorahost::SessionOptions options;
  options.autoEnumList = autoEnum;
  options.stepMs = step;
  options.traceLevel = traceLevel >= 0 ? traceLevel : (run->parsed() || shell->parsed() ? 4 : 3);
  for (const std::string& f : failures) {
    uint16_t primitive = 0;
    int32_t status = 0;
    std::string error;
    if (!qorahost::ParseFailure(f, &primitive, &status, &error)) {
      std::cerr << "qora-host: " << error << '\n';
      return kExitUsage;
    }
    options.failures[primitive] = status;
  }

  // The script is read and checked before anything is loaded.
  qorahost::Script script;
  if (run->parsed()) {
    std::ifstream in(scriptPath, std::ios::binary);
    if (!in) {
      std::cerr << "qora-host: cannot read " << scriptPath << '\n';
      return kExitUsage;
    }
    std::stringstream text;
    text << in.rdbuf();
    script = qorahost::ParseScript(text.str(), scriptPath);
  } else if (!shell->parsed()) {
    script = qorahost::ParseScript(qorahost::DemoScript(), "demo");
  }
  if (!script.errors.empty()) {
    for (const std::string& e : script.errors) std::cerr << e << '\n';
    return kExitUsage;
  }

  if (modulePath.empty()) modulePath = DefaultModule();
  std::string error;
  std::unique_ptr<qora::ModuleLibrary> library = qora::ModuleLibrary::Load(modulePath, qora::LoadMode::kShared, &error);
  if (!library) {
    std::cerr << "qora-host: cannot load the action module: " << error << '\n';
    return kExitModule;
  }

  const qorahost::ColorMode mode = color == "always"  ? qorahost::ColorMode::kAlways
                                   : color == "never" ? qorahost::ColorMode::kNever
                                                      : qorahost::ColorMode::kAuto;
  qorahost::Reporter out(std::cout, json, qorahost::UseColor(mode, fileno(stdout)));
  out.Emit(qorahost::EntryKind::kNote, "loaded " + library->path(), {{"module", library->path()}});
  int status = 0;
  {
    qorahost::Session session(library->entry(), out, options);
    if (!session.Negotiate()) {
      std::cerr << "qora-host: the module refused the host's interface record\n";
      return kExitModule;
    }
    if (shell->parsed()) {
      qorahost::RunShell(session, QORA_ISATTY(fileno(stdin)) != 0);
    } else {
      for (const qorahost::Command& cmd : script.commands) {
        session.Execute(cmd);
        if (session.quitRequested()) break;
      }
    }
    status = Finish(session, strict);
  }
  return status;
}
