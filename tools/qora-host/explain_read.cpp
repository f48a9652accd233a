#include "explain_read.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include "log_reader.h"
#include "platform.h"

// Debian has no MinGW build of liblzma and libzstd: the Windows build reads
// gzip only.
#if !defined(_WIN32)
#include <lzma.h>
#include <zstd.h>
#endif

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
    const size_t close = from + value.size();
    // syslog's "tag[pid]:" names the process, not the thread.
    const bool processOfTag = at > 0 && (std::isalnum(static_cast<unsigned char>(prefix[at - 1])) != 0 ||
                                         prefix[at - 1] == '_' || prefix[at - 1] == '-') &&
                              close + 1 < prefix.size() && prefix[close + 1] == ':';
    if (value.size() >= 2 && close < prefix.size() && prefix[close] == ']' && !processOfTag) return value;
  }
  return {};
}

// The last column between `separator`s that is a number of its own (after
// a time, where a host's columns put the thread).
std::string_view NumberColumn(std::string_view prefix, char separator) {
  std::string_view found;
  bool afterTime = false;  // a number before the time is of the date ("Jan 05 07:00:00")
  size_t at = 0;
  while (at < prefix.size()) {
    size_t end = prefix.find(separator, at);
    if (end == std::string_view::npos) end = prefix.size();
    const std::string_view column = prefix.substr(at, end - at);
    if (afterTime && !column.empty() && RunAt(column, 0, IsDigit).size() == column.size() && end < prefix.size())
      found = column;
    afterTime = afterTime || (column.find(':') != std::string_view::npos &&
                              std::any_of(column.begin(), column.end(), [](char c) { return IsDigit(c); }));
    at = end + 1;
  }
  return found;
}
std::string_view TabColumn(std::string_view prefix) { return NumberColumn(prefix, '\t'); }
std::string_view BareNumber(std::string_view prefix) { return NumberColumn(prefix, ' '); }

}  // namespace

const std::vector<ThreadField>& ThreadFields() {
  static const std::vector<ThreadField> fields{
      {"[tid N]", BracketTid, true},   {"tid=N", TidEquals, true},       {"tid=\"N\"", TidQuoted, true},
      {"TID:N", TidColon, true},       {"[pid:tid]", PidColonTid, true}, {"pid.tid", PidDotTid, true},
      {"(N)", Parenthesised},          {"[hex]", BracketedHex},          {"a tab-separated number column", TabColumn},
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

void LogDecoder::End(bool more) {
  if (!decided_) Decide();
  if (!pending_.empty() || highSurrogate_ != 0) {
    utf8_.clear();
    AppendUtf8(kReplacement, &utf8_);
    scanner_.Feed(utf8_);
  }
  pending_.clear();
  highSurrogate_ = 0;
  scanner_.EndFile(more);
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

namespace {

enum class Compression : uint8_t { kNone, kGzip, kXz, kZstd };
constexpr const char* kCompressionNames[] = {"", "gzip", "xz", "zstd"};

Compression CompressionOf(std::string_view head) {
  if (head.starts_with("\x1f\x8b")) return Compression::kGzip;
  if (head.starts_with(std::string_view("\xfd" "7zXZ\0", 6))) return Compression::kXz;
  if (head.starts_with("\x28\xb5\x2f\xfd")) return Compression::kZstd;
  return Compression::kNone;
}

}  // namespace

// One decompressing stream over the file's bytes.
struct LogFile::Decompressor {
  explicit Decompressor(Compression c) : kind(c) {}
  ~Decompressor() {
    if (kind == Compression::kGzip) inflateEnd(&gzip);
#if !defined(_WIN32)
    if (kind == Compression::kXz) lzma_end(&xz);
    if (kind == Compression::kZstd) ZSTD_freeDStream(zstd);
#endif
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  bool Start() {
    switch (kind) {
      case Compression::kGzip: return inflateInit2(&gzip, 15 + 16) == Z_OK;
#if !defined(_WIN32)
      case Compression::kXz: return lzma_stream_decoder(&xz, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK;
      case Compression::kZstd: return (zstd = ZSTD_createDStream()) != nullptr && !ZSTD_isError(ZSTD_initDStream(zstd));
#endif
      default: return false;
    }
  }

  // Decompresses what input there is into `out`; false on corrupt data.
  bool Step(char* out, size_t size, size_t* produced, std::string* error) {
    const auto* next = reinterpret_cast<const unsigned char*>(in.data() + inAt);
    const size_t avail = inEnd - inAt;
    size_t used = 0;
    if (kind == Compression::kGzip) {
      // A member that ended with more data after it: the next member.
      if (whole && avail > 0) {
        inflateReset(&gzip);
        whole = false;
      }
      gzip.next_in = const_cast<unsigned char*>(next);
      gzip.avail_in = uInt(avail);
      gzip.next_out = reinterpret_cast<unsigned char*>(out);
      gzip.avail_out = uInt(size);
      const int result = avail == 0 && !whole ? Z_BUF_ERROR : inflate(&gzip, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        *error = std::string("the gzip data is corrupt (") + (gzip.msg != nullptr ? gzip.msg : "inflate failed") + ")";
        return false;
      }
      whole = whole || result == Z_STREAM_END;
      used = avail - gzip.avail_in;
      *produced = size - gzip.avail_out;
    }
#if !defined(_WIN32)
    if (kind == Compression::kXz) {
      xz.next_in = next;
      xz.avail_in = avail;
      xz.next_out = reinterpret_cast<uint8_t*>(out);
      xz.avail_out = size;
      const lzma_ret result = lzma_code(&xz, inputEnded ? LZMA_FINISH : LZMA_RUN);
      if (result != LZMA_OK && result != LZMA_STREAM_END && result != LZMA_BUF_ERROR) {
        *error = "the xz data is corrupt (liblzma error " + std::to_string(int(result)) + ")";
        return false;
      }
      whole = result == LZMA_STREAM_END;
      used = avail - xz.avail_in;
      *produced = size - xz.avail_out;
    }
    if (kind == Compression::kZstd) {
      ZSTD_inBuffer input{next, avail, 0};
      ZSTD_outBuffer output{out, size, 0};
      const size_t result = ZSTD_decompressStream(zstd, &output, &input);
      if (ZSTD_isError(result)) {
        *error = std::string("the zstd data is corrupt (") + ZSTD_getErrorName(result) + ")";
        return false;
      }
      // 0: a frame ended and nothing is held (a call with nothing to do
      // tells nothing).
      if (input.pos > 0 || output.pos > 0) whole = result == 0;
      used = input.pos;
      *produced = output.pos;
    }
#endif
    inAt += used;
    if (used == 0 && *produced == 0 && avail > 0) {
      *error = std::string("the ") + kCompressionNames[size_t(kind)] + " data is corrupt";
      return false;
    }
    return true;
  }

  Compression kind;
  std::vector<char> in = std::vector<char>(1 << 16);
  size_t inAt = 0;
  size_t inEnd = 0;
  bool inputEnded = false;
  bool whole = false;  // the data so far ends where a stream ends
  z_stream gzip{};
#if !defined(_WIN32)
  lzma_stream xz = LZMA_STREAM_INIT;
  ZSTD_DStream* zstd = nullptr;
#endif
};

LogFile::LogFile() = default;

LogFile::~LogFile() {
  if (file_ != nullptr && !standardInput_) std::fclose(file_);
}

bool LogFile::Open(const std::string& path) {
  standardInput_ = path == "-";
  file_ = standardInput_ ? stdin : OpenFile(path, "rb");
  if (file_ == nullptr) {
    error_ = std::strerror(errno);
    return false;
  }
  char magic[6];
  size_t got = 0;
  for (size_t n = 0; got < sizeof magic && (n = std::fread(magic + got, 1, sizeof magic - got, file_)) > 0;) got += n;
  if (std::ferror(file_) != 0) {
    error_ = std::strerror(errno);
    return false;
  }
  head_.assign(magic, got);
  const Compression kind = CompressionOf(head_);
  if (kind == Compression::kNone) return true;
#if defined(_WIN32)
  if (kind != Compression::kGzip) {
    error_ = std::string("a log compressed with ") + kCompressionNames[size_t(kind)] +
             ": this build reads gzip only; decompress it first";
    return false;
  }
#endif
  decompressor_ = std::make_unique<Decompressor>(kind);
  if (!decompressor_->Start()) {
    error_ = std::string("cannot start reading ") + kCompressionNames[size_t(kind)] + " data";
    return false;
  }
  return true;
}

const char* LogFile::compression() const {
  return decompressor_ != nullptr ? kCompressionNames[size_t(decompressor_->kind)] : "";
}

size_t LogFile::ReadRaw(char* data, size_t size) {
  if (headAt_ < head_.size()) {
    const size_t n = std::min(size, head_.size() - headAt_);
    std::memcpy(data, head_.data() + headAt_, n);
    headAt_ += n;
    return n;
  }
  const size_t got = std::fread(data, 1, size, file_);
  if (got == 0 && std::ferror(file_) != 0) error_ = std::strerror(errno);
  return got;
}

size_t LogFile::Read(char* data, size_t size) {
  if (decompressor_ == nullptr) return ReadRaw(data, size);
  Decompressor& d = *decompressor_;
  for (;;) {
    if (d.inAt == d.inEnd && !d.inputEnded) {
      d.inAt = 0;
      d.inEnd = ReadRaw(d.in.data(), d.in.size());
      if (!error_.empty()) return 0;
      d.inputEnded = d.inEnd == 0;
    }
    size_t produced = 0;
    if (!d.Step(data, size, &produced, &error_)) return 0;
    if (produced > 0) return produced;
    if (d.inputEnded && d.inAt == d.inEnd) {
      if (!d.whole) error_ = std::string("the ") + compression() + " data ends early (a cut file?)";
      return 0;
    }
  }
}

std::vector<std::vector<std::string>> RotationSets(const std::vector<std::string>& logs) {
  // "host.log.2.gz": the set "host.log", 2 back.
  const auto rotation = [](std::string name, std::string* base) {
    for (const char* suffix : {".gz", ".xz", ".zst"})
      if (name.ends_with(suffix)) name.resize(name.size() - std::strlen(suffix));
    const size_t dot = name.rfind('.');
    const std::string_view number = dot == std::string::npos ? "" : std::string_view(name).substr(dot + 1);
    if (!number.empty() && number.size() <= 4 && RunAt(number, 0, IsDigit).size() == number.size()) {
      *base = name.substr(0, dot);
      return std::stoi(std::string(number));
    }
    *base = name;
    return 0;
  };
  struct Member {
    int back;
    size_t given;
    std::string name;
  };
  // Sets in the order their first members stand; a file named twice (a
  // pattern and the folder it lies in) is read twice, as a set of its own.
  std::vector<std::vector<Member>> sets;
  std::map<std::string, size_t> open;  // a set's base -> the set its next member joins
  for (size_t i = 0; i < logs.size(); ++i) {
    std::string base = logs[i];
    const int back = logs[i] == "-" ? 0 : rotation(logs[i], &base);
    const auto at = open.find(base);
    const bool again = at != open.end() && std::any_of(sets[at->second].begin(), sets[at->second].end(),
                                                       [&](const Member& m) { return m.name == logs[i]; });
    if (at == open.end() || again) {
      open[base] = sets.size();
      sets.emplace_back();
    }
    sets[open[base]].push_back({back, i, logs[i]});
  }
  std::vector<std::vector<std::string>> out;
  for (std::vector<Member>& members : sets) {
    // Oldest first: the highest number first, the current file last (in
    // the order given where two say the same).
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
      return a.back != b.back ? a.back > b.back : a.given < b.given;
    });
    std::vector<std::string> files;
    for (const Member& m : members) files.push_back(m.name);
    out.push_back(std::move(files));
  }
  return out;
}

bool NewestFirst(const std::vector<LogTraceLine>& sample) {
  // The module's milliseconds, and the host's prefix where it begins with
  // its time (a prefix that holds no time changes too seldom to tell).
  size_t falls = 0, rises = 0, prefixFalls = 0, prefixRises = 0;
  for (size_t i = 1; i < sample.size(); ++i) {
    falls += sample[i].parts.milliseconds < sample[i - 1].parts.milliseconds;
    rises += sample[i].parts.milliseconds > sample[i - 1].parts.milliseconds;
    const int order = sample[i].prefix.compare(sample[i - 1].prefix);
    prefixFalls += order < 0;
    prefixRises += order > 0;
  }
  const auto falling = [](size_t down, size_t up) { return down >= 4 && down >= up * 9; };
  return falling(falls, rises) || (falling(prefixFalls, prefixRises) && rises <= falls);
}

namespace {

bool Seek(std::FILE* file, int64_t at) {
#if defined(_WIN32)
  return _fseeki64(file, at, SEEK_SET) == 0;
#else
  return fseeko(file, off_t(at), SEEK_SET) == 0;
#endif
}

int64_t SizeOf(std::FILE* file) {
#if defined(_WIN32)
  return _fseeki64(file, 0, SEEK_END) == 0 ? _ftelli64(file) : -1;
#else
  return fseeko(file, 0, SEEK_END) == 0 ? int64_t(ftello(file)) : -1;
#endif
}

// A record's lines held until the line that begins it is read.
constexpr size_t kMaxHeldLines = 256;

}  // namespace

bool ReadLogNewestFirst(const std::string& path, LogScanner& scanner, std::string* error) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenFile(path, "rb"), std::fclose);
  const auto failed = [&] {
    *error = std::strerror(errno);
    return false;
  };
  if (file == nullptr) return failed();
  std::vector<char> block(1 << 16);
  // The lines are numbered as the file has them: count them first.
  size_t lines = 0, got = 0;
  bool endsWithLineEnd = true;
  while ((got = std::fread(block.data(), 1, block.size(), file.get())) > 0) {
    lines += size_t(std::count(block.begin(), block.begin() + std::ptrdiff_t(got), '\n'));
    endsWithLineEnd = block[got - 1] == '\n';
  }
  if (std::ferror(file.get()) != 0) return failed();
  if (!endsWithLineEnd) ++lines;
  const int64_t size = SizeOf(file.get());
  if (size < 0) return failed();
  // Lines come from the end; `held` keeps those after the current one, in
  // the file's order, until a line with the marker takes them.
  std::vector<std::pair<size_t, std::string>> held;
  std::string partial;  // the start of the line the block began inside, read last
  size_t number = lines + 1;
  const auto feed = [&scanner](size_t at, const std::string& text) {
    scanner.NumberNextLine(at);
    scanner.Feed(text);
    scanner.Feed("\n");
  };
  const auto line = [&](std::string text) {
    --number;
    if (FindMarker(text) == std::string::npos) {
      if (held.size() >= kMaxHeldLines) {
        for (const auto& [at, rest] : held) feed(at, rest);
        held.clear();
      }
      held.insert(held.begin(), {number, std::move(text)});
      return;
    }
    feed(number, text);
    for (const auto& [at, rest] : held) feed(at, rest);
    held.clear();
  };
  // A last line end ends no line after it.
  bool afterLast = endsWithLineEnd;
  for (int64_t end = size; end > 0;) {
    const int64_t start = std::max<int64_t>(0, end - int64_t(block.size()));
    const size_t length = size_t(end - start);
    if (!Seek(file.get(), start) || std::fread(block.data(), 1, length, file.get()) != length) return failed();
    std::string_view text(block.data(), length);
    std::string tail = std::move(partial);
    // The last line of the block goes on with what was read after it.
    for (size_t cut = text.rfind('\n'); cut != std::string_view::npos; cut = text.rfind('\n')) {
      std::string piece(text.substr(cut + 1));
      piece += tail;
      tail.clear();
      if (!afterLast) line(std::move(piece));
      afterLast = false;
      text = text.substr(0, cut);
    }
    partial.assign(text);
    partial += tail;
    end = start;
  }
  if (size > 0 && !afterLast) line(std::move(partial));
  for (const auto& [at, rest] : held) feed(at, rest);
  scanner.EndFile();
  return true;
}

}  // namespace qorahost
