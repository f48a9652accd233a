// Log reader fuzzer: one input is one host log, as qora-host explain reads
// it. The log is scanned twice, whole and cut into chunks at places the
// input's first bytes choose, and both scans must find the same trace lines
// and problems in the same places: where a read() ends must not matter.
// Every problem's text must stay on one line with nothing left to escape
// (no control byte, no byte that is not UTF-8), whatever bytes the log
// holds. Then the whole explainer runs over the log, under the sanitizers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "explain.h"
#include "log_reader.h"
#include "output.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "log fuzzer: %s\n", what);
  std::abort();
}

// What a scan found, one text per line or problem.
std::vector<std::string> Scan(std::string_view log, std::string_view cuts) {
  std::vector<std::string> found;
  qorahost::LogScanner scanner(
      [&](const qorahost::LogTraceLine& l) {
        found.push_back(std::to_string(l.line) + " " + l.parts.function + " " + std::to_string(l.parts.milliseconds) +
                        " " + l.parts.message + " " + l.prefix);
      },
      [&](const qorahost::LogProblem& p) {
        Require(qorahost::Printable(p.what) == p.what && p.what.find('\n') == std::string::npos,
                "a problem's text holds a byte it must not echo");
        found.push_back(std::to_string(p.line) + " problem " + p.what);
      });
  scanner.BeginFile(0);
  size_t at = 0;
  for (size_t i = 0; at < log.size(); ++i) {
    const size_t step = cuts.empty() ? log.size() : 1 + static_cast<unsigned char>(cuts[i % cuts.size()]);
    scanner.Feed(log.substr(at, step));
    at += step;
  }
  scanner.EndFile();
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cutBytes = size > 0 ? std::min<size_t>(size - 1, static_cast<unsigned char>(input[0]) % 8) : 0;
  const std::string_view cuts = input.substr(size > 0 ? 1 : 0, cutBytes);
  const std::string_view log = input.substr(std::min(size, 1 + cutBytes));
  Require(Scan(log, {}) == Scan(log, cuts), "a chunked scan differs from the whole one");
  qorahost::ExplainText(log);
  return 0;
}
