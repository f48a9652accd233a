// qora-host: runs the kor_nvapi module in a simulated QORA host.
//
//   qora-host [options] demo            the built-in session (the default)
//   qora-host [options] run FILE...     scenario scripts ('-': standard input),
//                                       each in a fresh session
//   qora-host [options] shell           the same commands interactively
//   qora-host [options] explain LOG...  host logs read back as a session
//
// The modes are the entries of kModes: each adds its own options and runs.
// The options before the mode are global (GlobalOptions). The exit statuses
// are listed in kExitStatuses, which --help prints.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "demo.h"
#include "explain.h"
#include "file_patterns.h"
#include "gpu_model.h"
#include "host_fault.h"
#include "junit.h"
#include "line_reader.h"
#include "output.h"
#include "platform.h"
#include "qora/module_file.h"
#include "qora/module_library.h"
#include "session.h"
#include "shell.h"
#include "sim_tables.h"
#include "verdict.h"

namespace {

using qorahost::kExitModule;
using qorahost::kExitUsage;

// The standard output closed by its reader (`| head`): the status a POSIX
// shell reports for a program that SIGPIPE ended, on every system.
constexpr int kExitOutputClosed = 141;

constexpr const char* kExamples =
    "Examples:\n"
    "  qora-host demo                                  the built-in session\n"
    "  qora-host run scenarios/get_codes.qs            one script\n"
    "  qora-host run \"scenarios/*.qs\"                  every scenario (qora-host expands * and ?, in cmd too)\n"
    "  qora-host --quiet --junit report.xml run a.qs b.qs\n"
    "                                                  several scripts, a JUnit report for CI\n"
    "  qora-host explain logs/                         every log in a folder read back as the module's calls\n";

constexpr const char* kExitStatuses =
    "Exit status:\n"
    "  0  every expectation was met, the simulated GPU had every primitive, the audit found no violation, every host finding was expected\n"
    "  1  an expectation failed, the simulated GPU lacked a primitive, a host finding was unexpected or missing, or (unless --report-only) a violation\n"
    "     or, for explain, a violation or a host finding in a log (a log finding too under --strict)\n"
    "  2  a wrong command line, script or shell input line, or a file that cannot be read or written\n"
    "  3  the module cannot be loaded (no such file, not a regular file, no GetActionInterface)\n"
    "     or refused the host's interface record\n"
    "  4  nothing was checked: explain found no call of the module in any log (an empty log, binary data, the wrong file),\n"
    "     or the shell's input ended before any command\n"
    "  141  the standard output was closed before the end (a pipe into head); nothing more is printed\n";

// Where the module built or shipped with this program lies: beside the
// executable (an installed layout, the Windows package), then where the build
// puts it, relative to the executable so that a copied build folder works.
// The second only while that folder exists: an unpacked package has none.
std::vector<std::string> DefaultModules() {
  const std::string self = qorahost::ExecutablePath();
  if (self.empty()) return {};
  const std::filesystem::path here = qorahost::FilePath(self).parent_path();
  std::vector<std::string> candidates = {qorahost::PathText(here / QORA_HOST_MODULE_NAME)};
  const std::filesystem::path built = (here / qorahost::FilePath(QORA_HOST_MODULE_FROM_TOOL)).lexically_normal();
  std::error_code ignored;
  if (std::filesystem::is_directory(built, ignored))
    candidates.push_back(qorahost::PathText(built / QORA_HOST_MODULE_NAME));
  return candidates;
}

// A bare file name means the file in the current folder when there is one, as
// for any other path; the dynamic loader would search its library path for
// it instead. Anything with a folder in it (on Windows also "C:\...",
// "\dir\..." and "\\server\share\...") is used as given.
std::string ModuleLocation(const std::string& path) {
  std::error_code ignored;
  if (!qorahost::FilePath(path).has_parent_path() && std::filesystem::exists(qorahost::FilePath(path), ignored)) {
    return "./" + path;
  }
  return path;
}

// The most of a script read from a pipe, a device or standard input that
// qora-host keeps for its second pass; a file is read again instead.
constexpr size_t kMaxBufferedScriptBytes = size_t(64) << 20;

// A script to run: checked whole in a first pass, read again line by line as
// it runs, so that its length costs no memory. A regular file is read twice;
// anything else (standard input, a FIFO, a process substitution's
// /dev/fd/N) can be read once, and its lines are kept in `text`.
struct Job {
  std::string title;  // as the output names it
  std::string path;   // the file read again; empty: `text` holds the lines
  std::string text;   // each line ended in LF
};

// The first pass: false with the one message that ends the run (a file that
// cannot be read, a line that is no text or wrong, a script without a command).
bool CheckScript(const std::string& path, Job* job, std::string* message) {
  // Windows opens no directory, and would call it a lack of permission.
  std::error_code ignored;
  if (path != "-" && std::filesystem::is_directory(qorahost::FilePath(path), ignored)) {
    *message = "qora-host: cannot read " + path + ": " + std::strerror(EISDIR);
    return false;
  }
  const bool kept = path == "-" || !std::filesystem::is_regular_file(qorahost::FilePath(path), ignored);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(path == "-" ? stdin : qorahost::OpenFile(path, "rb"),
                                                       path == "-" ? [](std::FILE*) { return 0; } : std::fclose);
  if (!file) {
    *message = "qora-host: cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!kept) job->path = path;
  qorahost::LineReader reader(file.get(), job->title, qorahost::LineReader::Source::kScript);
  size_t commands = 0;
  for (std::string line; reader.Next(&line);) {
    if (kept) {
      if (job->text.size() + line.size() + 1 > kMaxBufferedScriptBytes) {
        *message = "qora-host: " + job->title + " is larger than " + std::to_string(kMaxBufferedScriptBytes >> 20) +
                   " MiB, the most a script read from a pipe or device may hold (a file may be of any length)";
        return false;
      }
      job->text.append(line).push_back('\n');
    }
    if (qorahost::ParseLine(line, job->title, reader.lineNumber(), message)) ++commands;
    else if (!message->empty()) return false;
  }
  *message = reader.error();
  if (message->empty() && commands == 0)
    *message = "qora-host: " + job->title + " holds no command (a script needs at least one)";
  return message->empty();
}

bool EndsWith(std::string text, std::string_view suffix) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A file that cannot be written: one error line, exit status 2.
int CannotWrite(qorahost::Reporter& errors, const std::string& path, const std::string& reason) {
  errors.Error("qora-host: cannot write " + path + ": " + reason, kExitUsage);
  return kExitUsage;
}

// Whether a failed write of the standard output has been said (or, for a
// closed pipe, ended the run quietly), and the first failure of a write
// there, as errno gave it.
bool outputFailureSaid = false;
int outputFailure = 0;
bool outputFailureClosed = false;

// The Reporters' check of a failed write, asked at once as OutputClosed
// must be: keeps the answer for main.
bool NoteOutputFailure(int error) {
  const bool closed = qorahost::OutputClosed(error);
  if (outputFailure == 0) outputFailure = error, outputFailureClosed = closed;
  return closed;
}

// A failed write of the standard output (errno gave `error`): quiet when
// its reader has gone, else one line on stderr.
int StandardOutputFailed(int error, bool closed) {
  outputFailureSaid = true;
  if (closed) return kExitOutputClosed;
  qorahost::Reporter text(std::cerr, std::cerr, false, false);
  return CannotWrite(text, "the standard output", std::strerror(error));
}

int OutputFailed(const qorahost::Reporter& out) { return StandardOutputFailed(out.writeError(), out.outputClosed()); }

// A file opened before the run, so that a path that cannot be written fails
// at once; written at the end. Open and Write report their own failure.
struct OutputFile {
  std::string path;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, std::fclose};

  bool Open(qorahost::Reporter& errors) {
    if (path.empty()) return true;
    file.reset(qorahost::OpenFile(path, "wb"));
    if (!file) CannotWrite(errors, path, std::strerror(errno));
    return file != nullptr;
  }
  bool Write(const std::string& text, qorahost::Reporter& errors) {
    errno = 0;
    // A report into a pipe whose reader has gone is a failed write like any
    // other, not the standard output's quiet end.
    const bool written = qorahost::WriteWithoutPipeSignal([&] {
      const bool whole = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
      return std::fclose(file.release()) == 0 && whole;
    });
    if (!written) {
      CannotWrite(errors, path, std::strerror(errno != 0 ? errno : EIO));
      return false;
    }
    return true;
  }
};

// The options before the mode, shared by every mode.
struct GlobalOptions {
  std::string modulePath;
  std::string autoEnum;
  std::vector<std::string> failures;  // as given; failureCodes once checked
  std::vector<std::pair<uint16_t, int32_t>> failureCodes;
  std::vector<std::string> hostFaultTexts;  // as given; hostFaults once checked
  std::vector<qorahost::HostFault> hostFaults;
  std::string traceLevelText;
  std::optional<int32_t> traceLevel;
  std::string color = "auto";
  bool json = false;
  bool quiet = false;
  bool strict = false;
  bool reportOnly = false;
  bool stableTimes = false;
  std::string timelinePath;
  std::string junitPath;
  int64_t step = 100;
};

// What a mode's own options fill in.
struct ModeOptions {
  std::vector<std::string> scriptPaths;  // run
  qorahost::ExplainOptions explain;      // explain
};

// A wrong command line: one line that points to --help, exit status 2.
int UsageError(qorahost::Reporter& errors, const std::string& text) {
  errors.Error("qora-host: " + text + " (see qora-host --help)", kExitUsage);
  return kExitUsage;
}

// What a mode runs with: the options, the output and the error stream of the
// command line (JSON under --json).
struct ModeContext {
  const GlobalOptions& global;
  ModeOptions& mode;
  qorahost::Reporter& out;
  qorahost::Reporter& errors;

  int UsageError(const std::string& text) const { return ::UsageError(errors, text); }
};

// Under --stable-times a path prints as typed when it is relative, by its
// file name when it is absolute, so that golden files survive a move. On
// Windows "/dir/file" counts as absolute too: it does not depend on the
// current folder either.
std::string ShownPath(const GlobalOptions& g, const std::string& path) {
  if (!g.stableTimes || !qorahost::FilePath(path).has_root_directory()) return path;
  return qorahost::PathText(qorahost::FilePath(path).filename());
}

// The module to load: the one named (`given`), else the default one; empty,
// with *why set, when there is none to load.
std::string FindModule(const std::string& given, std::string* why) {
  std::error_code ignored;
  if (!given.empty()) {
    const std::filesystem::path path = qorahost::FilePath(given);
    if (std::filesystem::is_directory(path, ignored)) *why = given + " is a directory";
    else if (std::filesystem::exists(path, ignored) && !std::filesystem::is_regular_file(path, ignored))
      *why = given + " is not a regular file";
    return why->empty() ? ModuleLocation(given) : std::string();
  }
  const std::vector<std::string> candidates = DefaultModules();
  for (const std::string& candidate : candidates) {
    if (std::filesystem::is_regular_file(qorahost::FilePath(candidate), ignored)) return candidate;
  }
  if (candidates.empty()) *why = "the folder of qora-host is unknown: name the module with --module PATH";
  else if (candidates.size() == 1) *why = "none at " + candidates[0] + " (beside qora-host): name one with --module PATH";
  else
    *why = "none at " + candidates[0] + " (beside qora-host) nor at " + candidates[1] +
           " (where the build puts it): name one with --module PATH";
  return std::string();
}

enum class SessionKind : uint8_t { kScripts, kShell, kDemo };

// The second pass over a script: its commands run as they are read. A file
// that no longer reads as it did in the first pass (changed meanwhile) stops
// the run; the message is printed and the result says why, else it is empty.
std::string RunScript(const Job& job, qorahost::Session& session, qorahost::Reporter& out) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
  if (!job.path.empty()) {
    file.reset(qorahost::OpenFile(job.path, "rb"));
    if (!file) {
      out.Error("qora-host: cannot read " + job.path + ": " + std::strerror(errno), kExitUsage);
      return job.title + " cannot be read again";
    }
  }
  qorahost::LineReader reader = file ? qorahost::LineReader(file.get(), job.title, qorahost::LineReader::Source::kScript)
                                     : qorahost::LineReader(job.text, job.title, qorahost::LineReader::Source::kScript);
  std::string error;
  for (std::string line; reader.Next(&line);) {
    if (const std::optional<qorahost::Command> cmd = qorahost::ParseLine(line, job.title, reader.lineNumber(), &error)) {
      session.Execute(*cmd);
      if (session.quitRequested() || out.writeError() != 0) return "";
    } else if (!error.empty()) {
      break;
    }
  }
  if (error.empty()) error = reader.error();
  if (error.empty()) return "";
  out.Error(error, kExitUsage);
  return job.title + " changed while it ran";
}

// demo, run and shell: each job a session of a loaded module, one verdict
// for all.
int RunSessions(const ModeContext& c, SessionKind kind, std::vector<Job> jobs) {
  const GlobalOptions& g = c.global;
  qorahost::Reporter& errors = c.errors;
  qorahost::Reporter& out = c.out;
  const auto shown = [&g](const std::string& path) { return ShownPath(g, path); };

  qorahost::SessionOptions options;
  options.autoEnumList = g.autoEnum;
  options.stepMs = uint64_t(g.step);
  options.traceLevel = g.traceLevel.value_or(kind == SessionKind::kDemo ? 3 : 4);
  options.reportOnly = g.reportOnly;
  options.stableTimes = g.stableTimes;
  options.recordTimeline = !g.timelinePath.empty();
  for (const auto& [primitive, status] : g.failureCodes) options.failures[primitive] = status;

  OutputFile timeline{g.timelinePath};
  OutputFile junit{g.junitPath};
  if (!timeline.Open(errors) || !junit.Open(errors)) return kExitUsage;

  const auto moduleError = [&](const std::string& text) {
    errors.Error("qora-host: cannot load the action module: " + text, kExitModule);
    return kExitModule;
  };
  std::string why;
  const std::string modulePath = FindModule(g.modulePath, &why);
  if (modulePath.empty()) return moduleError(why);
  // Before anything maps the file: on Windows the version resource is read
  // through the loader. A missing file is the load's to name.
  std::error_code ignored;
  if (std::filesystem::is_regular_file(qorahost::FilePath(modulePath), ignored)) {
    if (const std::optional<std::string> problem = qora::ModuleFileProblem(modulePath))
      return moduleError("cannot load module " + modulePath + ": " + *problem);
  }
  options.checkedBuild = qorahost::IsCheckedModule(modulePath);
  options.faults = g.hostFaults;
  for (const qorahost::HostFault& fault : g.hostFaults) {
    if (!fault.needsGuard() || options.checkedBuild) continue;
    return UsageError(errors, "--host-fault " + fault.given + " writes past a buffer of the module, which only the "
                                  "checked build guards: load kor_nvapi_checked with --module");
  }

  qorahost::RunCounts counts;
  counts.sessions = jobs.size();
  counts.reportOnly = g.reportOnly;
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
        modulePath, kind == SessionKind::kScripts ? qora::LoadMode::kFresh : qora::LoadMode::kShared, &error);
    if (!library) return moduleError(error);
    out.Emit(qorahost::EntryKind::kNote, "loaded " + shown(library->path()), {{"module", shown(library->path())}});
    if (options.checkedBuild) {
      out.Emit(qorahost::EntryKind::kNote, "the checked build: it reports the host's breaches of the contract",
               {{"checkedBuild", true}});
    }
    options.name = job.title;
    qorahost::Session session(library->entry(), out, options);
    if (!session.Negotiate()) {
      out.Error(session.recordProblem().empty()
                    ? "qora-host: the module refused the host's interface record"
                    : "qora-host: the module's interface record cannot be called through: " + session.recordProblem(),
                kExitModule);
      return kExitModule;
    }
    if (kind == SessionKind::kShell) {
      const qorahost::ShellEnd end = qorahost::RunShell(session, out, qorahost::IsTerminal(qorahost::Stream::kIn));
      counts.stopped = end.stopped;
      if (end.stopped.empty() && end.commands == 0)
        counts.nothingChecked = "the shell's input ended before any command";
    } else if (const std::string stopped = RunScript(job, session, out); !stopped.empty()) {
      counts.stopped = stopped;
    }
    session.Summary();
    counts.met += session.metExpectations();
    counts.failed += session.failedExpectations();
    counts.violations += session.violations();
    counts.unserved += session.unservedPrimitives().size();
    counts.hostFindings += session.hostFindings();
    counts.unexpectedHostFindings += session.unexpectedHostFindings();
    counts.missingHostFindings += session.missingHostFindings();
    suites.push_back({job.title, session.reportCases()});
    if (!timeline.path.empty() && !timeline.Write(session.timeline().Svg(job.title), out)) return kExitUsage;
  }

  const qorahost::Verdict verdict = qorahost::ReportVerdict(out, counts);
  if (out.writeError() != 0) return OutputFailed(out);
  if (!junit.path.empty() && !junit.Write(qorahost::JunitXml(suites), out)) return kExitUsage;
  return verdict.exitCode;
}

int RunDemo(const ModeContext& c) {
  std::vector<Job> jobs;
  jobs.push_back({"demo", "", std::string(qorahost::DemoScript())});
  return RunSessions(c, SessionKind::kDemo, std::move(jobs));
}

int RunShellMode(const ModeContext& c) {
  std::vector<Job> jobs;
  jobs.push_back({"shell", "", ""});
  return RunSessions(c, SessionKind::kShell, std::move(jobs));
}

void AddRunOptions(CLI::App& mode, ModeOptions& options) {
  mode.add_option("FILE", options.scriptPaths,
                  "the scripts; * and ? in them match file names ('-' reads standard input)")
      ->required();
}

// The file arguments with their patterns expanded; false when one matches
// nothing, which is reported here.
bool ExpandArguments(const ModeContext& c, const std::vector<std::string>& arguments, std::vector<std::string>* paths) {
  std::string error;
  if (qorahost::ExpandFilePatterns(arguments, paths, &error)) return true;
  c.errors.Error("qora-host: " + error, kExitUsage);
  return false;
}

// Every script is read and checked before anything is loaded.
int RunScripts(const ModeContext& c) {
  std::vector<std::string> paths;
  if (!ExpandArguments(c, c.mode.scriptPaths, &paths)) return kExitUsage;
  if (!c.global.timelinePath.empty() && paths.size() > 1)
    return c.UsageError("--timeline draws one session: give it one script, not " + std::to_string(paths.size()));
  if (std::count(paths.begin(), paths.end(), "-") > 1) return c.UsageError("run: standard input ('-') can be read once");
  std::vector<Job> jobs;
  for (const std::string& path : paths) {
    Job job{path == "-" ? "<stdin>" : ShownPath(c.global, path), "", ""};
    std::string message;
    if (!CheckScript(path, &job, &message)) {
      c.errors.Error(message, kExitUsage);
      return kExitUsage;
    }
    jobs.push_back(std::move(job));
  }
  return RunSessions(c, SessionKind::kScripts, std::move(jobs));
}

// ---------------------------------------------------------------------------
// explain: its options and its run. It needs no module.
void AddExplainOptions(CLI::App& mode, ModeOptions& options) {
  mode.add_option("LOG", options.explain.logs,
                  "host logs or folders of them, each read on its own; * and ? in them match file names "
                  "('-' reads standard input)")
      ->required();
  mode.add_option("--thread", options.explain.threadPattern,
                  "a regular expression with one group that finds the thread id in the host's prefix "
                  "(default: the common forms are tried)")
      ->type_name("PATTERN");
}

int RunExplain(const ModeContext& c) {
  const GlobalOptions& g = c.global;
  qorahost::ExplainOptions& options = c.mode.explain;
  std::vector<std::string> logs;
  if (!ExpandArguments(c, options.logs, &logs)) return kExitUsage;
  options.logs = std::move(logs);
  options.strict = g.strict;
  options.reportOnly = g.reportOnly;
  OutputFile timelineFile{g.timelinePath};
  OutputFile junitFile{g.junitPath};
  if (!timelineFile.Open(c.out) || !junitFile.Open(c.out)) return kExitUsage;
  qorahost::Timeline timeline;
  timeline.SetFromLog(true);
  std::vector<qorahost::ReportSuite> suites;
  const int status = qorahost::Explain(options, c.out, g.timelinePath.empty() ? nullptr : &timeline, &suites);
  if (c.out.writeError() != 0) return OutputFailed(c.out);
  if (status == kExitUsage) return status;
  if (!junitFile.path.empty() && !junitFile.Write(qorahost::JunitXml(suites), c.out)) return kExitUsage;
  if (!g.timelinePath.empty() &&
      !timelineFile.Write(timeline.Svg(options.logs.size() == 1 ? options.logs.front() : options.logs.front() + " ..."),
                          c.out)) {
    return kExitUsage;
  }
  return status;
}
// ---------------------------------------------------------------------------

struct Mode {
  const char* name;
  const char* description;
  void (*addOptions)(CLI::App& mode, ModeOptions& options);  // null: none of its own
  int (*run)(const ModeContext& context);
};

// The first is the default, run when no mode is named.
constexpr Mode kModes[] = {
    {"demo", "the built-in session (the default)", nullptr, RunDemo},
    {"run", "run scenario scripts, each in a fresh session with a freshly loaded module", AddRunOptions, RunScripts},
    {"explain", "read the module's trace lines in host logs back as a session", AddExplainOptions, RunExplain},
    {"shell", "the commands interactively (reads stdin plainly when it is not a terminal)", nullptr, RunShellMode},
};

// Returns --module and --trace-level, whose presence counts: "--module ''" is
// wrong, and the trace level's default depends on the mode.
std::pair<CLI::Option*, CLI::Option*> AddGlobalOptions(CLI::App& app, GlobalOptions& g) {
  const std::string stepHelp = "simulated milliseconds before each call into the module, 0.." +
                               std::to_string(qorahost::kMaxAdvanceMs) + " (default 100)";
  CLI::Option* module =
      app.add_option("--module", g.modulePath,
                     "the action module to load (default: the one beside qora-host, else the one its build made); "
                     "a name without a folder is looked for in the current folder")
          ->type_name("PATH");
  app.add_option("--auto-enum", g.autoEnum, "the host's auto-enumeration list, e.g. \"KORAX|QORA_DOMAIN_TYPE_FAN\"")
      ->type_name("LIST");
  app.add_option("--fail", g.failures, "answer a primitive with a status (names or numbers; repeatable)")
      ->allow_extra_args(false)  // one value per --fail, so that a mode may follow
      ->type_name("PRIMITIVE=STATUS");
  app.add_option("--host-fault", g.hostFaultTexts, qorahost::HostFaultHelp())
      ->allow_extra_args(false)
      ->type_name("FAULT");
  CLI::Option* traceLevel =
      app.add_option("--trace-level", g.traceLevelText,
                     "the trace level handed to ActionCreate, any signed 32-bit number (default 4; demo: 3)")
          ->type_name("N")
          ->check(CLI::Validator(
              [](const std::string& text) -> std::string {
                const std::optional<int64_t> level = qorahost::ParseInteger(text);
                if (level && *level >= INT32_MIN && *level <= INT32_MAX) return "";
                return std::string("expected ") + qorahost::kTraceLevelWhat + ", got '" + text + "'";
              },
              "N"));
  app.add_option("--color", g.color,
                 "colour the text output: auto (on a terminal, unless NO_COLOR is set or TERM=dumb), always, never")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  app.add_flag("--json", g.json, "one JSON object a line instead of text, errors included");
  app.add_flag("--quiet", g.quiet,
               "print only failed expectations, violations, log findings (explain), errors and the verdict");
  CLI::Option* strictFlag =
      app.add_flag("--strict", g.strict,
                   "a violation found by the contract audit fails the run (the default); explain: log findings too");
  app.add_flag("--report-only", g.reportOnly, "report the audit's violations without failing the run")
      ->excludes(strictFlag);
  app.add_option("--step", g.step, stepHelp)
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            const std::optional<int64_t> ms = qorahost::ParseInteger(text);
            if (ms && *ms >= 0 && *ms <= int64_t(qorahost::kMaxAdvanceMs)) return "";
            return "expected a time in ms (0.." + std::to_string(qorahost::kMaxAdvanceMs) + "), got '" + text + "'";
          },
          "MS"));
  app.add_flag("--stable-times", g.stableTimes,
               "print the simulated clock in the trace lines' milliseconds field, and absolute paths by their file "
               "name, so that runs compare byte for byte (the audit still checks the module's own field)");
  app.add_option("--timeline", g.timelinePath,
                 "write an SVG picture of the session over simulated time (explain: the log's time) to FILE "
                 "(ending in .svg; one session)")
      ->type_name("FILE.svg");
  app.add_option("--junit", g.junitPath,
                 "write a JUnit XML report to FILE: a testsuite per script (explain: per log), a testcase per "
                 "expectation and per call with a violation")
      ->type_name("FILE");
  return {module, traceLevel};
}

// An option of a mode given before the mode's name, which the command line
// parser only calls an argument nobody expected: where it belongs, or
// nullopt. Looked for only once the parse has failed.
std::optional<std::string> MisplacedModeOption(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    for (const Mode& mode : kModes) {
      if (argument == mode.name) return std::nullopt;  // what follows is the mode's
    }
    if (argument.substr(0, 2) != "--") continue;
    const std::string name(argument.substr(0, argument.find('=')));
    if (app.get_option_no_throw(name) != nullptr) continue;
    for (const Mode& mode : kModes) {
      if (app.get_subcommand(mode.name)->get_option_no_throw(name) != nullptr)
        return name + " is an option of " + mode.name + ": put it after '" + mode.name + "'";
    }
  }
  return std::nullopt;
}

int Main(int rawArgc, char** rawArgv) {
  qorahost::ProgramStart start(rawArgc, rawArgv);
  const int argc = start.argc();
  char** argv = start.argv();
  // --json, wherever it stands, makes even a wrong command line answer JSON.
  bool json = false;
  for (int i = 1; i < argc; ++i) json = json || std::string_view(argv[i]) == "--json";
  qorahost::Reporter errors(std::cout, std::cerr, json, false);
  errors.SetVersion(QORA_HOST_VERSION);
  errors.SetClosedCheck(NoteOutputFailure);
  GlobalOptions global;
  ModeOptions modeOptions;

  CLI::App app{"qora-host: run, script and inspect the kor_nvapi action module in a simulated QORA host", "qora-host"};
  app.fallthrough();
  // Options are --name on every system, so that "/path" is a path on Windows too.
  app.allow_windows_style_options(false);
  app.require_subcommand(0, 1);
  app.footer(std::string(kExamples) + "\n" + kExitStatuses);
  app.set_version_flag("--version", std::string("qora-host ") + QORA_HOST_VERSION);
  const auto [moduleOption, traceLevelOption] = AddGlobalOptions(app, global);

  std::string globals;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_name() == "--help") continue;
    globals += (globals.empty() ? "" : ", ") + option->get_name();
  }
  const std::string seeGlobals = "Global options (before or after the mode; qora-host --help describes them):\n  " +
                                 globals + "\n";
  for (const Mode& mode : kModes) {
    CLI::App* sub = app.add_subcommand(mode.name, mode.description);
    if (mode.addOptions != nullptr) mode.addOptions(*sub, modeOptions);
    sub->footer(seeGlobals);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // --help, --version
      errno = 0;
      const int status = app.exit(e);
      if (std::cout.flush()) return status;
      const int error = errno != 0 ? errno : EIO;
      return StandardOutputFailed(error, qorahost::OutputClosed(error));
    }
    if (const std::optional<std::string> misplaced = MisplacedModeOption(app, argc, argv)) {
      errors.Error("qora-host: " + *misplaced, kExitUsage);
      return kExitUsage;
    }
    return UsageError(errors, e.what());
  }
  if (moduleOption->count() > 0 && global.modulePath.empty())
    return UsageError(errors, "--module: expected a path, got ''");
  if (!global.timelinePath.empty() && !EndsWith(global.timelinePath, ".svg"))
    return UsageError(errors, "--timeline: expected a file name ending in .svg, got '" + global.timelinePath + "'");

  if (traceLevelOption->count() > 0) global.traceLevel = int32_t(*qorahost::ParseInteger(global.traceLevelText));
  for (const std::string& f : global.failures) {
    uint16_t primitive = 0;
    int32_t status = 0;
    std::string error;
    if (!qorahost::ParseFailure(f, &primitive, &status, &error)) return UsageError(errors, error);
    global.failureCodes.emplace_back(primitive, status);
  }
  for (const std::string& f : global.hostFaultTexts) {
    std::string error;
    const std::optional<qorahost::HostFault> fault = qorahost::ParseHostFault(f, &error);
    if (!fault) return UsageError(errors, error);
    global.hostFaults.push_back(*fault);
  }

  const qorahost::ColorMode color = global.color == "always"  ? qorahost::ColorMode::kAlways
                                    : global.color == "never" ? qorahost::ColorMode::kNever
                                                              : qorahost::ColorMode::kAuto;
  qorahost::Reporter out(std::cout, std::cerr, json, qorahost::UseColor(color, fileno(stdout)));
  out.SetVersion(QORA_HOST_VERSION);
  out.SetQuiet(global.quiet);
  out.SetClosedCheck(NoteOutputFailure);
  const ModeContext context{global, modeOptions, out, errors};
  for (const Mode& mode : kModes) {
    if (app.get_subcommand(mode.name)->parsed()) return mode.run(context);
  }
  return kModes[0].run(context);
}

}  // namespace

// The modes check their writes at their ends, and so does --help; a failed
// write they did not come to (an error line on the JSON stream, a module that
// cannot be loaded) is said here, so that no output that failed ends quietly.
int main(int argc, char** argv) {
  int status = kExitUsage;
  try {
    status = Main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("qora-host: out of memory\n", stderr);
    return kExitUsage;
  }
  if (outputFailureSaid || outputFailure == 0) return status;
  return StandardOutputFailed(outputFailure, outputFailureClosed);
}
