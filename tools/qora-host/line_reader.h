// The lines of the command language as they arrive: from a script file,
// standard input or a text in memory (a script read from a pipe, kept for
// its second pass). Lines end in LF, CRLF or a lone CR; a UTF-8 byte order
// mark at the start is skipped. A line is at most kMaxLineBytes long, UTF-8
// and free of NUL bytes; anything else ends the reading with one message
// that names the source, and the line where there is one.
//
// Nothing but the line being read is held, so that a script of any length
// reads in the same memory. A read returns as soon as a line end arrives, so
// that a shell fed through a pipe runs each line when it comes: a CR ends
// its line at once, and an LF right after it is skipped by the next read.
//
// Not thread-safe; one reader per stream.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace qorahost {

// The longest line of a script or of the shell's input, in bytes.
inline constexpr size_t kMaxLineBytes = size_t(64) << 10;

// How much of an offending text a message quotes: at most this many bytes,
// cut at a UTF-8 boundary and marked with "...".
inline constexpr size_t kQuotedBytes = 40;
std::string Excerpt(std::string_view text);

class LineReader {
 public:
  // How the messages name a text that is not one: a script's or the shell's.
  enum class Source : unsigned char { kScript, kShell };

  // Reads `file` (not owned; it stays open) under the name `title`.
  LineReader(std::FILE* file, std::string title, Source source);
  // Reads `text`, which outlives the reader.
  LineReader(std::string_view text, std::string title, Source source);

  // The next line without its end; false at the end of the input, or at a
  // failure that error() names.
  bool Next(std::string* line);

  int lineNumber() const { return number_; }  // the line Next gave or failed at
  // Empty at the end of the input, else the one line that says why the reading
  // ended: "qora-host: cannot read <stdin>: Is a directory", "s.qs:3: a line
  // longer than 65536 bytes, the most a line may hold: 'get NTMP ...'".
  const std::string& error() const { return error_; }
  // Whether the system failed the read (rather than the text being wrong).
  bool readFailed() const { return readFailed_; }

 private:
  int Get();
  bool Fail(std::string text);
  bool NotText(const std::string& problem);

  std::FILE* file_ = nullptr;
  std::string_view text_;
  size_t at_ = 0;  // in text_
  std::string title_;
  Source source_;
  int number_ = 0;
  bool started_ = false;    // the byte order mark has been looked for
  bool afterCr_ = false;    // the last line ended in CR: an LF next belongs to it
  bool ended_ = false;
  bool readFailed_ = false;
  std::string error_;
};

}  // namespace qorahost
