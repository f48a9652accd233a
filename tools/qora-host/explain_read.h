// Reading the logs explain is given: each file's bytes, decompressed, and
// decoded to UTF-8 for the log scanner (log_reader.h); the rotation sets
// among them. A host
// writes its log in UTF-8 (or any byte-wise encoding), or, as a Windows
// service may, in UTF-16: little- or big-endian, with a byte-order mark or
// without one (then told by the NUL bytes of its ASCII characters).
//
// Not thread-safe; one reader reads one file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qorahost {

class LogScanner;
struct LogTraceLine;

enum class TextEncoding : uint8_t { kBytes, kUtf16Le, kUtf16Be };

struct DetectedEncoding {
  TextEncoding encoding = TextEncoding::kBytes;
  bool byteOrderMark = false;
};

// "UTF-16LE (byte-order mark)", "UTF-16BE (no byte-order mark: by its NUL
// bytes)"; empty for a byte-wise log.
std::string EncodingText(DetectedEncoding detected);

// The encoding a file's first bytes show (at least a few hundred of them, or
// the whole file when shorter), and the length of its byte-order mark.
DetectedEncoding DetectEncoding(std::string_view head, size_t* markBytes);

// Feeds a file's bytes to a scanner as UTF-8, in chunks of any size.
class LogDecoder {
 public:
  explicit LogDecoder(LogScanner& scanner) : scanner_(scanner) {}
  void Feed(std::string_view bytes);
  // The end of the file: what was held back is decoded and the scanner's
  // file ends (`more`: as LogScanner::EndFile's).
  void End(bool more = false);
  DetectedEncoding detected() const { return detected_; }

 private:
  void Decide();
  void Decode(std::string_view bytes);

  LogScanner& scanner_;
  bool decided_ = false;
  std::string head_;  // bytes held until the encoding is decided
  DetectedEncoding detected_;
  std::string pending_;  // an odd byte of a UTF-16 unit
  uint32_t highSurrogate_ = 0;
  std::string utf8_;
};

// A thread id in a host's prefix, in one of the forms hosts write.
struct ThreadField {
  const char* form;  // "[tid N]", said in the summary
  // The id in the prefix, or an empty view.
  std::string_view (*find)(std::string_view prefix);
  // The form says it is the thread ("tid", or the thread after the
  // process): it is one even where it holds one value on every line.
  bool named = false;
};
// The forms tried, in order: [tid N], tid=N, tid="N", TID:N, [pid:tid],
// pid.tid, (N), [hex], a tab-separated number column, a number column.
const std::vector<ThreadField>& ThreadFields();

// A log opened for reading by its UTF-8 name ("-": standard input), plain
// or compressed (gzip, xz, zstd: told by its first bytes), read as its
// decompressed bytes. This build for Windows reads gzip only; an xz or zstd
// log is refused by name.
class LogFile {
 public:
  LogFile();
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // False with `error()` set when the file cannot be opened.
  bool Open(const std::string& path);
  // Up to `size` bytes of the log; 0 at its end or on an error (then
  // `error()` says why, in a few words).
  size_t Read(char* data, size_t size);
  const std::string& error() const { return error_; }
  // "gzip", "xz", "zstd", or empty for a plain log.
  const char* compression() const;

 private:
  struct Decompressor;
  size_t ReadRaw(char* data, size_t size);

  std::FILE* file_ = nullptr;
  bool standardInput_ = false;
  std::string head_;  // the first bytes, read to tell the compression
  size_t headAt_ = 0;
  std::unique_ptr<Decompressor> decompressor_;
  std::string error_;
};

// Reads the open log to its end through `decoder`, stopping early when
// `stop()` says so; `more`: the next file of its rotation set follows.
// Returns false on a read error (the file's error() tells).
template <typename Stop>
bool ReadLog(LogFile& file, LogDecoder& decoder, bool more, Stop stop) {
  std::vector<char> buffer(1 << 16);
  size_t got = 0;
  while (!stop() && (got = file.Read(buffer.data(), buffer.size())) > 0) decoder.Feed({buffer.data(), got});
  if (!file.error().empty()) return false;
  decoder.End(more);
  return true;
}

// Whether the module's lines in a log's first lines run back in time, as an
// export written newest first does (their milliseconds falling from one line
// to the next nearly always).
bool NewestFirst(const std::vector<LogTraceLine>& sample);

// Feeds a plain byte-wise log to `scanner` from its last record to its first,
// each record in its own order (a line with the module's marker, then the
// lines after it up to the next such line, where its message goes on), each
// line with its number in the file. Memory stays flat: a run of lines
// without the marker longer than a few hundred is fed as it comes. False
// with `error` set on a read error.
bool ReadLogNewestFirst(const std::string& path, LogScanner& scanner, std::string* error);

// The logs as they are read: each rotation set ("host.log.2",
// "host.log.1.gz", "host.log") gathered, where its first member stands, into
// one entry whose files go oldest first; any other log an entry of its own.
std::vector<std::vector<std::string>> RotationSets(const std::vector<std::string>& logs);

}  // namespace qorahost
