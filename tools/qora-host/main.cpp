// qora-host: runs the kor_nvapi module in a simulated QORA host.
//
//   qora-host [options] demo        the built-in session (the default)
//   qora-host [options] run FILE    a scenario script ('-': standard input)
//   qora-host [options] shell       the same commands interactively
//
// The exit statuses are listed in kExitStatuses, which --help prints.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "demo.h"
#include "gpu_model.h"
#include "output.h"
#include "platform.h"
#include "qora/module_library.h"
#include "session.h"
#include "shell.h"
#include "sim_tables.h"

namespace {

// The values must agree with the text of kExitStatuses below, which users see in --help.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitModule = 3;

constexpr const char* kExitStatuses =
    "Exit status:\n"
    "  0  every expectation was met and the audit found no violation\n"
    "  1  an expectation failed, or the audit found a violation (unless --report-only)\n"
    "  2  a wrong command line or script, or a file that cannot be read or written\n"
    "  3  the module cannot be loaded (no such file, a directory, no GetActionInterface)\n"
    "     or refused the host's interface record\n";

// The module built beside this program: next to the executable first (an
// installed layout), then where the build put it.
std::string DefaultModule() {
  // An empty path means the program could not be located, and the build's own path is used.
  const std::string self = qorahost::ExecutablePath();
  if (!self.empty()) {
    const std::filesystem::path beside = qorahost::FilePath(self).parent_path() / QORA_HOST_MODULE_NAME;
    std::error_code ignored;
    if (std::filesystem::is_regular_file(beside, ignored)) return qorahost::PathText(beside);
  }
  return QORA_HOST_DEFAULT_MODULE;
}

// A name without a slash means the file in the current folder when there is
// one, as for any other path; the dynamic loader would search its library
// path for it instead.
std::string ModuleLocation(const std::string& path) {
  // Errors count as "not there": the path is then handed on unchanged, and loading it gives the
  // message the user sees.
  std::error_code ignored;
  // With a file kor.so in the current folder, "kor.so" becomes "./kor.so"; "lib/kor.so" has a
  // slash and stays as it is.
  if (path.find('/') == std::string::npos && std::filesystem::exists(qorahost::FilePath(path), ignored)) {
    return "./" + path;
  }
  return path;
}

// The whole script, or false with the reason ("No such file or directory").
bool ReadScript(const std::string& path, std::string* text, std::string* reason) {
  if (path == "-") {
    std::ostringstream all;
    // Empty input leaves an empty text, which counts as a script that was read.
    all << std::cin.rdbuf();
    *text = all.str();
    return true;
  }
  // Windows opens no directory, and would call it a lack of permission.
  std::error_code ignored;
  if (std::filesystem::is_directory(qorahost::FilePath(path), ignored)) {
    *reason = std::strerror(EISDIR);
    return false;
  }
  std::FILE* file = qorahost::OpenFile(path, "rb");
  if (file == nullptr) {
    *reason = std::strerror(errno);
    return false;
  }
  char buffer[1 << 16];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, got);
  // Saved at once, because fclose may change errno before the reason is written.
  const int error = errno;
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  // A read that breaks off midway leaves the part already read in *text, so the caller must go by
  // the result and not by the text.
  if (failed) *reason = std::strerror(error);
  return !failed;
}

}  // namespace

int main(int rawArgc, char** rawArgv) {
  qorahost::ProgramStart start(rawArgc, rawArgv);
  const int argc = start.argc();
  char** argv = start.argv();
  // --json, wherever it stands, makes even a wrong command line answer JSON.
  bool json = false;
  // Looked for by hand because the parser may stop at an earlier mistake before it reaches the
  // flag, and the reporter for that mistake is built on the next line.
  for (int i = 1; i < argc; ++i) json = json || std::string_view(argv[i]) == "--json";
  qorahost::Reporter errors(std::cout, std::cerr, json, false);
  // Returns the status as well as reporting, so that a caller can write "return usageError(...)"
  // and leave main in one step.
  const auto usageError = [&](const std::string& text) {
    errors.Error("qora-host: " + text + " (see qora-host --help)", kExitUsage);
    return kExitUsage;
  };

  CLI::App app{"qora-host: run, script and inspect the kor_nvapi action module in a simulated QORA host", "qora-host"};
  // Lets options stand behind the mode, as in "run FILE --json". Subcommands copy this setting and
  // the next from the app when they are added, so both must come before add_subcommand.
  app.fallthrough();
  // Options are --name on every system, so that "/path" is a path on Windows too.
  app.allow_windows_style_options(false);
  // No mode at all is accepted and runs the demo; two modes are an error.
  app.require_subcommand(0, 1);
  app.footer(kExitStatuses);
  app.set_version_flag("--version", std::string("qora-host ") + QORA_HOST_VERSION);

  std::string modulePath;
  std::string autoEnum;
  std::vector<std::string> failures;
  int32_t traceLevel = 0;
  std::string color = "auto";
  bool strict = false;
  bool reportOnly = false;
  bool stableTimes = false;
  std::string timelinePath;
  int64_t step = 100;
  // Built from kMaxAdvanceMs so that the help and the check on --step name the same limit.
  const std::string stepHelp = "simulated milliseconds before each call into the module, 0.." +
                               std::to_string(qorahost::kMaxAdvanceMs) + " (default 100)";
  app.add_option("--module", modulePath,
                 "the action module to load (default: the one built with qora-host); a name without a slash "
                 "is looked for in the current folder")
      ->type_name("PATH");
  app.add_option("--auto-enum", autoEnum, "the host's auto-enumeration list, e.g. \"KORAX|QORA_DOMAIN_TYPE_FAN\"")
      ->type_name("LIST");
  app.add_option("--fail", failures, "answer a primitive with a status (names or numbers; repeatable)")
      ->allow_extra_args(false)  // one value per --fail, so that a mode may follow
      ->type_name("PRIMITIVE=STATUS");
  // The option is kept because its count tells a level given as 0 from no level at all; the
  // variable holds 0 in both cases.
  CLI::Option* traceLevelOption =
      app.add_option("--trace-level", traceLevel, "the trace level handed to ActionCreate (default 4; demo: 3)");
  app.add_option("--color", color,
                 "colour the text output: auto (on a terminal, unless NO_COLOR is set or TERM=dumb), always, never")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  app.add_flag("--json", json, "one JSON object a line instead of text, errors included");
  CLI::Option* strictFlag =
      app.add_flag("--strict", strict, "a violation found by the contract audit fails the run (the default)");
  // Giving both flags is a parse error and ends with status 2.
  app.add_flag("--report-only", reportOnly, "report the audit's violations without failing the run")
      ->excludes(strictFlag);
  // The check runs on the text before it is converted, and an empty result means the value is
  // accepted: 86400000 passes, 86400001 and -1 get the message with the range.
  app.add_option("--step", step, stepHelp)
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            const std::optional<int64_t> ms = qorahost::ParseInteger(text);
            if (ms && *ms >= 0 && *ms <= int64_t(qorahost::kMaxAdvanceMs)) return "";
            return "expected a time in ms (0.." + std::to_string(qorahost::kMaxAdvanceMs) + "), got '" + text + "'";
          },
          "MS"));
  app.add_flag("--stable-times", stableTimes,
               "print the simulated clock in the trace lines' milliseconds field, so that runs compare byte for "
               "byte (the audit still checks the module's own field)");
  app.add_option("--timeline", timelinePath, "write an SVG picture of the session over simulated time to FILE")
      ->type_name("FILE");

  app.add_subcommand("demo", "the built-in session (the default)");
  CLI::App* run = app.add_subcommand("run", "run a scenario script");
  std::string scriptPath;
  // Without FILE the parse fails, so a script run always has a path, be it "-".
  run->add_option("FILE", scriptPath, "the script ('-' reads standard input)")->required();
  CLI::App* shell = app.add_subcommand("shell", "the commands interactively (reads stdin plainly when it is not a terminal)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser reports --help and --version as exceptions with code 0. app.exit prints their
    // text, and that text stays plain even with --json.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    return usageError(e.what());
  }

  qorahost::SessionOptions options;
  options.autoEnumList = autoEnum;
  // The cast loses nothing, since the check on --step has refused negative values.
  options.stepMs = uint64_t(step);
  options.traceLevel = traceLevelOption->count() > 0 ? traceLevel : (run->parsed() || shell->parsed() ? 4 : 3);
  options.reportOnly = reportOnly;
  options.stableTimes = stableTimes;
  // The session is told to record only when there is a file to write the picture to.
  options.recordTimeline = !timelinePath.empty();
  for (const std::string& f : failures) {
    uint16_t primitive = 0;
    int32_t status = 0;
    std::string error;
    if (!qorahost::ParseFailure(f, &primitive, &status, &error)) return usageError(error);
    // When one primitive is named twice, the later --fail wins.
    options.failures[primitive] = status;
  }

  // The script is read and checked before anything is loaded.
  qorahost::Script script;
  // The title names the script in its error messages and heads the SVG picture. The shell has no
  // script to parse, so its title is set here and script stays empty.
  std::string title = "shell";
  if (run->parsed()) {
    std::string text;
    std::string reason;
    if (!ReadScript(scriptPath, &text, &reason)) {
      errors.Error("qora-host: cannot read " + scriptPath + ": " + reason, kExitUsage);
      return kExitUsage;
    }
    title = scriptPath == "-" ? "<stdin>" : scriptPath;
    // Parse errors are collected in script.errors and not thrown, so they are all reported below
    // before the program stops.
    script = qorahost::ParseScript(text, title);
  } else if (!shell->parsed()) {
    title = "demo";
    script = qorahost::ParseScript(qorahost::DemoScript(), title);
  }
  if (!script.errors.empty()) {
    for (const std::string& e : script.errors) errors.Error(e, kExitUsage);
    return kExitUsage;
  }

  // Opened now, so that a path that cannot be written fails before the run.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> timeline(nullptr, std::fclose);
  // The pointer closes the file on every early return below; without --timeline it stays null and
  // nothing is closed.
  if (!timelinePath.empty()) {
    timeline.reset(qorahost::OpenFile(timelinePath, "wb"));
    if (!timeline) {
      errors.Error("qora-host: cannot write " + timelinePath + ": " + std::strerror(errno), kExitUsage);
      return kExitUsage;
    }
  }

  std::error_code ignored;
  // Only a path given by the user can match: modulePath is still empty here when the default
  // module is meant, and an empty path is no directory.
  if (std::filesystem::is_directory(qorahost::FilePath(modulePath), ignored)) {
    errors.Error("qora-host: cannot load the action module: " + modulePath + " is a directory", kExitModule);
    return kExitModule;
  }
  // Must come after the directory check, which reports the path as the user typed it.
  modulePath = modulePath.empty() ? DefaultModule() : ModuleLocation(modulePath);
  std::string error;
  // Declared outside the block below, so that the library outlives the session that is built on
  // its entry point.
  std::unique_ptr<qora::ModuleLibrary> library = qora::ModuleLibrary::Load(modulePath, qora::LoadMode::kShared, &error);
  if (!library) {
    errors.Error("qora-host: cannot load the action module: " + error, kExitModule);
    return kExitModule;
  }

  // The option's check admits three words, so what is neither "always" nor "never" is "auto".
  const qorahost::ColorMode mode = color == "always"  ? qorahost::ColorMode::kAlways
                                   : color == "never" ? qorahost::ColorMode::kNever
                                                      : qorahost::ColorMode::kAuto;
  // A second reporter, because the colour choice is known only after the parse; the first one had
  // to exist before it.
  qorahost::Reporter out(std::cout, std::cerr, json, qorahost::UseColor(mode, fileno(stdout)));
  out.Emit(qorahost::EntryKind::kNote, "loaded " + library->path(), {{"module", library->path()}});
  int status = 0;
  {
    qorahost::Session session(library->entry(), out, options);
    // Comes before any command. A refusal ends the run with status 3, without a summary or a
    // picture.
    if (!session.Negotiate()) {
      out.Error("qora-host: the module refused the host's interface record", kExitModule);
      return kExitModule;
    }
    if (shell->parsed()) {
      // A false result sets status 2, but the summary and the timeline still follow.
      if (!qorahost::RunShell(session, out, qorahost::IsTerminal(qorahost::Stream::kIn))) status = kExitUsage;
    } else {
      for (const qorahost::Command& cmd : script.commands) {
        session.Execute(cmd);
        // Commands behind the one that asked to quit are not executed, and the summary is still
        // given.
        if (session.quitRequested()) break;
      }
    }
    session.Summary();
    // A status already set by the shell is kept. Otherwise any nonzero result of the session
    // becomes 1, the status for failed expectations and violations.
    if (status == 0) status = session.ExitStatus() != 0 ? kExitFailed : 0;
    // Written for a failed run too. If the writing itself fails, status 2 replaces the run's own
    // result.
    if (timeline) {
      const std::string svg = session.timeline().Svg(title);
      const bool written = std::fwrite(svg.data(), 1, svg.size(), timeline.get()) == svg.size();
      // Written data may still sit in the stream's buffer, so a full disk can show up only when
      // the file is closed. release() hands the file over, so that the pointer does not close it
      // again; after a short write it is not reached, and the pointer closes the file.
      if (!written || std::fclose(timeline.release()) != 0) {
        out.Error("qora-host: cannot write " + timelinePath + ": " + std::strerror(errno), kExitUsage);
        return kExitUsage;
      }
    }
  }
  return status;
}
