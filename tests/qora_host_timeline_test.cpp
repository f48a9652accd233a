// The timeline's time axis: one label a tick, each at its own place, however
// short the span (a log's calls may all fall within a few milliseconds).
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>
#include <string>

#include "qora_vocabulary.h"
#include "timeline.h"

namespace {

TEST(QoraHostTimeline, TimeAxisTicksAreDistinctForShortSpans) {
  for (const uint64_t spanMs : {uint64_t(2), uint64_t(7), uint64_t(1800), uint64_t(250000)}) {
    qorahost::Timeline timeline;
    timeline.SetFromLog(true);
    timeline.Mark({0, qorahost::MarkKind::kCreate, "create", "QORA_OK", "log:1", "create"});
    timeline.Mark({spanMs, qorahost::MarkKind::kDestroy, "destroy", "QORA_OK", "log:2", "destroy"});
    const std::string svg = timeline.Svg("log");
    const std::regex tick("<text x=\"([0-9.]+)\" y=\"[0-9.]+\" class=\"tick\" text-anchor=\"middle\">([^<]*)</text>");
    std::set<std::string> places;
    std::set<std::string> labels;
    size_t ticks = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tick); it != std::sregex_iterator(); ++it) {
      places.insert((*it)[1]);
      labels.insert((*it)[2]);
      ++ticks;
    }
    EXPECT_GE(ticks, 2u) << spanMs << " ms";
    EXPECT_EQ(places.size(), ticks) << spanMs << " ms: two ticks at one place";
    EXPECT_EQ(labels.size(), ticks) << spanMs << " ms: two ticks with one label";
  }
}

}  // namespace
