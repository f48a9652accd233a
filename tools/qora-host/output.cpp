#include "output.h"

#include <cstring>
#include <ostream>

namespace qorahost {
namespace {

constexpr const char* kReset = "\x1b[0m";

struct KindStyle {
  EntryKind kind;
  const char* name;    // the JSON "kind"
  const char* indent;  // text output
  const char* color;   // ANSI, or null
};

constexpr KindStyle kKinds[] = {
    {EntryKind::kCommand, "command", "", "\x1b[1m"},
    {EntryKind::kTrace, "trace", "  ", nullptr},
    {EntryKind::kHostCall, "host", "  host: ", "\x1b[36m"},
    {EntryKind::kParticipant, "participant", "  ", "\x1b[36m"},
    {EntryKind::kResult, "result", "", "\x1b[1m"},
    {EntryKind::kViolation, "violation", "VIOLATION: ", "\x1b[1;31m"},
    {EntryKind::kExpect, "expect", "", nullptr},
    {EntryKind::kNote, "note", "", "\x1b[35m"},
    {EntryKind::kSummary, "summary", "", "\x1b[1m"},
    {EntryKind::kError, "error", "", nullptr},
};

// Trace lines by level: Error, Warning, Info, Debug.
constexpr const char* kLevelColors[] = {nullptr, "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[90m"};

const KindStyle& StyleOf(EntryKind kind) { return kKinds[size_t(kind)]; }

}  // namespace

Reporter::Reporter(std::ostream& out, std::ostream& err, bool json, bool color)
    : out_(out), err_(err), json_(json), color_(color) {}

bool ColorWanted(ColorMode mode, bool terminal, const char* noColor, const char* term) {
  switch (mode) {
    case ColorMode::kAlways: return true;
    case ColorMode::kNever: return false;
    case ColorMode::kAuto:
      return terminal && (noColor == nullptr || noColor[0] == '\0') &&
             (term == nullptr || std::strcmp(term, "dumb") != 0);
  }
  return false;
}

void Reporter::Error(const std::string& text, int exitCode) {
  if (json_) {
    Emit(EntryKind::kError, text, {{"exitCode", exitCode}});
    return;
  }
  err_ << text << '\n';
  err_.flush();
}

void Reporter::Emit(EntryKind kind, const std::string& text, nlohmann::json fields, int32_t level, bool ok) {
  const KindStyle& style = StyleOf(kind);
  if (json_) {
    nlohmann::json entry = {{"kind", style.name}};
    entry.update(fields);
    entry["text"] = text;
    out_ << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    out_.flush();
    return;
  }
  const char* color = style.color;
  if (kind == EntryKind::kTrace && level >= 1 && level <= 4) color = kLevelColors[level];
  if (kind == EntryKind::kExpect) color = ok ? "\x1b[32m" : "\x1b[1;31m";
  std::string body = text;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  // Continuation lines keep the entry's indent, so a multi-line trace
  // message stays readable as one entry.
  const std::string indent = std::string(std::string_view(style.indent).size(), ' ');
  std::string shown = style.indent;
  for (char c : body) {
    shown += c;
    if (c == '\n') shown += indent;
  }
  if (color_ && color != nullptr) out_ << color << shown << kReset << '\n';
  else out_ << shown << '\n';
  out_.flush();
}

}  // namespace qorahost
