// The host's side of the contract broken on purpose (--host-fault): each
// fault is one breach the simulated host commits once, at a fixed point of
// the session, so that the checked build's report on it can be seen and held
// to. The fault names the report it must draw (a piece of its text); the
// session fails when the checked build draws none, or another.
//
// Parsing only; Session commits the faults. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qorahost {

enum class FaultKind : uint8_t {
  kOverrun,     // overrun=PRIMITIVE:BYTES: the service writes past the response buffer
  kDataLength,  // length=PRIMITIVE:N: the service reports data length N, above the buffer
  kEvent,       // event=TYPE[:VALUE][@PARTICIPANT]: an event against the contract
  kShortEvent,  // short-event=TYPE:LENGTH: a 32-bit value's buffer with data length LENGTH
  kCall,        // call=before-create|after-destroy|create-twice|destroy-twice
  kThread,      // thread=during-destroy|lock-wait
  kAutoEnum,    // auto-enum=names-past|needed-not-above|second-1300
};

struct HostFault {
  FaultKind kind = FaultKind::kCall;
  std::string given;  // as given, for messages
  std::string what;  // the variant of kCall, kThread, kAutoEnum
  uint16_t primitive = 0;
  uint32_t count = 0;  // bytes past the buffer, data length, event data length
  uint32_t eventType = 0;
  std::optional<int32_t> value;
  std::optional<uint64_t> participant;
  // A piece of the text of the report the checked build must draw.
  std::string expected;
  // A participant the module, so misled, does not announce in the create
  // the fault is committed in: `expect announced` allows its absence there.
  std::string withheld;
  // Writes past a buffer the module owns: safe only where the checked
  // build's guard lies behind it.
  bool needsGuard() const { return kind == FaultKind::kOverrun; }
};

// The most an overrun may write: the checked build's guard behind each
// buffer is this long, and a longer write would reach memory it does not own.
inline constexpr uint32_t kMaxOverrun = 64;

// Nullopt with *error set ("--host-fault: ...") when the text names no fault.
std::optional<HostFault> ParseHostFault(const std::string& text, std::string* error);

// Every form of fault that --help and the integrators' guide name, with
// instances of it that the demo reaches: the help is written from it, and
// the tests run the demo with each instance.
struct HostFaultForm {
  std::string form;                    // "overrun=PRIMITIVE:BYTES", "call=before-create"
  std::vector<std::string> instances;  // "overrun=290:8", ...
};
const std::vector<HostFaultForm>& HostFaultForms();

// The faults, for --help.
const std::string& HostFaultHelp();

}  // namespace qorahost
