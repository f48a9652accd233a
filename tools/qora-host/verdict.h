// The verdict of a run: whether it passed, its exit status and the one line
// that says so ("PASS: 4 expectations met, 0 violations"), from the counts
// of every session of the run, or of the calls read back from a log
// ("PASS: 12 calls explained, 0 violations"). The exit statuses are
// qora-host's.
//
// Judge is a pure function over plain values, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qorahost {

inline constexpr int kExitPassed = 0;
inline constexpr int kExitFailed = 1;  // an expectation failed, the GPU lacked a primitive, or a violation (unless report only)
inline constexpr int kExitUsage = 2;   // a wrong command line, script or input line; a file not read or written
inline constexpr int kExitModule = 3;  // the module cannot be loaded or refused the host's record
inline constexpr int kExitNothingChecked = 4;  // nothing was checked: a log in which no call of the module was found, a shell whose input ended before any command

struct RunCounts {
  size_t sessions = 1;  // scripts run, each a session; named in the line when more than one
  size_t met = 0;       // expectations
  size_t failed = 0;
  size_t violations = 0;
  bool reportOnly = false;  // violations do not fail the run
  // Why the run stopped before its end with exit status 2 ("<stdin>:2 is
  // a wrong line"), or empty.
  std::string stopped;
  // Why nothing was checked ("no line of the module in the log"), or empty: the run then neither passes nor fails.
  std::string nothingChecked;
  size_t unserved = 0;  // primitives the simulated GPU lacked: these fail any run
  // explain: the calls read back from a log, named in place of the
  // expectations.
  std::optional<size_t> explained = std::nullopt;
  // explain: what the log, not the module, has wrong; these fail the run
  // only when strict.
  size_t logFindings = 0;
  bool strict = false;
  // The checked build's reports on the host, those nothing expected, and
  // those expected that did not come: the last two fail any run.
  size_t hostFindings = 0;
  size_t unexpectedHostFindings = 0;
  size_t missingHostFindings = 0;
};

struct Verdict {
  bool ok = true;
  int exitCode = kExitPassed;
  std::string text;  // "PASS: ..." or "FAIL: ..."
};

Verdict Judge(const RunCounts& counts);

class Reporter;

// Judges and prints the verdict, the last entry of a run: the line, or the
// JSON object of kind "verdict" with the counts, `ok` and `exitCode`.
Verdict ReportVerdict(Reporter& out, const RunCounts& counts);

}  // namespace qorahost
