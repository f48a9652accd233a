// What the simulator prints: one entry per thing that happened, either as
// a line a person reads (coloured by kind and trace level on a terminal) or
// as one JSON object a line.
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
};

enum class ColorMode : uint8_t { kAuto, kAlways, kNever };

class Reporter {
 public:
  // `json`: one object a line. `color` applies to text output only.
  Reporter(std::ostream& out, bool json, bool color);

  // `text` is the human line (may span lines); `fields` go into the JSON
  // object together with "kind" and "text". For kTrace, `level` picks the
  // colour; for kExpect, `ok` does.
  void Emit(EntryKind kind, const std::string& text, nlohmann::json fields = nlohmann::json::object(),
            int32_t level = 0, bool ok = true);

  bool json() const { return json_; }

 private:
  std::ostream& out_;
  bool json_;
  bool color_;
};

// Whether to colour, for a mode and the output stream's file descriptor.
bool UseColor(ColorMode mode, int fd);

}  // namespace qorahost
