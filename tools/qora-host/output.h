// What the simulator prints: one entry per thing that happened, either as
// a line a person reads (coloured by kind and trace level on a terminal) or
// as one JSON object a line. Errors go to their own stream as text, and to
// the one JSON stream as objects of kind "error".
//
// Not thread-safe; the simulator prints from one thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qorahost {

enum class EntryKind : uint8_t {
  kCommand,      // a command of the script or shell
  kTrace,        // a trace line of the module
  kHostCall,     // a service the module called, and the host's answer
  kParticipant,  // an announced participant, decoded
  kResult,       // what a call into the module returned
  kViolation,    // a finding of the contract audit
  kExpect,       // an expectation, met or failed
  kNote,         // anything else the simulator says
  kSummary,
  kError,        // the command line, a script or the module is wrong; the run ends
  kStart,        // the first JSON line: the schema and the tool's version
  kVerdict,      // the last line of a run: PASS or FAIL, the counts, the exit status
  kLogFinding,   // explain: what is wrong with a log rather than with the module
  kHostFinding,  // a line of the checked build on what the host did wrong
};

// The version of the JSON lines' schema, in the start object.
inline constexpr int kJsonSchema = 1;

enum class ColorMode : uint8_t { kAuto, kAlways, kNever };

class Reporter {
 public:
  // `json`: one object a line, errors included. `color` applies to text
  // output only; text errors go to `err`, uncoloured.
  Reporter(std::ostream& out, std::ostream& err, bool json, bool color);

  // `text` is the human line (may span lines); `fields` go into the JSON
  // object together with "kind" and "text". For kTrace, `level` picks the
  // colour; for kExpect, `ok` does.
  void Emit(EntryKind kind, const std::string& text, nlohmann::json fields = nlohmann::json::object(),
            int32_t level = 0, bool ok = true);

  // One error: a line of text on `err`, or {"kind": "error", "text",
  // "exitCode"} on the JSON stream.
  void Error(const std::string& text, int exitCode);

  // JSON output begins with {"kind": "start", "schema", "version"}, written
  // before the first entry (an error included).
  void SetVersion(std::string version) { version_ = std::move(version); }
  // Quiet: only failed expectations, violations, log findings, errors and the verdict.
  void SetQuiet(bool quiet) { quiet_ = quiet; }

  bool json() const { return json_; }
  // The first write to `out` that failed, as errno gave it (0: none).
  int writeError() const { return writeError_; }
  // Whether that write failed because its reader has gone, as `closed`
  // said when asked right after it (platform.h's OutputClosed for the
  // standard output; without one, never).
  void SetClosedCheck(bool (*closed)(int error)) { closedCheck_ = closed; }
  bool outputClosed() const { return outputClosed_; }

 private:
  void Write(const std::string& line);

  std::ostream& out_;
  std::ostream& err_;
  bool json_;
  bool color_;
  bool quiet_ = false;
  bool started_ = false;
  std::string version_;
  int writeError_ = 0;
  bool (*closedCheck_)(int error) = nullptr;
  bool outputClosed_ = false;
};

// The text as a terminal may show it: control bytes (C0, DEL, C1) but tab and
// newline as \xNN (\u00NN for C1), and bytes that are not UTF-8 as \xNN.
std::string Printable(std::string_view text);

// The length of the whole UTF-8 sequence that starts at text[i], or 0 where
// none does (a stray or cut byte).
size_t Utf8SequenceAt(std::string_view text, size_t i);

// Whether to colour, for a mode and the output stream's file descriptor:
// kAuto colours a terminal unless NO_COLOR is set to anything non-empty or
// TERM is "dumb"; kAlways and kNever hold whatever the environment says. On
// Windows a console must also take virtual-terminal sequences, which this
// switches on (console.h). Defined with the platform (platform_*.cpp).
bool UseColor(ColorMode mode, int fd);
// The same decision from its inputs; null stands for an unset variable.
bool ColorWanted(ColorMode mode, bool terminal, const char* noColor, const char* term);

}  // namespace qorahost
