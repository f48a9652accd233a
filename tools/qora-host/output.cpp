#include "output.h"

#include <cerrno>
#include <cstdio>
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
    {EntryKind::kStart, "start", "", nullptr},
    {EntryKind::kVerdict, "verdict", "", "\x1b[1m"},
    {EntryKind::kLogFinding, "log-finding", "LOG: ", "\x1b[33m"},
    {EntryKind::kHostFinding, "host-finding", "HOST FINDING: ", "\x1b[1;33m"},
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

size_t Utf8SequenceAt(std::string_view text, size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  // C0 and C1 could only start overlong forms and F5 upward lies past U+10FFFF, so these count as
  // no lead byte, just as a stray continuation byte does.
  const size_t length = byte >= 0xF0 && byte <= 0xF4   ? 4
                        : byte >= 0xE0 && byte <= 0xEF ? 3
                        : byte >= 0xC2 && byte <= 0xDF ? 2
                                                       : 0;
  if (length == 0 || i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  return length;
}

std::string Printable(std::string_view text) {
  std::string out;
  char hex[8];
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
      continue;
    }
    if (byte < 0x80) {
      out += char(byte);
      continue;
    }
    // A whole UTF-8 sequence, or the lead byte escaped.
    const size_t length = Utf8SequenceAt(text, i);
    if (length == 0) {
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else if (byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      std::snprintf(hex, sizeof hex, "\\u00%02X", static_cast<unsigned char>(text[i + 1]));
      out += hex;
      i += 1;
    } else {
      out.append(text.substr(i, length));
      // The loop's own ++i takes the last step, so a three-byte sequence adds 2 here.
      i += length - 1;
    }
  }
  return out;
}

void Reporter::Write(const std::string& line) {
  errno = 0;
  out_ << line;
  out_.flush();
  if (!out_ && writeError_ == 0) {
    writeError_ = errno != 0 ? errno : EIO;
    outputClosed_ = closedCheck_ != nullptr && closedCheck_(writeError_);
  }
}

void Reporter::Error(const std::string& text, int exitCode) {
  if (json_) {
    Emit(EntryKind::kError, text, {{"exitCode", exitCode}});
    return;
  }
  err_ << Printable(text) << '\n';
  err_.flush();
}

void Reporter::Emit(EntryKind kind, const std::string& text, nlohmann::json fields, int32_t level, bool ok) {
  const bool shown = !quiet_ || kind == EntryKind::kViolation || kind == EntryKind::kLogFinding ||
                     kind == EntryKind::kHostFinding ||
                     kind == EntryKind::kError ||
                     kind == EntryKind::kVerdict || kind == EntryKind::kStart ||
                     (kind == EntryKind::kExpect && !ok);
  if (!shown) return;
  const KindStyle& style = StyleOf(kind);
  if (json_) {
    if (!started_ && kind != EntryKind::kStart) {
      started_ = true;
      Emit(EntryKind::kStart, "qora-host " + version_, {{"schema", kJsonSchema}, {"version", version_}});
    }
    started_ = true;
    nlohmann::json entry = {{"kind", style.name}};
    entry.update(fields);
    entry["text"] = text;
    Write(entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n');
    return;
  }
  const char* color = style.color;
  if (kind == EntryKind::kTrace && level >= 1 && level <= 4) color = kLevelColors[level];
  if (kind == EntryKind::kExpect) color = ok ? "\x1b[32m" : "\x1b[1;31m";
  if (kind == EntryKind::kVerdict) color = ok ? "\x1b[1;32m" : "\x1b[1;31m";
  std::string body = Printable(text);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  // Continuation lines keep the entry's indent, so a multi-line trace
  // message stays readable as one entry.
  const std::string indent = std::string(std::string_view(style.indent).size(), ' ');
  std::string line = style.indent;
  for (char c : body) {
    line += c;
    if (c == '\n') line += indent;
  }
  if (color_ && color != nullptr) Write(color + line + kReset + '\n');
  else Write(line + '\n');
}

}  // namespace qorahost
