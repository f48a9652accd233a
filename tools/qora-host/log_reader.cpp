#include "log_reader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <vector>

#include "output.h"

namespace qorahost {
namespace {

constexpr std::string_view kCreatedWords = "CREATED KOR ACTION";
constexpr std::string_view kContextWords = "KOR Ctx:";
// qora-host's own transcript of a checked run prints each host finding so.
constexpr std::string_view kHostFindingWords = "HOST FINDING: ";

struct LevelWord {
  std::string_view word;
  int32_t level;
};
constexpr std::array<LevelWord, 4> kLevelWords{{{"Error:", 1}, {"Warning:", 2}, {"Info:", 3}, {"Debug:", 4}}};

// Whether the line is the first of the "CREATED" message: its text is the
// level word alone (the host may have dropped the blank behind it).
bool OpensCreatedMessage(const qora::TraceLineParts& parts) {
  return parts.function == "ActionCreate" && (parts.message == "Info: " || parts.message == "Info:");
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// "ESC [ 1;33 m": a terminal colour code (SGR), or the "ESC [ K" that
// colouring tools write beside it; its length at `at`, or 0.
size_t ColourCodeAt(std::string_view text, size_t at) {
  if (at + 1 >= text.size() || text[at] != '\x1b' || text[at + 1] != '[') return 0;
  size_t end = at + 2;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == ';')) ++end;
  return end < text.size() && (text[end] == 'm' || text[end] == 'K') ? end + 1 - at : 0;
}

void AppendUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    *out += char(c);
  } else if (c < 0x800) {
    *out += char(0xC0 | (c >> 6));
    *out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += char(0xE0 | (c >> 12));
    *out += char(0x80 | ((c >> 6) & 0x3F));
    *out += char(0x80 | (c & 0x3F));
  } else {
    *out += char(0xF0 | (c >> 18));
    *out += char(0x80 | ((c >> 12) & 0x3F));
    *out += char(0x80 | ((c >> 6) & 0x3F));
    *out += char(0x80 | (c & 0x3F));
  }
}

std::optional<uint32_t> HexAt(std::string_view text, size_t at, size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = at; i < at + digits; ++i) {
    const char c = text[i];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    value = value << 4 | uint32_t(d);
  }
  return value;
}

// A quoted string from the character after its opening quote, its escapes
// decoded (JSON's, and logfmt's \xHH): the position after its closing
// quote, or npos when it does not end on the line.
size_t QuotedAt(std::string_view text, size_t at, std::string* out) {
  out->clear();
  while (at < text.size()) {
    const size_t stop = text.find_first_of("\"\\", at);
    if (stop == std::string_view::npos) return std::string_view::npos;
    out->append(text.substr(at, stop - at));
    if (text[stop] == '"') return stop + 1;
    if (stop + 1 >= text.size()) return std::string_view::npos;
    const char e = text[stop + 1];
    at = stop + 2;
    switch (e) {
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'x': {
        const std::optional<uint32_t> byte = HexAt(text, at, 2);
        if (!byte) return std::string_view::npos;
        *out += char(*byte);
        at += 2;
        break;
      }
      case 'u': {
        std::optional<uint32_t> unit = HexAt(text, at, 4);
        if (!unit) return std::string_view::npos;
        at += 4;
        if (*unit >= 0xD800 && *unit < 0xDC00 && text.substr(at, 2) == "\\u") {
          const std::optional<uint32_t> low = HexAt(text, at + 2, 4);
          if (low && *low >= 0xDC00 && *low < 0xE000) {
            unit = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
            at += 6;
          }
        }
        AppendUtf8(*unit >= 0xD800 && *unit < 0xE000 ? 0xFFFD : *unit, out);
        break;
      }
      default: *out += e; break;  // \" \\ \/
    }
  }
  return std::string_view::npos;
}

// The end of a JSON value that is not a string (a number, a word, an object
// or array, strings inside it skipped), or npos.
size_t JsonValueEnd(std::string_view text, size_t at) {
  int depth = 0;
  std::string skipped;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = QuotedAt(text, at + 1, &skipped);
      if (at == std::string_view::npos) return at;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) return at;
      --depth;
    }
    if (c == ',' && depth == 0) return at;
    ++at;
  }
  return std::string_view::npos;
}

// The fields of a JSON object on one line, strings decoded; false when the
// line is not one.
struct JsonField {
  std::string key;
  std::string value;
  bool string = false;
};
bool JsonObject(std::string_view text, std::vector<JsonField>* fields) {
  fields->clear();
  size_t at = 0;
  const auto skip = [&] { while (at < text.size() && (IsSpace(text[at]))) ++at; };
  skip();
  if (at >= text.size() || text[at] != '{') return false;
  ++at;
  for (;;) {
    skip();
    if (at < text.size() && text[at] == '}' && fields->empty()) return true;
    if (at >= text.size() || text[at] != '"') return false;
    JsonField field;
    at = QuotedAt(text, at + 1, &field.key);
    if (at == std::string_view::npos) return false;
    skip();
    if (at >= text.size() || text[at] != ':') return false;
    ++at;
    skip();
    if (at < text.size() && text[at] == '"') {
      field.string = true;
      at = QuotedAt(text, at + 1, &field.value);
    } else {
      const size_t end = JsonValueEnd(text, at);
      if (end != std::string_view::npos) field.value.assign(text.substr(at, end - at));
      at = end;
    }
    if (at == std::string_view::npos) return false;
    fields->push_back(std::move(field));
    skip();
    if (at < text.size() && text[at] == ',') {
      ++at;
      continue;
    }
    return at < text.size() && text[at] == '}';
  }
}

// The fields that commonly hold a log record's message, tried first.
constexpr std::array<std::string_view, 4> kMessageKeys{"message", "msg", "MESSAGE", "text"};

// A JSON record: the field that holds the module's line, behind the other
// short fields as "key=value" (where a thread id may stand).
bool UnwrapJson(std::string_view text, std::string* out) {
  std::vector<JsonField> fields;
  if (!JsonObject(text, &fields)) return false;
  // qora-host's own --json: a host finding of the checked build, read as its
  // text transcript words it.
  const auto field = [&fields](std::string_view key) {
    const auto f = std::find_if(fields.begin(), fields.end(), [key](const JsonField& g) { return g.key == key; });
    return f == fields.end() ? nullptr : &*f;
  };
  if (const JsonField* kind = field("kind"); kind != nullptr && kind->value == "host-finding") {
    const JsonField* words = field("text");
    if (words == nullptr) return false;
    *out = std::string(kHostFindingWords) + words->value;
    return true;
  }
  const JsonField* chosen = nullptr;
  const auto holds = [](const JsonField& f) { return f.string && f.value.find(kModuleMarker) != std::string::npos; };
  for (std::string_view key : kMessageKeys)
    for (const JsonField& f : fields)
      if (chosen == nullptr && f.key == key && holds(f)) chosen = &f;
  for (const JsonField& f : fields)
    if (chosen == nullptr && holds(f)) chosen = &f;
  if (chosen == nullptr) return false;
  out->clear();
  for (const JsonField& f : fields)
    if (&f != chosen && f.value.size() <= 64 && f.value.find('\n') == std::string::npos)
      *out += f.key + "=" + f.value + " ";
  *out += chosen->value;
  return true;
}

// logfmt: the line holds the module's line as msg="..." (or message=).
bool UnwrapLogfmt(std::string_view text, std::string* out) {
  for (std::string_view key : {std::string_view("msg=\""), std::string_view("message=\"")}) {
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      if (at > 0 && !IsSpace(text[at - 1])) continue;
      std::string value;
      const size_t end = QuotedAt(text, at + key.size(), &value);
      if (end == std::string_view::npos || value.find(kModuleMarker) == std::string::npos) continue;
      out->assign(text.substr(0, at));
      out->append(text.substr(end));
      *out += ' ';
      *out += value;
      return true;
    }
  }
  return false;
}

// rsyslog writes a control character of a message as '#' and three octal
// digits ("#012" for a newline).
bool NeedsSyslogUnescape(std::string_view text) {
  for (size_t at = text.find("#0"); at != std::string_view::npos; at = text.find("#0", at + 1))
    if (at + 3 < text.size() && text[at + 2] >= '0' && text[at + 2] <= '3' && text[at + 3] >= '0' && text[at + 3] <= '7')
      return true;
  return false;
}

bool UnescapeSyslog(std::string* text) {
  const auto octal = [text](size_t i) { return i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '7'; };
  std::string out;
  size_t from = 0;
  for (size_t at = text->find('#'); at != std::string::npos; at = text->find('#', at + 1)) {
    if (!octal(at + 1) || !octal(at + 2) || !octal(at + 3)) continue;
    const int value = ((*text)[at + 1] - '0') * 64 + ((*text)[at + 2] - '0') * 8 + ((*text)[at + 3] - '0');
    if (value >= 0x20 && value != 0x7f) continue;
    out.append(*text, from, at - from);
    out += char(value);
    from = at + 4;
  }
  if (from == 0) return false;
  out.append(*text, from, std::string::npos);
  *text = std::move(out);
  return true;
}

// Whether a line may be in one of Unwrap's forms, told without reading it
// through: a JSON record's brace, a colour code at the start, before the
// marker or at the end, a quote or rsyslog's escape after the marker.
bool MayBeWrapped(std::string_view text, size_t marker) {
  if (text.empty()) return false;
  const size_t first = text.find_first_not_of(" \t");
  if (first != std::string_view::npos && (text[first] == '{' || text[first] == '\x1b')) return true;
  if (text.starts_with(kHostFindingWords) || text.back() == 'm' || text.back() == 'K') return true;
  if (marker == std::string_view::npos) return false;
  if (marker > 0 && (text[marker - 1] == 'm' || text[marker - 1] == 'K')) return true;
  const std::string_view rest = text.substr(marker + kModuleMarker.size());
  return rest.find('"') != std::string_view::npos || NeedsSyslogUnescape(rest);
}

}  // namespace

bool Unwrap(std::string_view text, std::string* out) {
  // Most lines are in no such form: they are told apart without a copy.
  std::string_view plain = text;
  std::string stripped;
  bool changed = false;
  if (text.find('\x1b') != std::string_view::npos) {
    // Colour codes before the module's line, and those that end the line.
    const size_t marker = text.find(kModuleMarker);
    const size_t before = marker == std::string_view::npos ? text.size() : marker;
    for (size_t at = 0; at < before;) {
      const size_t n = ColourCodeAt(text, at);
      if (n > 0) {
        at += n;
        changed = true;
      } else {
        stripped += text[at++];
      }
    }
    std::string_view rest = text.substr(before);
    for (size_t esc = rest.rfind('\x1b'); esc != std::string_view::npos && ColourCodeAt(rest, esc) == rest.size() - esc;
         esc = rest.rfind('\x1b')) {
      rest = rest.substr(0, esc);
      changed = true;
    }
    stripped.append(rest);
    plain = stripped;
  }
  const size_t marker = plain.find(kModuleMarker);
  const size_t first = plain.find_first_not_of(" \t");
  // A JSON record begins with its brace; a logfmt value that holds the
  // marker closes its quote after it.
  const bool json = first != std::string_view::npos && plain[first] == '{';
  const bool quoted = !json && marker != std::string_view::npos && plain.find('"', marker) != std::string_view::npos;
  if ((json && UnwrapJson(plain, out)) || (quoted && UnwrapLogfmt(plain, out))) {
    changed = true;
  } else if (changed || (marker != std::string_view::npos && NeedsSyslogUnescape(plain.substr(marker)))) {
    out->assign(plain);
  } else {
    return false;
  }
  if (out->find(kModuleMarker) != std::string::npos && UnescapeSyslog(out)) changed = true;
  return changed;
}

int32_t LevelOfMessage(std::string_view message) {
  for (const LevelWord& w : kLevelWords)
    if (message.substr(0, w.word.size()) == w.word) return w.level;
  return 0;
}

std::string Excerpt(std::string_view text, size_t limit) {
  // Cut before a UTF-8 sequence, not inside it.
  size_t cut = std::min(limit, text.size());
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // With a limit of 120 and a three-byte character at offsets 119 to 121, cut has moved back to
  // 119 and the character is left out whole.
  std::string out;
  // One excerpt stays on one line.
  for (const char c : Printable(text.substr(0, cut))) out += c == '\n' ? std::string("\\x0A") : std::string(1, c);
  return cut < text.size() ? out + "..." : out;
}

size_t FindMarker(std::string_view text, size_t from) {
  for (size_t at = text.find(kModuleMarker, from); at != std::string_view::npos; at = text.find(kModuleMarker, at + 1)) {
    const unsigned char before = at == 0 ? ' ' : static_cast<unsigned char>(text[at - 1]);
    if (!std::isalnum(before) && before != '_') return at;
  }
  return std::string_view::npos;
}

void LogScanner::BeginFile(size_t file) {
  file_ = file;
  number_ = 0;
  previous_.clear();
  current_.clear();
  currentCut_ = false;
  afterCr_ = false;
}

void LogScanner::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    if (afterCr_) {
      // A line end begun by CR goes on over more CRs and one LF.
      size_t n = 0;
      while (n < chunk.size() && chunk[n] == '\r') ++n;
      if (n < chunk.size()) {
        afterCr_ = false;
        if (chunk[n] == '\n') ++n;
      }
      chunk.remove_prefix(n);
      continue;
    }
    size_t end = chunk.find('\n');
    std::string_view piece = chunk.substr(0, end);
    if (const size_t cr = piece.find('\r'); cr != std::string_view::npos) {
      piece = piece.substr(0, cr);
      end = cr;
      afterCr_ = true;
    }
    const size_t room = kMaxLineBytes - current_.size();
    if (piece.size() > room) currentCut_ = true;
    current_.append(piece.substr(0, room));
    if (end == std::string_view::npos) return;
    Physical(current_, true, currentCut_);
    current_.clear();
    currentCut_ = false;
    chunk.remove_prefix(end + 1);
  }
}

void LogScanner::EndFile(bool more) {
  if (!current_.empty()) Physical(current_, false, currentCut_);
  current_.clear();
  currentCut_ = false;
  afterCr_ = false;
  if (!more) FlushPending();
  FlushBinary();
}

void LogScanner::Physical(std::string_view text, bool terminated, bool cut) {
  ++number_;
  // A line in a structured form (JSON, logfmt, colour, rsyslog's escapes)
  // holds the module's line as a field: it is read as the lines that field
  // holds, in its place.
  const size_t marker = text.find(kModuleMarker);
  if (!cut && (pending_ || MayBeWrapped(text, marker)) && Unwrap(text, &unwrapped_)) {
    std::string_view rest = unwrapped_;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string_view piece = rest.substr(0, end);
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!piece.empty()) Line(piece, true, false, piece.find(kModuleMarker));
    }
    return;
  }
  Line(text, terminated, cut, marker);
}

void LogScanner::Line(std::string_view text, bool terminated, bool cut, size_t marker) {
  if (text.starts_with(kHostFindingWords)) {
    // "HOST FINDING: <where>: Error: host: ...": the message from its level word.
    for (std::string_view words : {" Error: host: ", " Warning: host: "}) {
      const size_t at = text.find(words);
      if (at == std::string_view::npos) continue;
      // qora-host's transcript writes the module's own line of the report
      // just before: that line is the finding.
      if (reportedAt_ + 1 == number_ && text.substr(at + 1) == reported_) return;
      FlushPending();
      LogTraceLine line;
      line.file = file_;
      line.line = number_;
      line.prefix.assign(text.substr(0, at + 1));
      line.parts.message.assign(text.substr(at + 1));
      line.level = LevelOfMessage(line.parts.message);
      lines_(line);
      return;
    }
  }
  const bool repeats = number_ > 1 && text == previous_;
  if (!repeats) previous_.assign(text);
  // Control bytes other than a tab and the escape of terminal colours mark
  // binary data; text of any encoding has none.
  const bool binary = std::any_of(text.begin(), text.end(), [](char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t' && b != 0x1b) || b == 0x7f;
  });
  const size_t at = marker == std::string_view::npos ? marker : FindMarker(text, marker);
  if (pending_ && repeats && !binary) {
    problems_({LogProblemKind::kDuplicated, file_, number_, number_, "duplicated line: " + Excerpt(text)});
    return;
  }
  if (pending_ && at == std::string_view::npos && !binary) {
    // The rest of the "CREATED" message, with or without the host's prefix.
    const std::string_view words = pendingParts_ == 0 ? kCreatedWords : kContextWords;
    const size_t found = text.find(words);
    if (found != std::string_view::npos) {
      if (pendingParts_ == 0) {
        pendingLine_.parts.message += "\n" + std::string(kCreatedWords);
      } else {
        pendingLine_.parts.message += "\n  " + std::string(text.substr(found));
      }
      if (++pendingParts_ == 2) FlushPending();
      return;
    }
    // Another component's line may stand between them.
    if (++pendingSkipped_ <= kMaxLinesBetween) return;
  }
  // So may one that holds the module's marker but is not the module's.
  if (pending_ && at != std::string_view::npos && !binary && terminated && !cut && isModuleFunction_ &&
      ++pendingSkipped_ <= kMaxLinesBetween) {
    const std::optional<qora::TraceLineParts> parts = qora::ParseTraceLine(text.substr(at));
    if (!parts || parts->module != "KOR_NVAPI" || !isModuleFunction_(parts->function)) {
      FlushBinary();
      Marked(text, at, repeats, parts);
      return;
    }
  }
  FlushPending();
  if (binary) {
    if (binaryFirst_ == 0) binaryFirst_ = number_;
    binaryLast_ = number_;
    return;
  }
  if (at == std::string_view::npos) return;  // another component's line (a run of binary data goes on)
  FlushBinary();
  if (cut) {
    problems_({LogProblemKind::kTooLong, file_, number_, number_,
               "a line longer than " + std::to_string(kMaxLineBytes) + " bytes holds a trace line; skipped"});
    return;
  }
  if (!terminated) {
    problems_({LogProblemKind::kTruncated, file_, number_, number_,
               "the last line ends without a line end (cut off?): " + Excerpt(text.substr(at))});
    return;
  }
  Marked(text, at, repeats, qora::ParseTraceLine(text.substr(at)));
}

void LogScanner::Marked(std::string_view text, size_t at, bool repeats, std::optional<qora::TraceLineParts> parts) {
  const size_t cutAt = std::find(std::begin(kLoggerLimits), std::end(kLoggerLimits), text.size()) != std::end(kLoggerLimits)
                           ? text.size()
                           : 0;
  if (!parts && cutAt > 0) {
    problems_({LogProblemKind::kLineCut, file_, number_, number_,
               "a line cut at " + std::to_string(cutAt) + " bytes (by the logger?): " + Excerpt(text.substr(at))});
    return;
  }
  if (!parts || parts->module != "KOR_NVAPI") {
    problems_({LogProblemKind::kMalformed, file_, number_, number_,
               "not a trace line of the module: " + Excerpt(text.substr(at))});
    return;
  }
  LogTraceLine line;
  line.file = file_;
  line.line = number_;
  line.prefix.assign(text.substr(0, at));
  line.parts = std::move(*parts);
  line.level = LevelOfMessage(line.parts.message);
  line.repeatsPrevious = repeats;
  line.cutAt = cutAt;
  Emit(std::move(line));
}

void LogScanner::Emit(LogTraceLine line) {
  if (OpensCreatedMessage(line.parts)) {
    pending_ = true;
    pendingParts_ = 0;
    pendingSkipped_ = 0;
    line.parts.message = "Info: ";
    pendingLine_ = std::move(line);
    return;
  }
  reported_ = line.parts.message;
  reportedAt_ = number_;
  lines_(line);
}

void LogScanner::FlushPending() {
  if (!pending_) return;
  pending_ = false;
  lines_(pendingLine_);
}

void LogScanner::FlushBinary() {
  if (binaryFirst_ == 0) return;
  problems_({LogProblemKind::kBinary, file_, binaryFirst_, binaryLast_,
             binaryFirst_ == binaryLast_ ? "binary data (NUL or control bytes); skipped"
                                         : "binary data (NUL or control bytes) up to line " + std::to_string(binaryLast_) +
                                               "; skipped"});
  binaryFirst_ = binaryLast_ = 0;
}

}  // namespace qorahost
