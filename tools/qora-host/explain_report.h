// Reporting what explain found in a log: each call as it completes (text,
// JSON, a timeline mark), each violation and log finding, the log's summary
// and verdict with its sessions, and across several logs a table and one
// verdict; the JUnit suites of the same.
//
// Not thread-safe; one report per log, written from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "explain_calls.h"
#include "explain_check.h"
#include "junit.h"
#include "output.h"
#include "timeline.h"

namespace qorahost::explain {

// What the run was asked to fail on.
struct Strictness {
  bool strict = false;      // log findings fail it too
  bool reportOnly = false;  // nothing fails it
};

// One log's counts, for the table across logs and the JUnit report.
struct LogTotals {
  std::string name;
  size_t calls = 0;
  size_t sessions = 0;
  size_t violations = 0;
  size_t logFindings = 0;
  size_t hostFindings = 0;
  std::map<std::string, size_t> findingsByKind;
  std::map<std::string, size_t> byStatus;
  int exitCode = 0;
  ReportSuite suite;
};

// One session of a log, as far as it has been read.
struct SessionCounts {
  size_t number = 1;
  size_t calls = 0;
  size_t violations = 0;
  size_t logFindings = 0;
  size_t hostFindings = 0;
  std::string where;  // its first call
  std::string details;  // its first violations, for the JUnit report
  size_t listed = 0;
};

// Where a log's verdict goes: it is the run's (its last line), or the
// log's own line among several.
enum class VerdictOf : uint8_t { kRun, kLog };

class LogReport {
 public:
  // `out` null: nothing is printed (the fuzzer), only counted.
  LogReport(Reporter* out, Timeline* timeline, std::string name, Strictness strictness)
      : out_(out), timeline_(timeline), name_(std::move(name)), strictness_(strictness) {}

  void Line(const LogTraceLine& line);
  void OnCall(Call& call, const ContractChecker& checker, const std::string& where);
  void OnFinding(Finding finding, uint64_t ms);
  // A line of the checked build on the host's side of the contract (its
  // message starts "Error: host:" or "Warning: host:"), at `where` in the log.
  // Host findings fail the run unless report only: the host broke the
  // contract.
  void OnHostFinding(const LogTraceLine& line, const std::string& where);
  // Calls interleave with no thread id: a violation that rests on how the
  // lines were grouped is a log finding from here on.
  void SetInterleaved(bool interleaved) { interleaved_ = interleaved; }
  // The log held no byte at all.
  void SetEmpty() { empty_ = true; }
  // The log's summary and its verdict. Returns its totals and exit status.
  LogTotals Summary(const std::string& encoding, const std::string& threadText, VerdictOf verdictOf);

  size_t calls() const { return calls_; }
  size_t violations() const { return violations_; }

 private:
  uint64_t Rebased(uint64_t ms) const { return ms >= originMs_ ? ms - originMs_ : 0; }
  void Sample(uint64_t ms, const ContractChecker& checker);
  // The session's JUnit case, and its line where the log has several.
  void EndSession();

  Reporter* out_;
  Timeline* timeline_;
  std::string name_;
  Strictness strictness_;
  bool interleaved_ = false;
  bool empty_ = false;
  size_t calls_ = 0;
  size_t violations_ = 0;
  size_t logFindings_ = 0;
  size_t hostFindings_ = 0;
  std::string hostFindingDetails_;  // the first ones, for the JUnit report
  size_t moduleLines_ = 0;
  size_t failures_ = 0;
  size_t bindings_ = 0;
  bool haveTime_ = false;
  uint64_t originMs_ = 0;
  uint64_t firstMs_ = 0;
  uint64_t lastMs_ = 0;
  int32_t maxLevelSeen_ = 0;
  std::set<int32_t> levelsSeen_;
  std::map<std::string, size_t> byKind_;
  std::map<std::string, size_t> byStatus_;
  std::map<std::string, size_t> findingsByKind_;
  SessionCounts session_;  // the current one; each is reported when it ends
  size_t sessions_ = 1;
  size_t sessionsFailed_ = 0;
  std::vector<ReportCase> sessionCases_;
  std::vector<std::string> levelChanges_;
  size_t moreLevelChanges_ = 0;
  std::map<std::string, std::string> findingDetails_;  // the first of each kind, for the JUnit report
};

// The table across logs and the run's verdict. Returns the exit status.
int ReportAcrossLogs(Reporter& out, const std::vector<LogTotals>& logs, Strictness strictness);

}  // namespace qorahost::explain
