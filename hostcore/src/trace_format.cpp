#include "qora/trace_format.h"

namespace qora {
namespace {

// Takes the text up to `stop` (not included) and the stop itself.
bool TakeUntil(std::string_view& rest, char stop, std::string_view* taken) {
  const size_t at = rest.find(stop);
  if (at == std::string_view::npos) return false;
  *taken = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  return true;
}

bool TakeLiteral(std::string_view& rest, std::string_view literal) {
  // substr shortens to what is left, so a text shorter than `literal` simply compares unequal.
  if (rest.substr(0, literal.size()) != literal) return false;
  rest.remove_prefix(literal.size());
  return true;
}

bool TakeDecimal(std::string_view& rest, bool allowSign, uint64_t* value, bool* negative) {
  *negative = allowSign && !rest.empty() && rest.front() == '-';
  if (*negative) rest.remove_prefix(1);
  size_t digits = 0;
  uint64_t result = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    result = result * 10 + uint64_t(rest[digits] - '0');
    ++digits;
  }
  // 20 digits is the length of the largest uint64_t value.
  if (digits == 0 || digits > 20) return false;
  rest.remove_prefix(digits);
  *value = result;
  return true;
}

}  // namespace

// "m:[f@s#-5]<12 ms>: hi" gives module "m", function "f", source "s", line -5, 12 milliseconds,
// prefixLength 19 and message "hi". The message is whatever remains, so it may be empty or contain
// the separators itself.
std::optional<TraceLineView> ParseTraceLineView(std::string_view text) {
  TraceLineView parts;
  std::string_view rest = text;
  uint64_t number = 0;
  bool negative = false;
  if (!TakeUntil(rest, ':', &parts.module) || !TakeLiteral(rest, "[") ||
      !TakeUntil(rest, '@', &parts.function) || !TakeUntil(rest, '#', &parts.source) ||
      !TakeDecimal(rest, true, &number, &negative))
    return std::nullopt;
  parts.line = negative ? -int64_t(number) : int64_t(number);
  if (!TakeLiteral(rest, "]<") || !TakeDecimal(rest, false, &parts.milliseconds, &negative) ||
      !TakeLiteral(rest, " ms>: "))
    return std::nullopt;
  parts.prefixLength = text.size() - rest.size();
  parts.message = rest;
  return parts;
}

std::optional<TraceLineParts> ParseTraceLine(std::string_view text) {
  const std::optional<TraceLineView> view = ParseTraceLineView(text);
  if (!view) return std::nullopt;
  return TraceLineParts{std::string(view->module), std::string(view->function), std::string(view->source),
                        view->line,  view->milliseconds,  std::string(view->message),
                        view->prefixLength};
}

bool IsHostFinding(std::string_view message) {
  return message.starts_with("Error: host:") || message.starts_with("Warning: host:");
}

}  // namespace qora
