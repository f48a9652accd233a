// Finding the module's trace lines in a host's log.
//
// A host writes each line it receives from the module into its own log,
// usually behind a prefix of its own (a time, a thread, a component), with
// LF, CRLF, CR CR LF or a lone CR, among lines of other components and
// whatever bytes they write, or wrapped in a record of a pipeline's (Unwrap).
// The scanner is fed the log in chunks of any size and hands on, in order,
// each of the module's lines it finds ("KOR_NVAPI:[Function@file#line]<N ms>:
// Level: text") and each place where the log cannot be read as such: a line
// that starts like the module's but does not parse, a line cut off at the end
// of a file, a run of binary data. The "CREATED KOR ACTION" message, which the
// host logs over three lines, is joined again.
//
// It keeps one physical line (at most kMaxLineBytes) and a joined message at
// a time, so that its memory stays flat however long the log is.
//
// Not thread-safe; one scanner reads one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qora/trace_format.h"

namespace qorahost {

inline constexpr std::string_view kModuleMarker = "KOR_NVAPI:[";
// Longer physical lines are cut there; a trace line of the module is far shorter.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

struct LogTraceLine {
  size_t file = 0;  // index into the files of the stream
  size_t line = 0;  // physical line number in that file, from 1
  std::string prefix;  // the host's text before the module's line
  qora::TraceLineParts parts;  // message without its line end; a joined message holds "\n"
  int32_t level = 0;           // by the message's level word, 0 without one
  bool repeatsPrevious = false;  // the physical line before it is the same, byte for byte
  // The physical line is as long as a logger's line buffer (1024 or 4096
  // bytes, or one less): the logger may have cut it there.
  size_t cutAt = 0;
};

// The line lengths at which loggers cut a line.
inline constexpr size_t kLoggerLimits[] = {1023, 1024, 4095, 4096};

enum class LogProblemKind : uint8_t {
  kMalformed,  // starts like the module's line but does not parse
  kTruncated,  // the module's line at the end of a file, without its line end
  kBinary,     // lines holding NUL or other control bytes
  kTooLong,    // a line of the module longer than kMaxLineBytes
  kDuplicated, // a line of the "CREATED" message repeated
  kLineCut,    // a line as long as a logger's line buffer that does not parse
};

struct LogProblem {
  LogProblemKind kind = LogProblemKind::kMalformed;
  size_t file = 0;
  size_t line = 0;     // the first line concerned
  size_t lastLine = 0; // kBinary: the last line of the run
  std::string what;    // the finding's text, printable ASCII only
};

// The level a message's first word names: "Error:" 1 .. "Debug:" 4; else 0.
int32_t LevelOfMessage(std::string_view message);

// Text as it may be echoed on one line: the first `limit` bytes of the
// input (cut before a UTF-8 sequence, "..." added), escaped as output.h's
// Printable escapes them, a newline too.
std::string Excerpt(std::string_view text, size_t limit = 120);

// Where the module's marker stands in the text, from `from` on, at a token
// boundary (not inside another word, as "XKOR_NVAPI:["), or npos.
size_t FindMarker(std::string_view text, size_t from = 0);

// A line in one of the structured forms that logging pipelines write, as
// the plain lines it holds (one per "\n"): a JSON record (the string field
// "message", "msg", "MESSAGE" or "text" that holds the module's marker, or
// any other that does, its escapes decoded, behind the record's other short
// fields as "key=value "), logfmt's msg="...", terminal colour codes around
// the line, rsyslog's "#012" for a newline inside a message. Returns false
// (and `out` unspecified) when the line is in none of them.
bool Unwrap(std::string_view text, std::string* out);

class LogScanner {
 public:
  using LineSink = std::function<void(const LogTraceLine&)>;
  using ProblemSink = std::function<void(const LogProblem&)>;

  LogScanner(LineSink lines, ProblemSink problems) : lines_(std::move(lines)), problems_(std::move(problems)) {}

  // Which functions are the module's: a line of another function may stand
  // between the parts of the "CREATED" message, as other components' lines
  // do (without it, any line with the marker ends the message).
  void SetModuleFunctions(std::function<bool(const std::string& function)> isModuleFunction) {
    isModuleFunction_ = std::move(isModuleFunction);
  }

  // Begins the next file of the stream; its lines are numbered from 1.
  void BeginFile(size_t file);
  void Feed(std::string_view chunk);
  // The number of the next physical line fed (a log read from its end).
  void NumberNextLine(size_t line) { number_ = line - 1; }
  // The end of the current file: a last line without a line end is handled.
  // `more`: the next file of a rotation set follows, the same stream, where
  // a message its last lines began may go on (a host that logs each line of
  // a message on its own may be rotated between them).
  void EndFile(bool more = false);

 private:
  void Physical(std::string_view text, bool terminated, bool cut);
  // One line of the log as plain text (a physical line, or one that a
  // structured line holds).
  void Line(std::string_view text, bool terminated, bool cut, size_t marker);  // marker: where it first stands, or npos
  // A line with the module's marker: the module's line, or a problem.
  void Marked(std::string_view text, size_t at, bool repeats, std::optional<qora::TraceLineParts> parts);
  void Emit(LogTraceLine line);
  void FlushPending();
  void FlushBinary();

  LineSink lines_;
  ProblemSink problems_;
  std::function<bool(const std::string& function)> isModuleFunction_;
  size_t file_ = 0;
  size_t number_ = 0;  // of the line being read
  std::string current_;
  bool currentCut_ = false;
  bool afterCr_ = false;  // the last byte ended a line with CR
  std::string unwrapped_;
  std::string previous_;  // the physical line before, without its line end
  std::string reported_;  // the message of the last trace line passed on, and its line
  size_t reportedAt_ = 0;
  // The start of a "CREATED KOR ACTION" message, waiting for its two lines.
  bool pending_ = false;
  int pendingParts_ = 0;
  int pendingSkipped_ = 0;  // other lines since, at most kMaxLinesBetween
  static constexpr int kMaxLinesBetween = 8;
  LogTraceLine pendingLine_;
  // A run of binary lines not yet reported.
  size_t binaryFirst_ = 0;
  size_t binaryLast_ = 0;
};

}  // namespace qorahost
