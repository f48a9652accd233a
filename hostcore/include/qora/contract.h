// The module's contract as the host knows it: for every GET and SET action
// code, the surrogate primitive the module must execute (and how it chooses
// between the AC and the DC one), the records it hands the primitive and what
// it traces when it cannot serve the request; the events it follows; the
// primitives it executes of its own; the two participant-create records it
// announces at start-up.
//
// This is the host side's one description of the contract: the tests, the
// simulator's audit and demo, the fuzzers and their seeds all read it. It is
// the oracle they hold the module to, so it is written from the host's side
// and shares nothing with the module's own tables; primitive ids are written
// out as numbers, so that a wrong number in the vocabulary or in the module
// shows up against them.
//
// Constant data and pure functions: safe from any thread at any time. Every
// text is a constant that lives as long as the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kor_iface.h"

namespace qora {

// The cached power source: 0 AC, 1 DC; the module starts without one (-1),
// and any value other than 0 and 1 makes a choice by the power source fail.
inline constexpr int32_t kPowerSourceAc = 0;
inline constexpr int32_t kPowerSourceDc = 1;
inline constexpr int32_t kPowerSourceNone = -1;

// A primitive as the host's catalogue lists it.
struct Primitive {
  uint16_t id = 0;  // 0: no primitive
  const char* name = nullptr;
};

// How a request row chooses the primitive it executes.
enum class PrimitiveRule : uint8_t {
  kFixed,          // one primitive, `ac`
  kByCode,         // by the code's last letter: "A" takes `ac`, "D" takes `dc`
  kByPowerSource,  // by the cached power source: 0 `ac`, 1 `dc`; any other is refused
  kAcOnly,         // the cached power source must be 0 (`ac`); any other is refused
  kClear,          // `ac` for power source 0 or 1, which is sent as the request; any other is refused
  kNone,           // no primitive: the module answers itself ("GEU0")
};

// The request record a SET row hands its primitive.
enum class SetRequest : uint8_t {
  kHost,         // the host's own request record, passed on unchanged
  kPowerSource,  // a UINT32 record of 4/4 bytes holding the cached power source
};

// One row of the GET table. Every primitive of a GET row gets a VOID request
// record (no buffer, lengths 0/0) and a response record of `responseType`
// whose buffer of `answerSize` bytes is zeroed before the call (lengths
// answerSize/answerSize); on success the module copies `answerSize` bytes into
// the host's response and sets its data length to `answerSize`.
struct GetCodeRow {
  char code[5];                    // the four characters, "NTMP"
  const char* function;            // the handler's trace function name
  PrimitiveRule rule;
  Primitive ac;                    // the AC primitive, or the only one
  Primitive dc;                    // the DC primitive, where the row has one
  uint8_t instance;
  uint32_t answerSize;             // 4, or 16 for "GEC1"
  uint32_t responseType;           // of the module's own response record
  const char* failureWarning;      // traced when the primitive fails or is refused; null for "GEU0"
  const char* powerSourceWarning;  // traced first when the power source is refused; "%d" is its value

  constexpr uint32_t value() const { return QoraCode(code); }
};

// One row of the SET table. Every primitive of a SET row gets a VOID response
// record (no buffer, lengths 0/0).
struct SetCodeRow {
  char code[5];
  const char* function;
  PrimitiveRule rule;
  Primitive ac;
  Primitive dc;
  uint8_t instance;
  // Traced when the primitive fails (or, but for the clears, is refused).
  // "%d" is the first word of the host's request read as signed, for the
  // clears the power source; "%s" is the primitive's name.
  const char* failureWarning;
  const char* powerSourceWarning;  // traced when the power source is refused; "%s" as above
  const char* successInfo;         // the clears' Info line on success; "%s" as above

  constexpr uint32_t value() const { return QoraCode(code); }
};

// The whole tables: a code in neither is refused with QORA_E_NOT_IMPLEMENTED
// once binding has succeeded. The sizes are the counts of codes.
std::span<const GetCodeRow> GetCodes();
std::span<const SetCodeRow> SetCodes();
const GetCodeRow* FindGetCode(uint32_t code);
const SetCodeRow* FindSetCode(uint32_t code);

// The primitive a row must execute at this cached power source, or nothing
// when it must execute none (a refused power source, or "GEU0").
std::optional<uint16_t> PrimitiveFor(const GetCodeRow& row, int32_t powerSource);
std::optional<uint16_t> PrimitiveFor(const SetCodeRow& row, int32_t powerSource);

SetRequest RequestOf(const SetCodeRow& row);

// The row's messages as the module formats them.
std::string PowerSourceWarning(const GetCodeRow& row, int32_t powerSource);
std::string FailureWarning(const SetCodeRow& row, int32_t requestValue, int32_t powerSource);
std::string PowerSourceWarning(const SetCodeRow& row);
std::string SuccessInfo(const SetCodeRow& row);  // empty for a row without one

// The row whose primitive this is (its AC or DC one), or null.
const GetCodeRow* FindGetCodeExecuting(uint16_t primitiveId);
const SetCodeRow* FindSetCodeExecuting(uint16_t primitiveId);

// The primitives the module executes besides the rows' own: the participant
// type (binding), the NVAPI action off and on, the auto-enumeration list.
std::span<const Primitive> OwnPrimitives();
// Every primitive the module may execute, ascending by id, each once.
std::vector<Primitive> UsedPrimitives();

// --- Events ---------------------------------------------------------------

enum class EventEffect : uint8_t {
  kTraceLevel,   // the 32-bit value becomes the trace level
  kPowerSource,  // the 32-bit value becomes the cached power source
  kUnbind,       // the bound participant went away
};

// The events the module follows; it refuses every other with
// QORA_E_NOT_SUPPORTED.
struct FollowedEvent {
  uint32_t type;
  EventEffect effect;
  // True: registered by ActionCreate after a successful start-up for
  // `participant`, unregistered by ActionDestroy. False: registered by
  // binding for the participant it binds, unregistered when that
  // participant's unregistration arrives.
  bool registeredAtCreate;
  uint64_t participant;  // for registeredAtCreate
};

std::span<const FollowedEvent> FollowedEvents();  // in the order ActionCreate registers them
const FollowedEvent* FindFollowedEvent(uint32_t type);

// --- Participant announcements ----------------------------------------------

// What differs between the two participants the module announces.
struct ParticipantFacts {
  const char* name;
  uint32_t code;
  const char* description;
  const char* acpiDeviceId;
  int32_t domainType;
};

std::span<const ParticipantFacts> Participants();  // in the order they are announced
const ParticipantFacts* FindParticipant(int32_t domainType);

// The participant-create record the module must send for the participant.
ParticipantCreateRecord ParticipantRecord(const ParticipantFacts& participant);

// The record's fields in order, covering its 626 bytes without a gap.
struct RecordField {
  size_t offset;
  size_t width;
  const char* name;
};
std::span<const RecordField> ParticipantRecordFields();

}  // namespace qora
