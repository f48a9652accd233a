// Reading the module's trace lines:
//   "<module>:[<function>@<source>#<line>]<<milliseconds> ms>: <message>"
// The message keeps whatever newlines the line carries (the module ends every
// line with one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qora {

// The parts of a line, as owned text or as views into the line.
template <class Text>
struct TraceLineFields {
  Text module;
  Text function;
  Text source;
  int64_t line = 0;
  uint64_t milliseconds = 0;
  Text message;
  size_t prefixLength = 0;  // characters before the message
};

using TraceLineParts = TraceLineFields<std::string>;
// The parts of a line, or nothing when it does not have the line format.
std::optional<TraceLineParts> ParseTraceLine(std::string_view text);

// The same parts as views into `text`, for a reader that keeps nothing and
// must not allocate (the fuzz host checks every line this way).
using TraceLineView = TraceLineFields<std::string_view>;
std::optional<TraceLineView> ParseTraceLineView(std::string_view text);

// Whether a message (what follows a line's prefix) is the checked build's
// report on the host's side of the contract: it begins "Error: host:" or
// "Warning: host:". These lines tell what the host did, not what the module
// does, and only the checked build writes them.
bool IsHostFinding(std::string_view message);

}  // namespace qora
