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
};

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

  bool json() const { return json_; }

 private:
  std::ostream& out_;
  std::ostream& err_;
  bool json_;
  bool color_;
};

// Whether to colour, for a mode and the output stream's file descriptor:
// kAuto colours a terminal unless NO_COLOR is set to anything non-empty or
// TERM is "dumb"; kAlways and kNever hold whatever the environment says. On
// Windows a console must also take virtual-terminal sequences, which this
// switches on (console.h). Defined with the platform (platform_*.cpp).
bool UseColor(ColorMode mode, int fd);
// The same decision from its inputs; null stands for an unset variable.
bool ColorWanted(ColorMode mode, bool terminal, const char* noColor, const char* term);

}  // namespace qorahost
