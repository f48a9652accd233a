// qora-host explain: host logs read back as sessions of the module.
//
// Each log (a rotation set as one) is read on its own (explain_read.h:
// decompressed, decoded, from its end where it was written newest first),
// its trace lines rebuilt into
// the calls and sessions that wrote them (explain_calls.h), each call checked
// against the host core's contract (explain_check.h) and reported as soon as
// it is complete (explain_report.h), so that memory stays flat however long
// the log is (but for the timeline, which keeps one mark per call). Where the
// user names no thread pattern, the common forms of a thread id in the
// host's prefix are tried on the log's first lines, and the one under which
// the calls rebuild cleanly is taken.
//
// A violation is what the module's lines prove it did wrong; a log finding
// describes the log (a cut end, a duplicated line, another component's
// line, bytes that are not text, a session with no ActionDestroy) and fails
// the run only under --strict.
//
// Not thread-safe; one call reads its logs in turn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "junit.h"
#include "output.h"
#include "timeline.h"

namespace qorahost {

struct ExplainOptions {
  std::vector<std::string> logs;  // files, folders (the files under them) or "-" (standard input)
  std::string threadPattern;      // a regular expression with one group, applied to the host's prefix
  bool strict = false;            // log findings fail the run too
  bool reportOnly = false;        // nothing fails the run
};

// Reads, explains and reports each log, then (for several) the table across
// them, and ends with the verdict (verdict.h). Returns the exit status: 0
// clean, 1 violations (or, strict, log findings; never when report only),
// 2 a log that cannot be read or a wrong pattern (one error line), 4 no
// call of the module in any log (nothing checked). Reading
// stops at the first failed write of `out`. `suites` gets a JUnit suite per log.
int Explain(const ExplainOptions& options, Reporter& out, Timeline* timeline, std::vector<ReportSuite>* suites);

// One log held in memory, read as a file is (for the fuzzer); nothing is printed.
struct ExplainCounts {
  size_t calls = 0;
  size_t violations = 0;
  size_t logFindings = 0;
};
ExplainCounts ExplainText(std::string_view log);

}  // namespace qorahost
