// A picture of one session over simulated time: the session records samples
// of the simulated GPU and the module's state as the clock moves, and a mark
// for every call into the module, failed expectation and violation; Svg()
// draws them as one self-contained SVG document (lines for the GPU's values,
// bands for the cached power source and the binding, marks coloured by
// status with the details in a tooltip).
//
// Not thread-safe; the session records from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qorahost {

struct TimelineSample {
  uint64_t timeMs = 0;
  double temperatureC = 0;
  uint32_t utilization = 0;  // %
  uint32_t tgpMaxAc = 0;     // mW
  uint32_t tgpMaxDc = 0;     // mW
  uint64_t energyMicroJ = 0;
  int32_t powerSource = -1;  // as the module caches it: 0 AC, 1 DC, kPowerSourceNotTraced, else none
  bool bound = false;        // the module has bound the GPU participant
};

// A log does not show the power source while the GPU participant is bound.
inline constexpr int32_t kPowerSourceNotTraced = -2;

enum class MarkKind : uint8_t { kCreate, kDestroy, kGet, kSet, kEvent, kFailedExpectation, kViolation };

struct TimelineMark {
  uint64_t timeMs = 0;
  MarkKind kind = MarkKind::kGet;
  std::string label;   // shown beside the mark when there is room: "NTMP", "power dc"
  std::string status;  // calls: the status name ("QORA_OK"); empty for the others
  std::string where;   // "demo:12"
  std::string detail;  // the tooltip, one line or several
};

class Timeline {
 public:
  // Samples come in time order; several may share a time (before and after
  // a command), and the last of them holds from then on.
  void Sample(const TimelineSample& sample) { samples_.push_back(sample); }
  void Mark(TimelineMark mark) { marks_.push_back(std::move(mark)); }
  // Drawn from a log: no GPU curves, time from the log's first line.
  void SetFromLog(bool fromLog) { fromLog_ = fromLog; }

  const std::vector<TimelineSample>& samples() const { return samples_; }
  const std::vector<TimelineMark>& marks() const { return marks_; }

  // The whole document; `title` names the session ("scenarios/get_codes.qs").
  std::string Svg(const std::string& title) const;

 private:
  std::vector<TimelineSample> samples_;
  std::vector<TimelineMark> marks_;
  bool fromLog_ = false;
};

}  // namespace qorahost
