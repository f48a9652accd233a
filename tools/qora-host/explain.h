// qora-host explain: a host's log read back as a session of the module.
//
// The log's trace lines (log_reader.h) are grouped into the calls into the
// module that wrote them, in order, and each call is checked against the
// host's description of the contract (qora/contract.h) as far as the trace
// level lets its lines show it: the lines a call writes for its status and
// their order, the names of statuses, events and primitives, the primitive a
// GET or SET code executes between two power-source events, and time that
// never runs backwards within a thread. The source line numbers of the trace
// lines change with every build and are not looked at.
//
// Each call is printed as soon as it is complete, its findings after it, so
// that memory stays flat however long the log is (but for the timeline,
// which keeps one mark per call).
//
// Not thread-safe; one explainer reads one stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "output.h"
#include "timeline.h"

namespace qorahost {

struct ExplainOptions {
  std::vector<std::string> logs;  // read in this order as one stream; "-" is standard input
  std::string threadPattern;      // a regular expression with one group, applied to the host's prefix
  bool reportOnly = false;        // findings do not fail the run
};

// Reads, explains and reports, and ends with the verdict (verdict.h).
// Returns the exit status: 0 clean, 1 findings (unless report only), 2 a log
// that cannot be read or a wrong pattern (one error line). Reading stops at
// the first failed write of `out`.
int Explain(const ExplainOptions& options, Reporter& out, Timeline* timeline);

// The same over a log held in memory (for the fuzzer); findings go nowhere.
// Returns the number of calls found.
size_t ExplainText(std::string_view log);

}  // namespace qorahost
