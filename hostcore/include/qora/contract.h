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
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kor_iface_cpp.h"

namespace qora {

// The cached power source: 0 AC, 1 DC; the module starts without one (-1),
// and any value other than 0 and 1 makes a choice by the power source fail.
inline constexpr int32_t kPowerSourceAc = 0;
inline constexpr int32_t kPowerSourceDc = 1;
inline constexpr int32_t kPowerSourceNone = -1;

// A primitive of the host's catalogue, by its id; its name is the
// vocabulary's (PrimitiveName), never written a second time here.
struct Primitive {
  uint16_t id = 0;  // 0: no primitive
  const char* name() const;
};

// How a request row chooses the primitive it executes. The names and their
// order are those of the module's own tables, so that a row reads the same
// on both sides.
enum class PrimitivePick : uint8_t {
  kOnly,           // one primitive, `ac`
  kByCode,         // by the code's last letter: "A" takes `ac`, "D" takes `dc`
  kByPowerSource,  // by the cached power source: 0 `ac`, 1 `dc` (refused for a row
                   // without one, as GET "NPLL"); any other is refused
  kClear,          // `ac` for power source 0 or 1, which is sent as the request; any other is refused
  kAnswersItself,  // no primitive: the module answers itself ("GEU0")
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
  PrimitivePick pick;
  Primitive ac;                    // the AC primitive, or the only one
  Primitive dc;                    // the DC primitive, where the row has one
  uint8_t instance;
  uint32_t responseType;           // of the module's own response record
  uint32_t answerSize;             // 4, or 16 for "GEC1"
  const char* failureWarning;      // traced when the primitive fails or is refused; null for "GEU0"
  const char* powerSourceWarning;  // traced first when the power source is refused; "%d" is its value

  constexpr uint32_t value() const { return QoraCode(code); }
};

// One row of the SET table. Every primitive of a SET row gets a VOID response
// record (no buffer, lengths 0/0).
struct SetCodeRow {
  char code[5];
  const char* function;
  PrimitivePick pick;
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

// A message format filled as the module's formatter fills it: %d, %u, %s,
// %X with a zero flag and a width, and the ll forms for 64-bit values. A %p
// ends the text: what it prints is the platform's, so only the text before it
// is known (`complete` false).
// Arguments convert implicitly, so that a call reads like the module's.
struct MessageArg {
  template <typename T>
    requires std::is_integral_v<T>
  constexpr MessageArg(T value)
      : number(std::is_signed_v<T> ? static_cast<uint64_t>(static_cast<int64_t>(value))
                                   : static_cast<uint64_t>(value)) {}
  constexpr MessageArg(const char* value) : text(value != nullptr ? value : ""), isText(true) {}

  uint64_t number = 0;  // the value's bits, sign-extended
  std::string_view text;
  bool isText = false;
};
struct FormattedMessage {
  std::string text;
  bool complete = true;
};
FormattedMessage FormatMessage(const char* format, std::initializer_list<MessageArg> args = {});
// The same into `out`, whose text is replaced (its memory kept).
void FormatMessageInto(FormattedMessage& out, const char* format, std::initializer_list<MessageArg> args = {});
// Whether a message the module wrote is the one formatted: the same text,
// ended by the newline the module adds to a message without one (for a
// message not complete, one that begins with it).
bool MessageMatches(const FormattedMessage& expected, std::string_view found);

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
inline constexpr Primitive kParticipantTypePrimitive{GET_PARTICIPANT_TYPE};
inline constexpr Primitive kNvapiOffPrimitive{SET_NVAPI_ACTION_STATE_DISABLE};
inline constexpr Primitive kNvapiOnPrimitive{SET_NVAPI_ACTION_STATE_ENABLE};
inline constexpr Primitive kAutoEnumPrimitive{GET_AUTO_ENUM_LIST};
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
  const char* domainTypeName;  // as the auto-enumeration list names it in full
  const char* function;        // the trace function name of its announcement
};

std::span<const ParticipantFacts> Participants();  // in the order they are announced
const ParticipantFacts* FindParticipant(int32_t domainType);
// The one binding accepts: the KORAX GPU.
const ParticipantFacts& GpuParticipant();

// The participant-create record the module must send for the participant.
ParticipantCreateRecord ParticipantRecord(const ParticipantFacts& participant);

// The record's fields in order, covering its 626 bytes without a gap.
struct RecordField {
  size_t offset;
  size_t width;
  const char* name;
};
std::span<const RecordField> ParticipantRecordFields();

// The auto-enumeration list: the module asks for it with a STRING response
// of this many bytes first, and once more with the size the host asks for
// with QORA_E_NEED_LARGER_BUFFER.
inline constexpr uint32_t kAutoEnumFirstSize = 128;

// Whether the list (its text up to the first NUL) names the participant's
// domain type, so that the module must leave the participant to the host:
// one of its "|"-separated tokens is the domain type's name in full or
// without the "QORA_DOMAIN_TYPE_" prefix, in any letter case.
bool ListNames(std::string_view list, const ParticipantFacts& participant);

// --- Trace lines --------------------------------------------------------------

inline constexpr int32_t kTraceError = 1;
inline constexpr int32_t kTraceWarning = 2;
inline constexpr int32_t kTraceInfo = 3;
inline constexpr int32_t kTraceDebug = 4;

// A line the module writes at a fixed place: its level, the function it
// names and its message format (for FormatMessage). The module ends the line
// with a newline unless the message ends in one. The rows' own messages are
// in the rows, at level 2 (their success Info at level 3).
struct TraceSite {
  int32_t level;
  const char* function;
  const char* format;
};

inline constexpr char kInfoExitFormat[] = "Info: Exit status = %s(%d)";
inline constexpr char kDebugExitFormat[] = "Debug: Exit status = %s(%d)";
inline constexpr char kEntryFormat[] = "Info: Entry";
inline constexpr char kRequiredNullFormat[] = "Error: Required input parameter is NULL";
inline constexpr char kP1TooSmallFormat[] = "Error: P1 buffer too small: %d";
inline constexpr char kBindFailedFormat[] = "Debug: Failed to initialize NVAPI";

// ActionCreate and its start-up sequence.
inline constexpr TraceSite kCreateEntry{kTraceInfo, "ActionCreate", kEntryFormat};
inline constexpr TraceSite kCreateNotSupported{
    kTraceError, "ActionCreate", "Error: Interface not supported: Type = %d, size = %d, ver = %d; Req %d:%d:%d"};
inline constexpr TraceSite kCreateChangingLevel{kTraceInfo, "ActionCreate", "Info: Changing trace level to %d\n"};
inline constexpr TraceSite kCreateChangedLevel{kTraceInfo, "ActionCreate", "Info: Changed trace level to %d\n"};
inline constexpr TraceSite kCreateServiceNull{kTraceError, "ActionCreate", "Error: QORA access pointer is NULL"};
inline constexpr TraceSite kCreateSelfExists{kTraceWarning, "InitializeActionWin",
                                             "Warning: Self Ptr not NULL before init."};
// Whether ActionCreate accepts the record's type, size and version.
inline bool InterfaceAccepted(const ActionInterface& record) {
  return record.interfaceType == kQoraInterfaceType && record.recordSize >= kQoraInterfaceSize &&
         record.interfaceVersion == kQoraInterfaceVersion;
}

inline constexpr TraceSite kCreateNullRecord{kTraceError, "ActionCreate", "Error: Action interface pointer is NULL"};
inline constexpr TraceSite kCreateFailed{kTraceWarning, "InitializeActionWin", "Warning: Initialization failed!!!"};
inline constexpr TraceSite kCreateCreated{kTraceInfo, "ActionCreate", "Info: \nCREATED KOR ACTION\n  KOR Ctx: %p\n"};
inline constexpr TraceSite kCreateExit{kTraceInfo, "ActionCreate", kInfoExitFormat};
inline constexpr TraceSite kNvapiOffFailed{kTraceInfo, "UnregisterNvapi", "Info: Unable to uninitialize the NVAPI\n"};
inline constexpr TraceSite kNvapiOn{kTraceInfo, "RegisterNvapi", "Info: Successfully initialized NVAPI\n"};
inline constexpr TraceSite kNvapiOnFailed{kTraceInfo, "RegisterNvapi", "Info: Unable to initialize the NVAPI\n"};
inline constexpr TraceSite kAutoEnumLarger{
    kTraceDebug, "IsAutoEnumerationEnabled", "Debug: Re-malloc: original buffer size %u; New buffer size %u byte\n"};
inline constexpr TraceSite kAutoEnumFailed{kTraceDebug, "IsAutoEnumerationEnabled",
                                           "Debug: Primitive failure, enumeration disallowed\n"};
inline constexpr TraceSite kAutoEnumEmpty{kTraceDebug, "IsAutoEnumerationEnabled",
                                          "Debug: Empty list present, assuming enumeration allowed\n"};
// Under the announcing participant's own function name.
inline constexpr char kNotAnnouncedFormat[] = "Debug: Auto-enumeration disabled, participant will not be created.\n";

// ActionDestroy.
inline constexpr TraceSite kDestroyEntry{kTraceInfo, "ActionDestroy", kEntryFormat};
inline constexpr TraceSite kDestroyExit{kTraceInfo, "ActionDestroy", kInfoExitFormat};

// The service wrappers.
inline constexpr TraceSite kSendMissing{kTraceWarning, "ActionSendEvent", "Warning: Send event pointer not available"};
inline constexpr TraceSite kSending{kTraceDebug, "ActionSendEvent", "Debug: Sending %s event to QORA"};
inline constexpr TraceSite kSendExit{kTraceDebug, "ActionSendEvent", kDebugExitFormat};
inline constexpr TraceSite kRegisterMissing{kTraceError, "ActionRegisterEvent",
                                            "Error: Event registration function pointer not initialized"};
inline constexpr TraceSite kRegistering{kTraceDebug, "ActionRegisterEvent",
                                        "Debug: NVAPI KOR is registering for event: %s \n"};
inline constexpr TraceSite kUnregisterMissing{
    kTraceError, "ActionUnregisterEvent",
    "Error: Trying to unregister event but registration function pointer not initialized"};
inline constexpr TraceSite kUnregistering{kTraceDebug, "ActionUnregisterEvent",
                                          "Debug: NVAPI KOR is unregistering for event: %s \n"};
inline constexpr TraceSite kExecuteMissing{kTraceError, "ActionExecutePrimitive",
                                           "Error: Primitive execution function pointer not initialized"};
inline constexpr TraceSite kExecuting{kTraceDebug, "ActionExecutePrimitive",
                                      "Debug: Executing primitive: PartID 0x%016llX, PrimID %d, Instance %d"};
inline constexpr TraceSite kExecuteExit{kTraceDebug, "ActionExecutePrimitive", kDebugExitFormat};

// Binding and the readiness test.
inline constexpr TraceSite kBindNoSelf{kTraceWarning, "InitializeNvapi", "Warning: Global self ptr NULL after init"};
inline constexpr TraceSite kBindAlready{kTraceInfo, "InitializeNvapi",
                                        "Info: NV Participant instance already loaded as: [%llu]"};
inline constexpr TraceSite kBindNotKorax{kTraceWarning, "Korax_LoadParticipant",
                                         "Warning: Can only initialize w/ KORAX participant ID"};
inline constexpr TraceSite kBindLoaded{kTraceInfo, "Korax_LoadParticipant",
                                       "Info: NV Participant instance loaded as: [%llu]"};
// A call back into the module from inside one of its host calls made while
// it holds the context's lock (start-up, binding, unbinding) is refused where
// it would take the lock: the module's choice, which the contract leaves open.
inline constexpr char kReentryRefusedFormat[] =
    "Warning: Re-entrant call refused: this thread already holds the action lock";
inline constexpr TraceSite kBindReentryRefused{kTraceWarning, "InitializeNvapi", kReentryRefusedFormat};
inline constexpr TraceSite kUnbindReentryRefused{kTraceWarning, "UnloadParticipant", kReentryRefusedFormat};
inline constexpr TraceSite kBindFailed{kTraceWarning, "InitializeNvapi", "Warning: Failed to load NV participant"};
inline constexpr TraceSite kNotReady{kTraceWarning, "IsReadyToExecute", "Warning: NVAPI uninitialized, cannot execute."};
// "GEU0"'s own test, under its row's function name.
inline constexpr char kUnitNotReadyFormat[] = "Warning: NVAPI uninitialized for query";

// The lines of ActionGet and ActionSet themselves: the same but for the
// function and the words of two of them.
struct RequestSites {
  TraceSite missing, sizeMismatch, p1TooSmall, executing, bindFailed, exit;
};
constexpr RequestSites MakeRequestSites(const char* function, const char* sizeMismatch, const char* executing) {
  return {{kTraceError, function, kRequiredNullFormat}, {kTraceError, function, sizeMismatch},
          {kTraceError, function, kP1TooSmallFormat},   {kTraceDebug, function, executing},
          {kTraceDebug, function, kBindFailedFormat},   {kTraceDebug, function, kDebugExitFormat}};
}
inline constexpr RequestSites kGetSites = MakeRequestSites(
    "ActionGet", "Error: Response buffer size/type mismatch: Len = %d, Type = %s", "Debug: Executing KOR GET Action: 0x%08X");
inline constexpr RequestSites kSetSites = MakeRequestSites(
    "ActionSet", "Error: Request buffer size/type mismatch: Len = %d, Type = %s", "Debug: Executing KOR SET Action:  0x%08X");
inline constexpr TraceSite kGetResponseLength{kTraceDebug, "ActionGet", "Debug: Response length: %d\n"};

// ActionReceiveEvent.
inline constexpr TraceSite kEventSizeMismatch{kTraceError, "ActionReceiveEvent",
                                              "Error: Data buffer size/type mismatch: Len = %d, Type = %s"};
inline constexpr TraceSite kEventReceived{kTraceDebug, "ActionReceiveEvent", "Debug: Received %s event\n"};
inline constexpr TraceSite kEventMissing{kTraceError, "ActionReceiveEvent", kRequiredNullFormat};
inline constexpr TraceSite kEventTooSmall{kTraceError, "ActionReceiveEvent", "Error: Data buffer too small: Len = %d"};
inline constexpr TraceSite kEventLevelChanged{kTraceInfo, "ActionReceiveEvent", "Info: Trace level changed to %d\n"};
inline constexpr TraceSite kPowerSourceNoSelf{kTraceInfo, "HandlePowerSourceChanged",
                                              "Info: Global self ptr not yet initialized"};
inline constexpr TraceSite kPowerSourceCached{kTraceInfo, "HandlePowerSourceChanged",
                                              "Info: Nvidia API not yet initialized, power source cached: [%d]"};
inline constexpr TraceSite kUnbindRemoved{kTraceInfo, "ActionReceiveEvent", "Info: KORA Participant has been removed"};
inline constexpr TraceSite kUnbindNotBound{kTraceWarning, "UnloadParticipant",
                                           "Warning: NVAPI uninitialized for destruction of participant"};
inline constexpr TraceSite kUnbindOther{kTraceInfo, "Korax_UnloadParticipant",
                                        "Info: KOR notified of PARTICIPANT_UNREGISTER for non-KORA participant."};
inline constexpr TraceSite kUnbindUnregisterFailed{
    kTraceInfo, "Korax_UnloadParticipant",
    "Info: KOR_NVAPI failed to unregister for PARTICIPANT_UNREGISTER_COMPLETE"};
inline constexpr TraceSite kEventExit{kTraceDebug, "ActionReceiveEvent", kDebugExitFormat};

}  // namespace qora
