/*
 * Pulls bytes one at a time from a stream or a view and gathers them into the caller's string
 * until a line end, the end of input or a failure. Byte-level faults stop a line midway, while the
 * UTF-8 check runs on the finished line. Once the input has ended or failed, later reads return
 * false and the error text stays.
 */
#include "line_reader.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>

#include "output.h"
#include "script.h"

namespace qorahost {

// A byte that starts no valid sequence counts as one, so the loop advances. With 39 ASCII bytes
// and then a two-byte character, 39 + 2 exceeds 40 and the cut stays at 39.
std::string Excerpt(std::string_view text) {
  if (text.size() <= kQuotedBytes) return std::string(text);
  size_t cut = 0;
  while (cut < kQuotedBytes) {
    const size_t length = Utf8SequenceAt(text, cut);
    if (cut + std::max<size_t>(length, 1) > kQuotedBytes) break;
    cut += std::max<size_t>(length, 1);
  }
  return std::string(text.substr(0, cut)) + "...";
}

LineReader::LineReader(std::FILE* file, std::string title, Source source)
    : file_(file), title_(std::move(title)), source_(source) {}

LineReader::LineReader(std::string_view text, std::string title, Source source)
    : text_(text), title_(std::move(title)), source_(source) {}

int LineReader::Get() {
  // The cast keeps byte 0xFF from comparing equal to EOF.
  if (file_ == nullptr) return at_ < text_.size() ? static_cast<unsigned char>(text_[at_++]) : EOF;
  return std::getc(file_);
}

bool LineReader::Fail(std::string text) {
  error_ = std::move(text);
  ended_ = true;
  return false;
}

bool LineReader::NotText(const std::string& problem) {
  if (source_ == Source::kShell) return Fail(title_ + " is not text: " + problem + " (commands are UTF-8)");
  return Fail("qora-host: " + title_ + " is not a text script: " + problem +
              " (scripts are UTF-8, and a byte order mark is fine)");
}

bool LineReader::Next(std::string* line) {
  line->clear();
  if (ended_) return false;
  ++number_;
  for (;;) {
    // Cleared before each read so that a stale errno cannot be reported as this read's failure.
    errno = 0;
    const int c = Get();
    if (c == EOF) {
      const int error = errno;
      if (file_ != nullptr && std::ferror(file_)) {
        readFailed_ = true;
        return Fail("qora-host: cannot read " + title_ + ": " + std::strerror(error != 0 ? error : EIO));
      }
      ended_ = true;
      // A last line without a line end is still returned; the call after it yields false.
      if (line->empty()) {
        --number_;  // nothing after the last line end
        return false;
      }
      break;
    }
    if (afterCr_) {
      afterCr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\n') break;
    if (c == '\r') {
      afterCr_ = true;
      break;
    }
    if (c == 0) return NotText("a NUL byte at line " + std::to_string(number_));
    // Tested before the append, so exactly kMaxLineBytes bytes pass and one more fails.
    if (line->size() == kMaxLineBytes) {
      return Fail(title_ + ":" + std::to_string(number_) + ": a line longer than " + std::to_string(kMaxLineBytes) +
                  " bytes, the most a line may hold: '" + Printable(Excerpt(*line)) + "'");
    }
    line->push_back(char(c));
  }
  if (!started_) {
    started_ = true;
    line->erase(0, line->size() - SkipByteOrderMark(*line).size());
  }
  if (const std::optional<std::string> problem = TextProblem(*line, number_)) return NotText(*problem);
  return true;
}

}  // namespace qorahost
