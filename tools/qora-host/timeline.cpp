/*
 * Draws a recorded session as one standalone SVG picture: GPU curves, state bands, and a lane of
 * calls and failures over a shared time axis. Timeline::Svg first derives the horizontal scale
 * from the samples and marks, then appends elements to a Page in painting order, so later ones lie
 * on top. Panel maps values to heights, while Points and DrawBand thin long recordings to what the
 * picture can resolve. The legend's wrapping decides the height, so the SVG header is put together
 * last, around the finished body.
 */
#include "timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <span>
#include <string_view>

#include "junit.h"

namespace qorahost {
namespace {

// Page geometry, in SVG user units (pixels at 100 %). The plots widen, up
// to a limit, until the closest two calls are a label's width apart.
constexpr double kLeft = 110;  // lane names and y-axis labels
constexpr double kRight = 30;
constexpr double kMinPlotWidth = 1060;
constexpr double kMaxPlotWidth = 2400;
constexpr double kLabelRoom = 11;  // the least distance between two upright mark labels
constexpr double kMarkGap = 3;     // between the marks of calls that share a millisecond

// Long sessions: above kMostCallMarks calls the calls are drawn as their
// density per bucket of kBucketWidth, coloured by status; the first
// kMostFailureMarks failed expectations and violations keep their own marks
// and the rest join a density of their own. Curves keep at most the first,
// lowest, highest and last point of each column of kColumnWidth. So the
// picture stays a few hundred kilobytes, whatever the session.
constexpr size_t kMostCallMarks = 2000;
constexpr size_t kMostFailureMarks = 500;
constexpr double kBucketWidth = 2;
constexpr double kColumnWidth = 0.5;
constexpr size_t kMostTooltip = 600;  // characters of a mark's tooltip
constexpr size_t kMostStatusLegend = 12;

constexpr const char* kTemperatureColor = "#d62728";
constexpr const char* kUtilizationColor = "#1f77b4";
constexpr const char* kTgpAcColor = "#2ca02c";
constexpr const char* kTgpDcColor = "#9467bd";
constexpr const char* kEnergyColor = "#8c564b";
constexpr const char* kFailureColor = "#d62728";
constexpr const char* kOkColor = "#2ca02c";
// Statuses other than QORA_OK, in the order they first occur.
constexpr const char* kStatusColors[] = {"#d62728", "#ff7f0e", "#e377c2", "#bcbd22",
                                         "#17becf", "#7f7f7f", "#9467bd", "#8c564b"};

struct BandStyle {
  const char* name;
  const char* color;
};
// DrawBand indexes these rows by state number, so their order must match the numbers Svg's power
// source function returns: 0, 1 and 2 here, with 3 only in the log table.
constexpr BandStyle kSourceBands[] = {{"AC", "#9edae5"}, {"DC", "#ffbb78"}, {"none", "#e5e5e5"}};
// From a log the power source may also be unknown: it is not traced while bound.
constexpr BandStyle kLogSourceBands[] = {
    {"AC", "#9edae5"}, {"DC", "#ffbb78"}, {"none", "#e5e5e5"}, {"not traced", "#fff7c2"}};
// Indexed by the sample's bound flag, 0 or 1.
constexpr BandStyle kBoundBands[] = {{"not bound", "#eeeeee"}, {"bound", "#98df8a"}};

// One decimal keeps the file small and still holds the half-unit columns of the curves exactly
// enough to tell them apart.
std::string Num(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// A tick step of 1, 2 or 5 times a power of ten that cuts `range` into about
// `ticks` parts.
double NiceStep(double range, int ticks) {
  // Written as a negation so that NaN takes this way out too, along with zero and negative ranges,
  // for which the logarithm below has no use.
  if (!(range > 0)) return 1;
  // For a range of 100 and 4 ticks, raw is 25 and magnitude 10; 10 and 20 are too small, so the
  // step is 50 and the axis gets two parts. Rounding goes upwards, so there are never many more
  // parts than asked for.
  const double raw = range / ticks;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0})
    if (raw <= m * magnitude) return m * magnitude;
  // Reached when raw lies above five magnitudes: a range of 260 in 4 gives raw 65, hence a step of
  // 100.
  return 10 * magnitude;
}

std::string TickText(double value, double step) {
  // Just enough decimals to tell neighbouring ticks apart: step 0.5 needs one, 0.05 needs two. The
  // small subtraction keeps a step of 0.1 from gaining a digit when its logarithm is rounded
  // slightly upwards.
  const int decimals = step >= 1 ? 0 : int(std::ceil(-std::log10(step) - 1e-9));
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// The smallest multiple of a nice step at or above `value`, and the step.
double NiceCeiling(double value, double* step) {
  *step = NiceStep(value, 4);
  // For 120 the step is 50 and the top 150; for 100 it is exactly 100. Without the tolerance, a
  // quotient a hair above a whole number would add an empty step.
  const double top = std::ceil(value / *step - 1e-9) * *step;
  // A value of 0 gives a top of 0, so one step is returned instead: Panel::Y divides by the axis
  // maximum.
  return top > 0 ? top : *step;
}

// These marks go to the failures lane and are not counted as calls.
bool IsFailure(MarkKind kind) { return kind == MarkKind::kFailedExpectation || kind == MarkKind::kViolation; }

// Collects SVG elements as text and holds the time scale they share. The end time must be above
// zero because X divides by it; Svg sees to that. The numbers passed to the drawing methods are
// user units, not milliseconds, so callers convert with X first.
class Page {
 public:
  Page(double timeEndMs, double plotWidth) : timeEndMs_(timeEndMs), plotWidth_(plotWidth) {}

  double X(uint64_t timeMs) const { return kLeft + double(timeMs) / timeEndMs_ * plotWidth_; }
  double plotWidth() const { return plotWidth_; }
  double width() const { return kLeft + plotWidth_ + kRight; }

  // Appends the text unescaped: callers must escape whatever comes from a command or a status, and
  // must balance the groups they open.
  void Raw(const std::string& text) { out_ += text; }

  void Line(double x1, double y1, double x2, double y2, const char* stroke, double width = 1,
            const char* extra = "") {
    out_ += "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" + Num(y2) +
            "\" stroke=\"" + stroke + "\" stroke-width=\"" + Num(width) + "\"" + extra + "/>\n";
  }

  void Rect(double x, double y, double w, double h, const char* fill, const char* extra = "") {
    out_ += "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) + "\" height=\"" + Num(h) +
            "\" fill=\"" + fill + "\"" + extra + "/>\n";
  }

  // Escapes only the text itself; the class, anchor and extra attributes go in as given.
  void Text(double x, double y, std::string_view text, const char* cls, const char* anchor = "start",
            const std::string& extra = "") {
    out_ += "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" class=\"" + cls + "\" text-anchor=\"" + anchor +
            "\"" + extra + ">" + XmlEscape(text) + "</text>\n";
  }

  void Polyline(const std::vector<std::pair<double, double>>& points, const char* stroke, double width,
                const char* extra = "") {
    // One point makes no line, so a session with a single sample shows its frames without curves.
    if (points.size() < 2) return;
    out_ += "<polyline fill=\"none\" stroke=\"" + std::string(stroke) + "\" stroke-width=\"" + Num(width) + "\"" +
            extra + " points=\"";
    for (const auto& [x, y] : points) out_ += Num(x) + "," + Num(y) + " ";
    // The loop leaves a trailing space, which is turned into the quote that closes the points
    // attribute.
    out_.back() = '"';
    out_ += "/>\n";
  }

  // A mark's shape centred on (x, y).
  void Shape(MarkKind kind, double x, double y, const char* fill) {
    // Begins with the quote that ends an attribute value, so a case using it must stop inside its
    // last attribute. The cross of a failed expectation cannot use it: it has no area to fill and
    // carries its colour in the stroke.
    const std::string style = "\" fill=\"" + std::string(fill) + "\" stroke=\"#333\" stroke-width=\"0.7\"/>\n";
    const double r = 5;
    switch (kind) {
      case MarkKind::kGet:
        out_ += "<circle cx=\"" + Num(x) + "\" cy=\"" + Num(y) + "\" r=\"" + Num(r) + style;
        break;
      case MarkKind::kSet:
        out_ += "<rect x=\"" + Num(x - r) + "\" y=\"" + Num(y - r) + "\" width=\"" + Num(2 * r) + "\" height=\"" +
                Num(2 * r) + style;
        break;
      case MarkKind::kEvent:
        out_ += "<path d=\"M" + Num(x) + "," + Num(y - r - 1) + " L" + Num(x + r + 1) + "," + Num(y + r) + " L" +
                Num(x - r - 1) + "," + Num(y + r) + " Z" + style;
        break;
      // Create and destroy share the diamond, so the label and tooltip are what tell them apart.
      case MarkKind::kCreate:
      case MarkKind::kDestroy:
        out_ += "<path d=\"M" + Num(x) + "," + Num(y - r - 1) + " L" + Num(x + r + 1) + "," + Num(y) + " L" +
                Num(x) + "," + Num(y + r + 1) + " L" + Num(x - r - 1) + "," + Num(y) + " Z" + style;
        break;
      case MarkKind::kFailedExpectation:
        out_ += "<path d=\"M" + Num(x - r) + "," + Num(y - r) + " L" + Num(x + r) + "," + Num(y + r) + " M" +
                Num(x + r) + "," + Num(y - r) + " L" + Num(x - r) + "," + Num(y + r) + "\" stroke=\"" + fill +
                "\" stroke-width=\"2.5\" fill=\"none\"/>\n";
        break;
      case MarkKind::kViolation:
        out_ += "<path d=\"M" + Num(x - r - 1) + "," + Num(y - r) + " L" + Num(x + r + 1) + "," + Num(y - r) + " L" +
                Num(x) + "," + Num(y + r + 1) + " Z" + style;
        break;
    }
  }

  // Vertical grid lines at the time ticks, from `top` to `bottom`.
  void TimeGrid(double top, double bottom) {
    // A 60 s session asks for steps of 6 s, which rounds up to 10 s: lines stand at 0, 10 and so
    // on to 60. The time axis takes its ticks from the same step, so the two line up.
    const double step = TimeStepMs();
    // The tolerance keeps the line at the very end when the repeated additions land just above it.
    for (double t = 0; t <= timeEndMs_ + 1e-6; t += step)
      Line(X(uint64_t(std::llround(t))), top, X(uint64_t(std::llround(t))), bottom, "#e3e3e3");
  }

  // Times are whole milliseconds: a finer step would put ticks on one spot.
  double TimeStepMs() const { return std::max(1.0, NiceStep(timeEndMs_ / 1000, 10) * 1000); }
  double timeEndMs() const { return timeEndMs_; }
  const std::string& text() const { return out_; }

 private:
  double timeEndMs_;
  double plotWidth_;
  std::string out_;
};

// A plot of lines over time with its own value axis.
struct Panel {
  double top;
  double height;
  double max;   // the axis runs from 0 to max
  double step;  // between value ticks

  // SVG's y grows downwards, so 0 sits on the bottom edge and max on the top one. With top 80,
  // height 170 and max 100, a value of 50 lands at 80 + 170 - 85 = 165.
  double Y(double value) const { return top + height - value / max * height; }
};

// Paints an opaque background, so it has to come before the panel's curves or it would hide them.
void DrawPanelFrame(Page& page, const Panel& panel, const std::string& title,
                    const std::vector<std::pair<const char*, std::string>>& legend) {
  page.Rect(kLeft, panel.top, page.plotWidth(), panel.height, "#ffffff", " stroke=\"#bbbbbb\"");
  page.TimeGrid(panel.top, panel.top + panel.height);
  for (double v = 0; v <= panel.max + 1e-9; v += panel.step) {
    const double y = panel.Y(v);
    if (v > 0) page.Line(kLeft, y, kLeft + page.plotWidth(), y, "#e3e3e3");
    page.Line(kLeft - 4, y, kLeft, y, "#555555");
    page.Text(kLeft - 7, y + 4, TickText(v, panel.step), "tick", "end");
  }
  page.Text(kLeft, panel.top - 8, title, "panel");
  // The line legend, right-aligned on the title's row.
  double x = kLeft + page.plotWidth();
  // Walks the entries backwards from the right edge, so that they read left to right in the order
  // given.
  for (auto it = legend.rbegin(); it != legend.rend(); ++it) {
    // Nothing here can measure text, so the width is estimated per byte, plus room for the line
    // sample and the gaps.
    const double width = double(it->second.size()) * 6.2 + 34;
    x -= width;
    // The dashes depend on the entry's text containing "DC", to match the dashed DC curve;
    // rewording that entry would break the match.
    page.Line(x, panel.top - 12, x + 22, panel.top - 12, it->first, 2.5,
              std::string_view(it->second).find("DC") != std::string_view::npos ? " stroke-dasharray=\"6 3\"" : "");
    page.Text(x + 27, panel.top - 8, it->second, "legend");
  }
}

// The curve at the picture's resolution: of the points in one column, the
// first, the lowest, the highest and the last, in their order.
std::vector<std::pair<double, double>> Points(const Page& page, const Panel& panel,
                                              const std::vector<TimelineSample>& samples,
                                              const std::function<double(const TimelineSample&)>& value) {
  std::vector<std::pair<double, double>> points;
  size_t begin = 0;  // the first point of the current column
  const auto closeColumn = [&] {
    // Four points or fewer are already within the limit. This also makes the first call, with
    // nothing collected yet, do nothing.
    if (points.size() - begin <= 4) return;
    size_t low = begin;
    size_t high = begin;
    for (size_t i = begin; i < points.size(); ++i) {
      // low and high go by value, not by height in the picture: the lowest value has the greatest
      // y.
      if (points[i].second > points[low].second) low = i;  // SVG's y grows downwards
      if (points[i].second < points[high].second) high = i;
    }
    std::vector<size_t> keep = {begin, low, high, points.size() - 1};
    // Sorting the indices restores the order in time, and unique drops a point that fills two
    // roles, such as a first point that is also the lowest. Without the sort the curve would run
    // backwards inside the column.
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    std::vector<std::pair<double, double>> kept;
    for (const size_t i : keep) kept.push_back(points[i]);
    points.resize(begin);
    points.insert(points.end(), kept.begin(), kept.end());
  };
  // No real column is negative, since x starts at kLeft, so the first sample always opens one.
  double column = -1;
  for (const TimelineSample& s : samples) {
    const double x = page.X(s.timeMs);
    const double c = std::floor(x / kColumnWidth);
    // Expects samples in time order, since a column is closed for good once the next begins. At
    // the widest plot, about 4800 columns of four points hold a curve to some 19200 points.
    if (c != column) {
      closeColumn();
      begin = points.size();
      column = c;
    }
    points.emplace_back(x, panel.Y(value(s)));
  }
  // No later sample closes the last column, so it is thinned here.
  closeColumn();
  return points;
}

// A band of constant states: each sample's state holds until a later sample
// changes it.
void DrawBand(Page& page, const std::vector<TimelineSample>& samples, double top, double height,
              const std::string& name, const std::function<size_t(const TimelineSample&)>& state,
              const BandStyle* styles) {
  page.Text(kLeft - 7, top + height - 5, name, "lane", "end");
  // The lane keeps its name, but there is no first state to start a run from.
  if (samples.empty()) return;
  // The runs of one state, in picture units. More runs than columns are
  // drawn a column at a time, each column in the state that holds at its end.
  struct Run {
    double x1, x2;
    size_t state;
  };
  std::vector<Run> runs;
  size_t current = state(samples.front());
  uint64_t start = samples.front().timeMs;
  for (const TimelineSample& s : samples) {
    const size_t next = state(s);
    // Only a change ends a run. Samples AC at 0 and 100 ms and DC at 200 ms, in a picture ending
    // at 300 ms, give AC from 0 to 200 and DC from 200 to 300.
    if (next == current) continue;
    runs.push_back({page.X(start), page.X(s.timeMs), current});
    current = next;
    start = s.timeMs;
  }
  // The last state is drawn to the end of the picture, as a mark may be later than the last
  // sample.
  runs.push_back({page.X(start), page.X(uint64_t(page.timeEndMs())), current});
  // Beyond one run per unit of width the rectangles would be too thin to see and would only swell
  // the file.
  if (double(runs.size()) > page.plotWidth()) {
    std::vector<Run> columns;
    // Moves only forwards, as runs and columns are both in time order; the whole reduction is
    // therefore one pass over each.
    size_t at = 0;
    for (double x = kLeft; x < kLeft + page.plotWidth(); x += 1) {
      // The plot width need not be whole, so the last column may be narrower.
      const double end = std::min(x + 1, kLeft + page.plotWidth());
      while (at + 1 < runs.size() && runs[at].x2 < end) ++at;
      // Equal neighbours are joined, which keeps the output small and can leave a stretch wide
      // enough for its name.
      if (!columns.empty() && columns.back().state == runs[at].state) columns.back().x2 = end;
      else columns.push_back({x, end, runs[at].state});
    }
    runs = std::move(columns);
  }
  for (const Run& run : runs) {
    // SVG does not allow a negative width; a state that begins at the very end gets zero.
    page.Rect(run.x1, top, std::max(run.x2 - run.x1, 0.0), height, styles[run.state].color);
    const std::string_view label = styles[run.state].name;
    // The name is left out where its estimated width does not fit; the colour and the legend still
    // identify the state.
    if (run.x2 - run.x1 > double(label.size()) * 6.5 + 8)
      page.Text((run.x1 + run.x2) / 2, top + height - 5, label, "band", "middle");
  }
}

std::string TimeText(uint64_t timeMs) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f s", double(timeMs) / 1000);
  return buffer;
}

}  // namespace

// Works in passes over samples_ and marks_: scale, mark positions, status counts, then drawing
// from top to bottom. The counts must precede the drawing, because the subtitle, the mark colours
// and the density columns all use them.
std::string Timeline::Svg(const std::string& title) const {
  uint64_t end = 0;
  for (const TimelineSample& s : samples_) end = std::max(end, s.timeMs);
  for (const TimelineMark& m : marks_) end = std::max(end, m.timeMs);
  // An empty session, or one where everything happened at 0, gets a span of one second, so that X
  // has something to divide by.
  const double endMs = end > 0 ? double(end) : 1000.0;
  uint64_t closest = 0;  // the least time between two calls, 0 when none differ
  for (size_t i = 1; i < marks_.size(); ++i) {
    const uint64_t gap = marks_[i].timeMs - marks_[i - 1].timeMs;
    // Marks at the same time are ignored, since no width could separate them; the spreading below
    // takes care of calls like that.
    if (gap > 0 && (closest == 0 || gap < closest)) closest = gap;
  }
  // With a closest gap of 100 ms in a 10 s session this asks for 11 * 10000 / 100 = 1100 units,
  // which is within the limits. A gap of 10 ms would ask for 11000 and is held to 2400.
  const double wanted = closest > 0 ? kLabelRoom * endMs / double(closest) : 0;
  Page page(endMs, std::clamp(wanted, kMinPlotWidth, kMaxPlotWidth));

  // Where each call's mark stands: at its time, but calls that share a
  // millisecond (or nearly) are spread in their order, kMarkGap apart at
  // least (less where the plot has no room for them all), so that none
  // hides another.
  std::vector<size_t> order;
  for (size_t i = 0; i < marks_.size(); ++i)
    if (!IsFailure(marks_[i].kind)) order.push_back(i);
  // Ties keep the calls' order. (std::stable_sort would do, but libstdc++
  // 12's buffer for it is deprecated, and clang warns at every use.)
  std::sort(order.begin(), order.end(), [this](size_t a, size_t b) {
    return marks_[a].timeMs != marks_[b].timeMs ? marks_[a].timeMs < marks_[b].timeMs : a < b;
  });
  // 1000 calls in a plot of 1060 units get 1.06 units each instead of 3, so the whole row always
  // fits.
  const double gapX = order.empty() ? 0 : std::min(kMarkGap, page.plotWidth() / double(order.size()));
  // Indexed like marks_, not like order, so that drawing can look a position up from the mark
  // itself.
  std::vector<double> spread(marks_.size());
  for (size_t i = 0; i < marks_.size(); ++i) spread[i] = page.X(marks_[i].timeMs);
  // First pass, left to right: each call moves right until it clears the one before. With a gap of
  // 3, calls at 200, 200 and 201 end up at 200, 203 and 206.
  for (size_t k = 1; k < order.size(); ++k)
    spread[order[k]] = std::max(spread[order[k]], spread[order[k - 1]] + gapX);
  // Second pass, right to left: calls pushed past the right edge are brought back, each leaving
  // room for those after it. As the gap times the number of calls never exceeds the plot width,
  // this cannot push a mark left of the plot.
  for (size_t k = order.size(); k-- > 0;) {
    const double room = kLeft + page.plotWidth() - double(order.size() - 1 - k) * gapX;
    spread[order[k]] = std::min(spread[order[k]], room);
  }

  // Colours of the statuses, and what the subtitle counts.
  std::map<std::string, const char*> statusColor;
  std::vector<std::pair<std::string, size_t>> statusCounts;  // in order of first use
  std::map<std::string, size_t> statusOrder;                 // its index there
  size_t calls = 0;
  size_t failedExpectations = 0;
  size_t violations = 0;
  for (const TimelineMark& m : marks_) {
    if (m.kind == MarkKind::kFailedExpectation) ++failedExpectations;
    else if (m.kind == MarkKind::kViolation) ++violations;
    else {
      ++calls;
      if (!statusColor.count(m.status)) {
        // Counts the statuses coloured so far without QORA_OK, which has its own green and must
        // not use up a place in the palette. The ninth other status starts the palette again.
        const size_t others = statusColor.size() - statusColor.count("QORA_OK");
        statusColor[m.status] = m.status == "QORA_OK" ? kOkColor : kStatusColors[others % std::size(kStatusColors)];
        statusOrder[m.status] = statusCounts.size();
        statusCounts.emplace_back(m.status, 0);
      }
      ++statusCounts[statusOrder[m.status]].second;
    }
  }
  // The subtitle derives the QORA_OK count by subtracting this from the calls, so the two numbers
  // always add up.
  size_t notOk = 0;
  for (const auto& [name, count] : statusCounts)
    if (name != "QORA_OK") notOk += count;

  page.Text(kLeft, 26, "qora-host session: " + title, "title");
  const auto counted = [](size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  page.Text(kLeft, 46,
            counted(calls, "call", "calls") + " into the module (" + std::to_string(calls - notOk) + " QORA_OK, " +
                std::to_string(notOk) + " with another status), " +
                (fromLog_ ? std::string() : counted(failedExpectations, "failed expectation", "failed expectations") + ", ") +
                counted(violations, "violation", "violations") + ", over " + TimeText(uint64_t(page.timeEndMs())) +
                (fromLog_ ? " of log time (from its first line)" : " of simulated time"),
            "subtitle");

  // Temperature and utilisation share one axis: both stay within 0..100.
  double maxHeat = 100;
  // Starting from 1 gives the power axis a usable scale even when both limits are zero throughout.
  double maxPower = 1;
  double maxEnergy = 0;
  for (const TimelineSample& s : samples_) {
    maxHeat = std::max({maxHeat, s.temperatureC, double(s.utilization)});
    maxPower = std::max({maxPower, s.tgpMaxAc / 1000.0, s.tgpMaxDc / 1000.0});
    maxEnergy = std::max(maxEnergy, double(s.energyMicroJ) / 1e6);
  }
  const char* energyUnit = "J";
  double energyScale = 1;  // joules per axis unit
  // The larger unit is tested first, since its values pass the smaller test too. 25000 J is drawn
  // as 25 kJ.
  if (maxEnergy >= 1e7) energyUnit = "MJ", energyScale = 1e6;
  else if (maxEnergy >= 1e4) energyUnit = "kJ", energyScale = 1e3;

  // The maximum and step start at zero and are filled in by NiceCeiling on the next line, which
  // must happen before anything calls Y. The distance between one panel's bottom and the next
  // one's top holds the title row.
  Panel heat{80, 170, 0, 0};
  heat.max = NiceCeiling(maxHeat, &heat.step);
  Panel power{290, 110, 0, 0};
  // A tenth of headroom keeps the highest limit off the frame: 115 W becomes 126.5, for which the
  // step is 50 and the axis ends at 150.
  power.max = NiceCeiling(maxPower * 1.1, &power.step);
  Panel energy{440, 100, 0, 0};
  // An energy of zero still gets a small axis, running to 0.001.
  energy.max = NiceCeiling(std::max(maxEnergy / energyScale, 1e-3), &energy.step);

  if (fromLog_) {
    page.Text(kLeft, 90, "No GPU values: the picture is drawn from a host's log, which holds none.", "panel");
  } else {
  DrawPanelFrame(page, heat, "GPU temperature and utilisation (°C, %)",
                 {{kTemperatureColor, "temperature (°C)"}, {kUtilizationColor, "utilisation (%)"}});
  // Utilisation is drawn first, so the temperature curve stays visible where they cross.
  page.Polyline(Points(page, heat, samples_, [](const TimelineSample& s) { return double(s.utilization); }),
                kUtilizationColor, 2);
  page.Polyline(Points(page, heat, samples_, [](const TimelineSample& s) { return s.temperatureC; }),
                kTemperatureColor, 2.5);

  DrawPanelFrame(page, power, "GPU power limits: TGP maximum (W)",
                 {{kTgpAcColor, "AC limit (W)"}, {kTgpDcColor, "DC limit (W)"}});
  page.Polyline(Points(page, power, samples_, [](const TimelineSample& s) { return s.tgpMaxAc / 1000.0; }),
                kTgpAcColor, 2.5);
  page.Polyline(Points(page, power, samples_, [](const TimelineSample& s) { return s.tgpMaxDc / 1000.0; }),
                kTgpDcColor, 2.5, " stroke-dasharray=\"6 3\"");

  DrawPanelFrame(page, energy, std::string("GPU energy counter (") + energyUnit + ")",
                 {{kEnergyColor, std::string("energy (") + energyUnit + ")"}});
  page.Polyline(Points(page, energy, samples_,
                       [energyScale](const TimelineSample& s) { return double(s.energyMicroJ) / 1e6 / energyScale; }),
                kEnergyColor, 2.5);
  }

  // From a log the GPU panels are left out, and what follows moves up.
  const double up = fromLog_ ? 440 : 0;
  // For a log, the 440 units taken off put this band at 134, just under the note that replaces the
  // panels.
  const double kSourceTop = 574 - up;
  const double kBoundTop = 596 - up;
  constexpr double kBandHeight = 18;
  DrawBand(page, samples_, kSourceTop, kBandHeight, "power source",
           [this](const TimelineSample& s) -> size_t {
             // State 3 is returned only for a log, because kSourceBands has three rows and a
             // fourth index would read past its end. A source that is neither 0 nor 1 otherwise
             // counts as none.
             return s.powerSource == 0 ? 0 : s.powerSource == 1 ? 1 : fromLog_ && s.powerSource == kPowerSourceNotTraced ? 3 : 2;
           },
           fromLog_ ? kLogSourceBands : kSourceBands);
  DrawBand(page, samples_, kBoundTop, kBandHeight, "GPU participant",
           [](const TimelineSample& s) -> size_t { return s.bound ? 1 : 0; }, kBoundBands);
  page.Text(kLeft, kSourceTop - 6, "The module's state: its cached power source and whether it has bound the GPU",
            "panel");

  // Calls into the module: labels stand upright above their marks where
  // there is room; the tooltip carries every detail.
  const double kCallsTop = 626 - up;
  const double kCallsY = 726 - up;
  const double kFailuresTop = 740 - up;
  const double kFailuresY = 754 - up;
  const double kAxisY = 768 - up;
  page.Rect(kLeft, kCallsTop, page.plotWidth(), kAxisY - kCallsTop, "#fbfbfb", " stroke=\"#bbbbbb\"");
  page.TimeGrid(kCallsTop, kAxisY);
  page.Line(kLeft, kFailuresTop, kLeft + page.plotWidth(), kFailuresTop, "#dddddd");
  page.Text(kLeft - 7, kCallsY + 4, "calls", "lane", "end");
  page.Text(kLeft - 7, kFailuresY + 4, "failures", "lane", "end");

  // Calls and failures one by one, or, in a long session, calls as their
  // density and failures past the first kMostFailureMarks as theirs.
  const bool dense = calls > kMostCallMarks;
  // Points into marks_, which this const method leaves alone; the difference from marks_.data()
  // later gives back the index into spread.
  std::vector<const TimelineMark*> shown;
  size_t failuresShown = 0;
  for (const TimelineMark& m : marks_) {
    const bool failure = m.kind == MarkKind::kFailedExpectation || m.kind == MarkKind::kViolation;
    // The counter goes up for failures that are not shown as well, so after the loop it holds
    // their total. With 520 failures, 500 are shown and the counter reads 520, which is what
    // switches the failure density on.
    if (failure ? failuresShown++ < kMostFailureMarks : !dense) shown.push_back(&m);
  }

  // Where the run failed: a line through every plot.
  for (const TimelineMark* m : shown) {
    if (m->kind != MarkKind::kFailedExpectation && m->kind != MarkKind::kViolation) continue;
    // Drawn ahead of the marks and density columns, so these stay readable on top. From a log the
    // line starts at the bands, as there are no panels above them.
    page.Line(page.X(m->timeMs), fromLog_ ? kSourceTop : heat.top, page.X(m->timeMs), kAxisY, kFailureColor, 1,
              " stroke-dasharray=\"3 3\" opacity=\"0.6\"");
  }

  if (dense || failuresShown > kMostFailureMarks) {
    // A plot of 1060 units has 530 buckets, so in a 60 s session each stands for about 113 ms.
    const size_t buckets = std::max<size_t>(1, size_t(page.plotWidth() / kBucketWidth));
    const double bucketMs = page.timeEndMs() / double(buckets);
    std::map<std::string, size_t> statusIndex;
    // Numbers the statuses by first use, while the map itself iterates by name, which is the order
    // the tooltips list them in.
    for (const auto& [name, count] : statusCounts) statusIndex.emplace(name, statusIndex.size());
    std::vector<std::vector<size_t>> callCounts(dense ? buckets : 0, std::vector<size_t>(statusCounts.size(), 0));
    // Sized even when calls are drawn singly, so that taking the maximum below has an element to
    // read.
    std::vector<size_t> callTotals(buckets, 0);
    std::vector<size_t> failureCounts(buckets, 0);
    size_t failuresSeen = 0;
    for (const TimelineMark& m : marks_) {
      // A mark at the end time would fall one past the last bucket, so it is counted in the last.
      const size_t b = std::min(buckets - 1, size_t(double(m.timeMs) / bucketMs));
      if (m.kind == MarkKind::kFailedExpectation || m.kind == MarkKind::kViolation) {
        // Skips the first failures in the same order in which they were chosen for marks of their
        // own, so none is drawn twice.
        if (failuresSeen++ >= kMostFailureMarks) ++failureCounts[b];
      } else if (dense) {
        ++callCounts[b][statusIndex[m.status]];
        ++callTotals[b];
      }
    }
    const auto bucketText = [&](size_t b, size_t n, const char* what) {
      return std::to_string(n) + " " + what + " from " + std::to_string(uint64_t(double(b) * bucketMs)) + " to " +
             std::to_string(uint64_t(double(b + 1) * bucketMs)) + " ms";
    };
    // Opens a group and its tooltip but does not close it: the caller adds the rectangles and then
    // the closing tag.
    const auto group = [&](const char* cls, size_t b, size_t n, const std::string& tooltip) {
      page.Raw(std::string("<g class=\"density ") + cls + "\" data-count=\"" + std::to_string(n) +
               "\" data-from-ms=\"" + std::to_string(uint64_t(double(b) * bucketMs)) + "\" data-to-ms=\"" +
               std::to_string(uint64_t(double(b + 1) * bucketMs)) + "\">\n<title>" + XmlEscape(tooltip) +
               "</title>\n");
    };
    const double callsHeight = kCallsY + 8 - (kCallsTop + 6);
    // At least 1, because the heights are divided by it and there may be no calls counted here.
    const size_t mostCalls = std::max<size_t>(1, *std::max_element(callTotals.begin(), callTotals.end()));
    for (size_t b = 0; dense && b < buckets; ++b) {
      if (callTotals[b] == 0) continue;
      std::string tip = bucketText(b, callTotals[b], "calls") + ":";
      for (const auto& [name, index] : statusIndex)
        if (callCounts[b][index] > 0) tip += " " + name + " " + std::to_string(callCounts[b][index]);
      group("calls", b, callTotals[b], tip);
      double bottom = kCallsY + 8;
      // Stacks the statuses from the bottom in order of first use, so a colour keeps its relative
      // place from column to column. The busiest bucket fills the 102 units; if it has 40 calls, 8
      // calls of one status elsewhere are 20.4 high.
      for (const auto& [name, count] : statusCounts) {
        const size_t n = callCounts[b][statusIndex[name]];
        if (n == 0) continue;
        const double h = callsHeight * double(n) / double(mostCalls);
        page.Rect(kLeft + double(b) * kBucketWidth, bottom - h, kBucketWidth, h, statusColor[name]);
        bottom -= h;
      }
      page.Raw("</g>\n");
    }
    const double failuresHeight = kAxisY - 2 - (kFailuresTop + 2);
    // Failures are scaled to their own maximum, so their heights cannot be compared with those of
    // the calls.
    const size_t mostFailures = std::max<size_t>(1, *std::max_element(failureCounts.begin(), failureCounts.end()));
    for (size_t b = 0; b < buckets; ++b) {
      if (failureCounts[b] == 0) continue;
      group("failures", b, failureCounts[b], bucketText(b, failureCounts[b], "more failures and violations"));
      const double h = failuresHeight * double(failureCounts[b]) / double(mostFailures);
      page.Rect(kLeft + double(b) * kBucketWidth, kAxisY - 2 - h, kBucketWidth, h, kFailureColor, " opacity=\"0.6\"");
      page.Raw("</g>\n");
    }
  }

  // Far left of the plot, so the first call always gets its label.
  double lastLabelX = -1e9;
  for (const TimelineMark* m : shown) {
    const bool failure = m->kind == MarkKind::kFailedExpectation || m->kind == MarkKind::kViolation;
    const double x = failure ? page.X(m->timeMs) : spread[size_t(m - marks_.data())];
    const double y = failure ? kFailuresY : kCallsY;
    const std::string detail =
        m->detail.size() > kMostTooltip ? m->detail.substr(0, kMostTooltip) + "..." : m->detail;
    page.Raw(std::string("<g class=\"mark ") + (failure ? "failure" : "call") + "\" data-where=\"" +
             XmlEscape(m->where) + "\" data-status=\"" + XmlEscape(m->status) + "\" data-time-ms=\"" +
             std::to_string(m->timeMs) + "\">\n<title>" + XmlEscape(detail) + "</title>\n");
    // Only the chosen side of the condition is evaluated, so a failure's status is never looked up
    // and cannot add an empty entry to the map.
    page.Shape(m->kind, x, y, failure ? kFailureColor : statusColor[m->status]);
    // A label is drawn only when it clears the last one drawn, not the last mark. Calls 3 units
    // apart from 200 on are labelled at 200 and 212; those between keep their tooltips.
    if (!failure && x - lastLabelX >= kLabelRoom) {
      // The rotation centre must equal the position given to Text, or the label would swing away
      // from its mark.
      const std::string at = Num(x + 3.5) + " " + Num(y - 10);
      page.Text(x + 3.5, y - 10, m->label, "marklabel", "start", " transform=\"rotate(-90 " + at + ")\"");
      lastLabelX = x;
    }
    page.Raw("</g>\n");
  }

  // The time axis.
  page.Line(kLeft, kAxisY, kLeft + page.plotWidth(), kAxisY, "#555555");
  const double stepMs = page.TimeStepMs();
  for (double t = 0; t <= page.timeEndMs() + 1e-6; t += stepMs) {
    const double x = page.X(uint64_t(std::llround(t)));
    page.Line(x, kAxisY, x, kAxisY + 5, "#555555");
    // The axis is labelled in seconds, so the step is converted along with the value: 500 ms ticks
    // get one decimal.
    page.Text(x, kAxisY + 18, TickText(t / 1000, stepMs / 1000), "tick", "middle");
  }
  page.Text(kLeft + page.plotWidth() / 2, kAxisY + 36, fromLog_ ? "log time (s)" : "simulated time (s)", "axis", "middle");

  // The legend of marks, statuses and bands.
  double y = kAxisY + 66;
  double x = kLeft;
  const auto item = [&](const std::function<void(double, double)>& swatch, const std::string& text) {
    const double width = double(text.size()) * 6.4 + 34;
    // An item that would cross the right margin starts a new line, indented to stand under the
    // row's first item.
    if (x + width > page.width() - kRight) {
      x = kLeft + 110;
      y += 20;
    }
    swatch(x + 8, y - 4);
    page.Text(x + 20, y, text, "legend");
    x += width;
  };
  const auto row = [&](const char* name) {
    // False only for the first row, which therefore begins at the starting height instead of a
    // line lower.
    if (x > kLeft) y += 22;
    x = kLeft;
    page.Text(x, y, name, "legendhead");
    x = kLeft + 110;
  };
  row("marks");
  const std::pair<MarkKind, const char*> shapes[] = {{MarkKind::kGet, "GET"},
                                                     {MarkKind::kSet, "SET"},
                                                     {MarkKind::kEvent, "event"},
                                                     {MarkKind::kCreate, "create / destroy"},
                                                     {MarkKind::kFailedExpectation, "failed expectation"},
                                                     {MarkKind::kViolation, "violation"}};
  for (const auto& [kind, text] : shapes) {
    const bool failure = kind == MarkKind::kFailedExpectation || kind == MarkKind::kViolation;
    item([&, k = kind](double sx, double sy) { page.Shape(k, sx, sy, failure ? kFailureColor : "#ffffff"); }, text);
  }
  row("status");
  for (size_t i = 0; i < statusCounts.size() && i < kMostStatusLegend; ++i) {
    const auto& [name, count] = statusCounts[i];
    const char* color = statusColor[name];
    item([&page, color](double sx, double sy) { page.Shape(MarkKind::kGet, sx, sy, color); },
         name + " (" + std::to_string(count) + ")");
  }
  // Takes the place of the statuses past the limit, with an empty swatch: 15 statuses end in "3
  // more statuses".
  if (statusCounts.size() > kMostStatusLegend)
    item([](double, double) {}, std::to_string(statusCounts.size() - kMostStatusLegend) + " more statuses");
  if (statusCounts.empty()) page.Text(x, y, "no calls into the module", "legend");
  row("bands");
  // The two tables differ in length and so in type; spans give both sides of the choice a common
  // one.
  for (const BandStyle& band : fromLog_ ? std::span<const BandStyle>(kLogSourceBands) : std::span<const BandStyle>(kSourceBands))
    item([&page, band](double sx, double sy) { page.Rect(sx - 7, sy - 6, 14, 12, band.color); },
         std::string("power source ") + band.name);
  for (const BandStyle& band : kBoundBands)
    item([&page, band](double sx, double sy) { page.Rect(sx - 7, sy - 6, 14, 12, band.color); },
         std::string("GPU participant ") + band.name);
  const double height = y + 20;

  // Needs the final height, so the header is written here and the collected body is added after
  // it. The background rectangle goes in before the body so that it lies beneath everything.
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    Num(page.width()) + "\" height=\"" + Num(height) + "\" viewBox=\"0 0 " + Num(page.width()) + " " +
                    Num(height) + "\">\n<title>" + XmlEscape("qora-host session: " + title) + "</title>\n" +
                    "<style>\n"
                    "text { font-family: DejaVu Sans, Verdana, sans-serif; fill: #222; }\n"
                    ".title { font-size: 17px; font-weight: bold; }\n"
                    ".subtitle { font-size: 12px; fill: #444; }\n"
                    ".panel { font-size: 12px; font-weight: bold; }\n"
                    ".tick, .legend, .band { font-size: 11px; }\n"
                    ".lane, .legendhead { font-size: 11px; font-weight: bold; }\n"
                    ".axis { font-size: 12px; }\n"
                    ".marklabel { font-size: 9px; fill: #333; }\n"
                    "</style>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  svg += page.text();
  svg += "</svg>\n";
  return svg;
}

}  // namespace qorahost
