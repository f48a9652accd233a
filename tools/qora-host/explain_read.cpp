#include "explain_read.h"

#include <algorithm>
#include <cctype>

#include "log_reader.h"

namespace qorahost {
namespace {

// Bytes looked at before the encoding is decided.
constexpr size_t kHeadBytes = 512;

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

constexpr uint32_t kReplacement = 0xFFFD;

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The run of characters `in` from `at`.
template <typename In>
std::string_view RunAt(std::string_view text, size_t at, In in) {
  size_t end = at;
  while (end < text.size() && in(text[end])) ++end;
  return text.substr(at, end - at);
}

// The value after the first `key` that has one.
template <typename In>
std::string_view AfterKey(std::string_view prefix, std::string_view key, std::string_view gap, In in) {
  for (size_t at = prefix.find(key); at != std::string_view::npos; at = prefix.find(key, at + 1)) {
    size_t from = at + key.size();
    while (from < prefix.size() && gap.find(prefix[from]) != std::string_view::npos) ++from;
    const std::string_view value = RunAt(prefix, from, in);
    if (!value.empty()) return value;
  }
  return {};
}

std::string_view BracketTid(std::string_view prefix) {
  for (size_t at = prefix.find("[tid"); at != std::string_view::npos; at = prefix.find("[tid", at + 1)) {
    size_t from = at + 4;
    while (from < prefix.size() && (prefix[from] == ' ' || prefix[from] == ':' || prefix[from] == '=')) ++from;
    const std::string_view value = RunAt(prefix, from, IsWord);
    if (!value.empty() && from + value.size() < prefix.size() && prefix[from + value.size()] == ']') return value;
  }
  return {};
}

std::string_view TidEquals(std::string_view prefix) { return AfterKey(prefix, "tid=", "", IsWord); }
// RFC 5424 structured data: [meta tid="4242"].
std::string_view TidQuoted(std::string_view prefix) {
  const std::string_view value = AfterKey(prefix, "tid=\"", "", IsWord);
  const size_t end = prefix.find("tid=\"" + std::string(value) + "\"");
  return value.empty() || end == std::string_view::npos ? std::string_view() : value;
}
std::string_view TidColon(std::string_view prefix) { return AfterKey(prefix, "TID:", " ", IsWord); }

// "[1234:5678]": the second number.
std::string_view PidColonTid(std::string_view prefix) {
  for (size_t at = prefix.find('['); at != std::string_view::npos; at = prefix.find('[', at + 1)) {
    const std::string_view pid = RunAt(prefix, at + 1, IsDigit);
    const size_t colon = at + 1 + pid.size();
    if (pid.empty() || colon >= prefix.size() || prefix[colon] != ':') continue;
    const std::string_view tid = RunAt(prefix, colon + 1, IsDigit);
    if (!tid.empty() && colon + 1 + tid.size() < prefix.size() && prefix[colon + 1 + tid.size()] == ']') return tid;
  }
  return {};
}

// A word "1234.5678" of its own (a time such as 07:00:00.000 is not one).
std::string_view PidDotTid(std::string_view prefix) {
  size_t at = 0;
  while (at < prefix.size()) {
    while (at < prefix.size() && (prefix[at] == ' ' || prefix[at] == '[' || prefix[at] == '(')) ++at;
    size_t end = at;
    while (end < prefix.size() && prefix[end] != ' ' && prefix[end] != ']' && prefix[end] != ')') ++end;
    const std::string_view word = prefix.substr(at, end - at);
    const size_t dot = word.find('.');
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < word.size() &&
        RunAt(word, 0, IsDigit).size() == dot && RunAt(word, dot + 1, IsDigit).size() == word.size() - dot - 1)
      return word.substr(dot + 1);
    at = end + 1;
  }
  return {};
}

std::string_view Parenthesised(std::string_view prefix) {
  for (size_t at = prefix.find('('); at != std::string_view::npos; at = prefix.find('(', at + 1)) {
    const std::string_view value = RunAt(prefix, at + 1, IsDigit);
    if (!value.empty() && at + 1 + value.size() < prefix.size() && prefix[at + 1 + value.size()] == ')') return value;
  }
  return {};
}

// "[7f3a]", "[0x1A2C]": a bracketed number, hexadecimal or not.
std::string_view BracketedHex(std::string_view prefix) {
  for (size_t at = prefix.find('['); at != std::string_view::npos; at = prefix.find('[', at + 1)) {
    size_t from = at + 1;
    if (prefix.substr(from, 2) == "0x") from += 2;
    const std::string_view value = RunAt(prefix, from, IsHex);
    if (value.size() >= 2 && from + value.size() < prefix.size() && prefix[from + value.size()] == ']') return value;
  }
  return {};
}

// The last column between `separator`s that is a number of its own (after
// a time, where a host's columns put the thread).
std::string_view NumberColumn(std::string_view prefix, char separator) {
  std::string_view found;
  size_t at = 0;
  while (at < prefix.size()) {
    size_t end = prefix.find(separator, at);
    if (end == std::string_view::npos) end = prefix.size();
    const std::string_view column = prefix.substr(at, end - at);
    if (!column.empty() && RunAt(column, 0, IsDigit).size() == column.size() && end < prefix.size()) found = column;
    at = end + 1;
  }
  return found;
}
std::string_view TabColumn(std::string_view prefix) { return NumberColumn(prefix, '\t'); }
std::string_view BareNumber(std::string_view prefix) { return NumberColumn(prefix, ' '); }

}  // namespace

const std::vector<ThreadField>& ThreadFields() {
  static const std::vector<ThreadField> fields{
      {"[tid N]", BracketTid},   {"tid=N", TidEquals},          {"tid=\"N\"", TidQuoted},
      {"TID:N", TidColon},       {"[pid:tid]", PidColonTid},    {"pid.tid", PidDotTid},
      {"(N)", Parenthesised},    {"[hex]", BracketedHex},       {"a tab-separated number column", TabColumn},
      {"a number column", BareNumber},
  };
  return fields;
}

std::string EncodingText(DetectedEncoding detected) {
  if (detected.encoding == TextEncoding::kBytes) return "";
  return std::string(detected.encoding == TextEncoding::kUtf16Le ? "UTF-16LE" : "UTF-16BE") +
         (detected.byteOrderMark ? " (byte-order mark)" : " (no byte-order mark: by its NUL bytes)");
}

DetectedEncoding DetectEncoding(std::string_view head, size_t* markBytes) {
  const auto byte = [&head](size_t i) { return static_cast<unsigned char>(head[i]); };
  *markBytes = 0;
  if (head.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    *markBytes = 2;
    return {TextEncoding::kUtf16Le, true};
  }
  if (head.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
    *markBytes = 2;
    return {TextEncoding::kUtf16Be, true};
  }
  if (head.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) *markBytes = 3;
  // ASCII text in UTF-16 has a NUL in every other byte; a byte-wise log
  // has next to none, a binary blob has them anywhere.
  size_t pairs = 0, evenNul = 0, oddNul = 0;
  for (size_t i = 0; i + 1 < head.size(); i += 2, ++pairs) {
    evenNul += byte(i) == 0;
    oddNul += byte(i + 1) == 0;
  }
  if (pairs < 8) return {};
  const auto most = [pairs](size_t n) { return n * 10 >= pairs * 7; };
  const auto few = [pairs](size_t n) { return n * 20 <= pairs; };
  if (most(oddNul) && few(evenNul)) return {TextEncoding::kUtf16Le, false};
  if (most(evenNul) && few(oddNul)) return {TextEncoding::kUtf16Be, false};
  return {};
}

void LogDecoder::Feed(std::string_view bytes) {
  if (decided_) return Decode(bytes);
  head_.append(bytes);
  if (head_.size() >= kHeadBytes) Decide();
}

void LogDecoder::End() {
  if (!decided_) Decide();
  if (!pending_.empty() || highSurrogate_ != 0) {
    utf8_.clear();
    AppendUtf8(kReplacement, &utf8_);
    scanner_.Feed(utf8_);
  }
  pending_.clear();
  highSurrogate_ = 0;
  scanner_.EndFile();
}

void LogDecoder::Decide() {
  decided_ = true;
  size_t mark = 0;
  detected_ = DetectEncoding(head_, &mark);
  std::string head = std::move(head_);
  Decode(std::string_view(head).substr(mark));
}

void LogDecoder::Decode(std::string_view bytes) {
  if (detected_.encoding == TextEncoding::kBytes) return scanner_.Feed(bytes);
  const bool little = detected_.encoding == TextEncoding::kUtf16Le;
  utf8_.clear();
  size_t i = 0;
  const auto unitAt = [&](unsigned char a, unsigned char b) { return little ? uint32_t(a | b << 8) : uint32_t(a << 8 | b); };
  while (i < bytes.size()) {
    uint32_t unit = 0;
    if (!pending_.empty()) {
      unit = unitAt(static_cast<unsigned char>(pending_[0]), static_cast<unsigned char>(bytes[i]));
      pending_.clear();
      i += 1;
    } else if (i + 1 < bytes.size()) {
      unit = unitAt(static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(bytes[i + 1]));
      i += 2;
    } else {
      pending_.assign(1, bytes[i]);
      break;
    }
    if (unit >= 0xD800 && unit < 0xDC00) {
      if (highSurrogate_ != 0) AppendUtf8(kReplacement, &utf8_);
      highSurrogate_ = unit;
      continue;
    }
    if (unit >= 0xDC00 && unit < 0xE000) {
      AppendUtf8(highSurrogate_ != 0 ? 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00) : kReplacement,
                 &utf8_);
      highSurrogate_ = 0;
      continue;
    }
    if (highSurrogate_ != 0) AppendUtf8(kReplacement, &utf8_);
    highSurrogate_ = 0;
    AppendUtf8(unit, &utf8_);
  }
  scanner_.Feed(utf8_);
}

}  // namespace qorahost
