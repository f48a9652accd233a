// qora-host: runs the kor_nvapi module in a simulated QORA host.
//
//   qora-host [options] demo            the built-in session (the default)
//   qora-host [options] run FILE...     scenario scripts ('-': standard input),
//                                       each in a fresh session
//   qora-host [options] shell           the same commands interactively
//   qora-host [options] explain LOG...  host logs read back as a session
//
// The exit statuses are listed in kExitStatuses, which --help prints.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "demo.h"
#include "explain.h"
#include "gpu_model.h"
#include "junit.h"
#include "output.h"
#include "platform.h"
#include "qora/module_library.h"
#include "session.h"
#include "shell.h"
#include "sim_tables.h"
#include "verdict.h"

namespace {

using qorahost::kExitModule;
using qorahost::kExitUsage;

constexpr const char* kExamples =
    "Examples:\n"
    "  qora-host demo                                  the built-in session\n"
    "  qora-host run scenarios/get_codes.qs            one script\n"
    "  qora-host --quiet --junit report.xml run a.qs b.qs\n"
    "                                                  several scripts, a JUnit report for CI\n"
    "  qora-host explain logs/                         every log in a folder read back as the module's calls\n";

constexpr const char* kExitStatuses =
    "Exit status:\n"
    "  0  every expectation was met, the simulated GPU had every primitive, the audit found no violation\n"
    "  1  an expectation failed, the simulated GPU lacked a primitive, or (unless --report-only) a violation\n"
    "     or, for explain, a violation in a log (a log finding too under --strict)\n"
    "  2  a wrong command line, script or shell input line, or a file that cannot be read or written\n"
    "  3  the module cannot be loaded (no such file, not a regular file, no GetActionInterface)\n"
    "     or refused the host's interface record\n";

// Where the module built or shipped with this program lies: beside the
// executable (an installed layout, the Windows package), then where the build
// puts it, relative to the executable so that a copied build folder works.
std::vector<std::string> DefaultModules() {
  const std::string self = qorahost::ExecutablePath();
  if (self.empty()) return {};
  const std::filesystem::path here = qorahost::FilePath(self).parent_path();
  return {qorahost::PathText(here / QORA_HOST_MODULE_NAME),
          qorahost::PathText((here / qorahost::FilePath(QORA_HOST_MODULE_FROM_TOOL) / QORA_HOST_MODULE_NAME)
                                 .lexically_normal())};
}

// A name without a slash means the file in the current folder when there is
// one, as for any other path; the dynamic loader would search its library
// path for it instead.
std::string ModuleLocation(const std::string& path) {
  std::error_code ignored;
  if (path.find('/') == std::string::npos && std::filesystem::exists(qorahost::FilePath(path), ignored)) {
    return "./" + path;
  }
  return path;
}

// The largest script qora-host reads; standard input or a device may not end.
constexpr size_t kMaxScriptBytes = size_t(64) << 20;

// The whole script, or false with the reason ("No such file or directory",
// "is not a text script: ..."). Reading stops at the first line that is no
// text, so that a device of random bytes ends at once.
bool ReadScript(const std::string& path, const std::string& title, std::string* text, std::string* reason) {
  // Windows opens no directory, and would call it a lack of permission.
  std::error_code ignored;
  if (path != "-" && std::filesystem::is_directory(qorahost::FilePath(path), ignored)) {
    *reason = "cannot read " + path + ": " + std::strerror(EISDIR);
    return false;
  }
  std::FILE* file = path == "-" ? stdin : qorahost::OpenFile(path, "rb");
  if (file == nullptr) {
    *reason = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  char buffer[1 << 16];
  size_t got = 0;
  size_t checked = 0;  // the text before it is whole lines of UTF-8
  int line = 1;
  std::optional<std::string> problem;
  errno = 0;
  while (!problem && text->size() <= kMaxScriptBytes && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text->append(buffer, got);
    // A NUL ends the reading at once, with or without a line end after it.
    if (const size_t nul = text->find('\0', checked); nul != std::string::npos) {
      problem = qorahost::TextProblem(std::string_view(*text).substr(checked, nul + 1 - checked), line);
      break;
    }
    const size_t end = text->rfind('\n');
    if (end == std::string::npos || end + 1 <= checked) continue;
    const std::string_view lines = std::string_view(*text).substr(checked, end + 1 - checked);
    problem = qorahost::TextProblem(checked == 0 ? qorahost::SkipByteOrderMark(lines) : lines, line);
    line += int(std::count(lines.begin(), lines.end(), '\n'));
    checked = end + 1;
  }
  const int error = errno;
  const bool failed = std::ferror(file) != 0;
  if (file != stdin) std::fclose(file);
  if (!problem && !failed) {
    const std::string_view rest = std::string_view(*text).substr(checked);
    problem = qorahost::TextProblem(checked == 0 ? qorahost::SkipByteOrderMark(rest) : rest, line);
  }
  if (problem) {
    *reason = title + " is not a text script: " + *problem + " (scripts are UTF-8, and a byte order mark is fine)";
  } else if (text->size() > kMaxScriptBytes) {
    *reason = title + " is larger than " + std::to_string(kMaxScriptBytes >> 20) + " MiB, the most a script may hold";
  } else if (failed) {
    *reason = "cannot read " + path + ": " + std::strerror(error);
  }
  return reason->empty();
}

bool EndsWith(std::string text, std::string_view suffix) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A file opened before the run, so that a path that cannot be written fails
// at once; written at the end.
struct OutputFile {
  std::string path;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, std::fclose};

  bool Open(std::string* reason) {
    file.reset(qorahost::OpenFile(path, "wb"));
    if (!file) *reason = std::strerror(errno);
    return file != nullptr;
  }
  bool Write(const std::string& text, std::string* reason) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    if (!written || std::fclose(file.release()) != 0) {
      *reason = std::strerror(errno != 0 ? errno : EIO);
      return false;
    }
    return true;
  }
};

// A failed write of the standard output, reported on stderr.
int WriteErrorExit(const qorahost::Reporter& out) {
  std::cerr << "qora-host: cannot write the standard output: " << std::strerror(out.writeError()) << '\n';
  return kExitUsage;
}

// explain: needs no module. `out` is set up as for a run.
int RunExplain(const qorahost::ExplainOptions& options, qorahost::Reporter& out, const std::string& timelinePath,
               const std::string& junitPath) {
  OutputFile timelineFile{timelinePath};
  OutputFile junitFile{junitPath};
  std::string reason;
  for (OutputFile* file : {&timelineFile, &junitFile}) {
    if (!file->path.empty() && !file->Open(&reason)) {
      out.Error("qora-host: cannot write " + file->path + ": " + reason, kExitUsage);
      return kExitUsage;
    }
  }
  qorahost::Timeline timeline;
  timeline.SetFromLog(true);
  std::vector<qorahost::ReportSuite> suites;
  const int status = qorahost::Explain(options, out, timelinePath.empty() ? nullptr : &timeline, &suites);
  if (out.writeError() != 0) return WriteErrorExit(out);
  if (status == kExitUsage) return status;
  if (!junitPath.empty() && !junitFile.Write(qorahost::JunitXml(suites), &reason)) {
    out.Error("qora-host: cannot write " + junitPath + ": " + reason, kExitUsage);
    return kExitUsage;
  }
  if (!timelinePath.empty() &&
      !timelineFile.Write(timeline.Svg(options.logs.size() == 1 ? options.logs.front() : options.logs.front() + " ..."),
                          &reason)) {
    out.Error("qora-host: cannot write " + timelinePath + ": " + reason, kExitUsage);
    return kExitUsage;
  }
  return status;
}

}  // namespace

int main(int rawArgc, char** rawArgv) {
  qorahost::ProgramStart start(rawArgc, rawArgv);
  const int argc = start.argc();
  char** argv = start.argv();
  // --json, wherever it stands, makes even a wrong command line answer JSON.
  bool json = false;
  for (int i = 1; i < argc; ++i) json = json || std::string_view(argv[i]) == "--json";
  qorahost::Reporter errors(std::cout, std::cerr, json, false);
  errors.SetVersion(QORA_HOST_VERSION);
  const auto usageError = [&](const std::string& text) {
    errors.Error("qora-host: " + text + " (see qora-host --help)", kExitUsage);
    return kExitUsage;
  };

  CLI::App app{"qora-host: run, script and inspect the kor_nvapi action module in a simulated QORA host", "qora-host"};
  app.fallthrough();
  // Options are --name on every system, so that "/path" is a path on Windows too.
  app.allow_windows_style_options(false);
  app.require_subcommand(0, 1);
  app.footer(std::string(kExamples) + "\n" + kExitStatuses);
  app.set_version_flag("--version", std::string("qora-host ") + QORA_HOST_VERSION);

  std::string modulePath;
  std::string autoEnum;
  std::vector<std::string> failures;
  std::string traceLevelText;
  std::string color = "auto";
  bool strict = false;
  bool reportOnly = false;
  bool stableTimes = false;
  bool quiet = false;
  std::string timelinePath;
  std::string junitPath;
  int64_t step = 100;
  const std::string stepHelp = "simulated milliseconds before each call into the module, 0.." +
                               std::to_string(qorahost::kMaxAdvanceMs) + " (default 100)";
  CLI::Option* moduleOption =
      app.add_option("--module", modulePath,
                     "the action module to load (default: the one beside qora-host, else the one its build made); "
                     "a name without a slash is looked for in the current folder")
          ->type_name("PATH");
  app.add_option("--auto-enum", autoEnum, "the host's auto-enumeration list, e.g. \"KORAX|QORA_DOMAIN_TYPE_FAN\"")
      ->type_name("LIST");
  app.add_option("--fail", failures, "answer a primitive with a status (names or numbers; repeatable)")
      ->allow_extra_args(false)  // one value per --fail, so that a mode may follow
      ->type_name("PRIMITIVE=STATUS");
  CLI::Option* traceLevelOption =
      app.add_option("--trace-level", traceLevelText,
                     "the trace level handed to ActionCreate, any signed 32-bit number (default 4; demo: 3)")
          ->type_name("N")
          ->check(CLI::Validator(
              [](const std::string& text) -> std::string {
                const std::optional<int64_t> level = qorahost::ParseInteger(text);
                if (level && *level >= INT32_MIN && *level <= INT32_MAX) return "";
                return std::string("expected ") + qorahost::kTraceLevelWhat + ", got '" + text + "'";
              },
              "N"));
  app.add_option("--color", color,
                 "colour the text output: auto (on a terminal, unless NO_COLOR is set or TERM=dumb), always, never")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  app.add_flag("--json", json, "one JSON object a line instead of text, errors included");
  app.add_flag("--quiet", quiet,
               "print only failed expectations, violations, log findings (explain), errors and the verdict");
  CLI::Option* strictFlag =
      app.add_flag("--strict", strict,
                   "a violation found by the contract audit fails the run (the default); explain: log findings too");
  app.add_flag("--report-only", reportOnly, "report the audit's violations without failing the run")
      ->excludes(strictFlag);
  app.add_option("--step", step, stepHelp)
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            const std::optional<int64_t> ms = qorahost::ParseInteger(text);
            if (ms && *ms >= 0 && *ms <= int64_t(qorahost::kMaxAdvanceMs)) return "";
            return "expected a time in ms (0.." + std::to_string(qorahost::kMaxAdvanceMs) + "), got '" + text + "'";
          },
          "MS"));
  app.add_flag("--stable-times", stableTimes,
               "print the simulated clock in the trace lines' milliseconds field, and absolute paths by their file "
               "name, so that runs compare byte for byte (the audit still checks the module's own field)");
  app.add_option("--timeline", timelinePath,
                 "write an SVG picture of the session over simulated time (explain: the log's time) to FILE "
                 "(ending in .svg; one session)")
      ->type_name("FILE.svg");
  app.add_option("--junit", junitPath,
                 "write a JUnit XML report to FILE: a testsuite per script, a testcase per expectation and per "
                 "call with a violation")
      ->type_name("FILE");

  std::string globals;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_name() == "--help") continue;
    globals += (globals.empty() ? "" : ", ") + option->get_name();
  }
  const std::string seeGlobals = "Global options (before or after the mode; qora-host --help describes them):\n  " +
                                 globals + "\n";

  app.add_subcommand("demo", "the built-in session (the default)")->footer(seeGlobals);
  CLI::App* run = app.add_subcommand("run", "run scenario scripts, each in a fresh session with a freshly loaded module");
  std::vector<std::string> scriptPaths;
  run->add_option("FILE", scriptPaths, "the scripts ('-' reads standard input)")->required();
  run->footer(seeGlobals);
  CLI::App* explain = app.add_subcommand("explain", "read the module's trace lines in host logs back as a session");
  qorahost::ExplainOptions explainOptions;
  explain->add_option("LOG", explainOptions.logs,
                      "host logs or folders of them, each read on its own ('-' reads standard input)")
      ->required();
  explain->add_option("--thread", explainOptions.threadPattern,
                      "a regular expression with one group that finds the thread id in the host's prefix "
                      "(default: the common forms are tried)")
      ->type_name("PATTERN");
  explain->footer(seeGlobals);
  CLI::App* shell = app.add_subcommand("shell", "the commands interactively (reads stdin plainly when it is not a terminal)");
  shell->footer(seeGlobals);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    return usageError(e.what());
  }
  if (moduleOption->count() > 0 && modulePath.empty()) return usageError("--module: expected a path, got ''");
  if (!timelinePath.empty() && !EndsWith(timelinePath, ".svg"))
    return usageError("--timeline: expected a file name ending in .svg, got '" + timelinePath + "'");
  if (!timelinePath.empty() && scriptPaths.size() > 1)
    return usageError("--timeline draws one session: give it one script, not " + std::to_string(scriptPaths.size()));
  if (std::count(scriptPaths.begin(), scriptPaths.end(), "-") > 1)
    return usageError("run: standard input ('-') can be read once");

  // Under --stable-times a path prints as typed when it is relative, by its
  // file name when it is absolute, so that golden files survive a move. On
  // Windows "/dir/file" counts as absolute too: it does not depend on the
  // current folder either.
  const auto shown = [stableTimes](const std::string& path) {
    if (!stableTimes || !qorahost::FilePath(path).has_root_directory()) return path;
    return qorahost::PathText(qorahost::FilePath(path).filename());
  };

  const qorahost::ColorMode mode = color == "always"  ? qorahost::ColorMode::kAlways
                                   : color == "never" ? qorahost::ColorMode::kNever
                                                      : qorahost::ColorMode::kAuto;
  qorahost::Reporter out(std::cout, std::cerr, json, qorahost::UseColor(mode, fileno(stdout)));
  out.SetVersion(QORA_HOST_VERSION);
  out.SetQuiet(quiet);
  if (explain->parsed()) {
    explainOptions.strict = strict;
    explainOptions.reportOnly = reportOnly;
    return RunExplain(explainOptions, out, timelinePath, junitPath);
  }

  qorahost::SessionOptions options;
  options.autoEnumList = autoEnum;
  options.stepMs = uint64_t(step);
  options.traceLevel = traceLevelOption->count() > 0 ? int32_t(*qorahost::ParseInteger(traceLevelText))
                                                     : (run->parsed() || shell->parsed() ? 4 : 3);
  options.reportOnly = reportOnly;
  options.stableTimes = stableTimes;
  options.recordTimeline = !timelinePath.empty();
  for (const std::string& f : failures) {
    uint16_t primitive = 0;
    int32_t status = 0;
    std::string error;
    if (!qorahost::ParseFailure(f, &primitive, &status, &error)) return usageError(error);
    options.failures[primitive] = status;
  }

  // Every script is read and checked before anything is loaded.
  struct Job {
    std::string title;  // the script as the output names it
    qorahost::Script script;
  };
  std::vector<Job> jobs;
  if (run->parsed()) {
    for (const std::string& path : scriptPaths) {
      Job job{path == "-" ? "<stdin>" : shown(path), {}};
      std::string text;
      std::string reason;
      if (!ReadScript(path, job.title, &text, &reason)) {
        errors.Error("qora-host: " + reason, kExitUsage);
        return kExitUsage;
      }
      job.script = qorahost::ParseScript(text, job.title);
      if (job.script.errors.empty() && job.script.commands.empty()) {
        errors.Error("qora-host: " + job.title + " holds no command (a script needs at least one)", kExitUsage);
        return kExitUsage;
      }
      jobs.push_back(std::move(job));
    }
  } else if (shell->parsed()) {
    jobs.push_back({"shell", {}});
  } else {
    jobs.push_back({"demo", qorahost::ParseScript(qorahost::DemoScript(), "demo")});
  }
  for (const Job& job : jobs) {
    if (job.script.errors.empty()) continue;
    for (const std::string& e : job.script.errors) errors.Error(e, kExitUsage);
    return kExitUsage;
  }

  OutputFile timeline{timelinePath};
  OutputFile junit{junitPath};
  for (OutputFile* file : {&timeline, &junit}) {
    std::string reason;
    if (!file->path.empty() && !file->Open(&reason)) {
      errors.Error("qora-host: cannot write " + file->path + ": " + reason, kExitUsage);
      return kExitUsage;
    }
  }

  // The module: the one named, else the default one.
  const auto moduleError = [&](const std::string& text) {
    errors.Error("qora-host: cannot load the action module: " + text, kExitModule);
    return kExitModule;
  };
  std::error_code ignored;
  if (!modulePath.empty()) {
    if (std::filesystem::is_directory(qorahost::FilePath(modulePath), ignored)) return moduleError(modulePath + " is a directory");
    if (std::filesystem::exists(qorahost::FilePath(modulePath), ignored) &&
        !std::filesystem::is_regular_file(qorahost::FilePath(modulePath), ignored))
      return moduleError(modulePath + " is not a regular file");
    modulePath = ModuleLocation(modulePath);
  } else {
    const std::vector<std::string> candidates = DefaultModules();
    for (const std::string& candidate : candidates) {
      if (std::filesystem::is_regular_file(qorahost::FilePath(candidate), ignored)) {
        modulePath = candidate;
        break;
      }
    }
    if (modulePath.empty() && candidates.empty())
      return moduleError("the folder of qora-host is unknown: name the module with --module PATH");
    if (modulePath.empty())
      return moduleError("none at " + candidates[0] + " (beside qora-host) nor at " + candidates[1] +
                         " (where the build puts it): name one with --module PATH");
  }

  qorahost::RunCounts counts;
  counts.sessions = jobs.size();
  counts.reportOnly = reportOnly;
  std::vector<qorahost::ReportSuite> suites;
  for (size_t i = 0; i < jobs.size() && out.writeError() == 0; ++i) {
    const Job& job = jobs[i];
    if (jobs.size() > 1) {
      out.Emit(qorahost::EntryKind::kNote, "script " + std::to_string(i + 1) + " of " + std::to_string(jobs.size()) +
                                               ": " + job.title,
               {{"script", job.title}});
    }
    // Each script gets a fresh copy of the module, so that no state of one
    // session reaches the next.
    std::string error;
    std::unique_ptr<qora::ModuleLibrary> library = qora::ModuleLibrary::Load(
        modulePath, run->parsed() ? qora::LoadMode::kFresh : qora::LoadMode::kShared, &error);
    if (!library) return moduleError(error);
    out.Emit(qorahost::EntryKind::kNote, "loaded " + shown(library->path()), {{"module", shown(library->path())}});
    options.name = job.title;
    qorahost::Session session(library->entry(), out, options);
    if (!session.Negotiate()) {
      out.Error("qora-host: the module refused the host's interface record", kExitModule);
      return kExitModule;
    }
    if (shell->parsed()) {
      if (!qorahost::RunShell(session, out, qorahost::IsTerminal(qorahost::Stream::kIn)))
        counts.stopped = "a wrong line in the shell's input";
    } else {
      for (const qorahost::Command& cmd : job.script.commands) {
        session.Execute(cmd);
        if (session.quitRequested() || out.writeError() != 0) break;
      }
    }
    session.Summary();
    counts.met += session.metExpectations();
    counts.failed += session.failedExpectations();
    counts.violations += session.violations();
    counts.unserved += session.unservedPrimitives().size();
    suites.push_back({job.title, session.reportCases()});
    if (!timeline.path.empty()) {
      std::string reason;
      if (!timeline.Write(session.timeline().Svg(job.title), &reason)) {
        out.Error("qora-host: cannot write " + timelinePath + ": " + reason, kExitUsage);
        return kExitUsage;
      }
    }
  }

  const qorahost::Verdict verdict = qorahost::ReportVerdict(out, counts);
  if (out.writeError() != 0) return WriteErrorExit(out);
  if (!junit.path.empty()) {
    std::string reason;
    if (!junit.Write(qorahost::JunitXml(suites), &reason)) {
      out.Error("qora-host: cannot write " + junitPath + ": " + reason, kExitUsage);
      return kExitUsage;
    }
  }
  return verdict.exitCode;
}
