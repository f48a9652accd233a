// Reading the logs explain is given: which files a folder holds, and each
// file's bytes decoded to UTF-8 for the log scanner (log_reader.h). A host
// writes its log in UTF-8 (or any byte-wise encoding), or, as a Windows
// service may, in UTF-16: little- or big-endian, with a byte-order mark or
// without one (then told by the NUL bytes of its ASCII characters).
//
// Not thread-safe; one reader reads one file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qorahost {

class LogScanner;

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
  // file ends.
  void End();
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
};
// The forms tried, in order: [tid N], tid=N, tid="N", TID:N, [pid:tid],
// pid.tid, (N), [hex], a tab-separated number column, a number column.
const std::vector<ThreadField>& ThreadFields();

// Reads the open file to its end through `decoder`, stopping early when
// `stop()` says so. Returns false on a read error (errno tells).
template <typename Stop>
bool ReadLog(std::FILE* file, LogDecoder& decoder, Stop stop) {
  std::vector<char> buffer(1 << 16);
  size_t got = 0;
  while (!stop() && (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) decoder.Feed({buffer.data(), got});
  if (std::ferror(file) != 0) return false;
  decoder.End();
  return true;
}

}  // namespace qorahost
