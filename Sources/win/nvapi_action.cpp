// The GPU bridge. Every request becomes one surrogate primitive executed on
// the bound KORAX participant through the host; the GET and SET tables
// (win/nvapi_tables.h) say which. ActionSet and ActionReceiveEvent are written
// here, each as its steps from the host's call to its exit line; ActionGet,
// whose lines name kor_iface, is written there and runs its row here
// (ExecuteGetRow).
#include "win/nvapi_action.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kor_host_checks.h"
#include "kor_records.h"
#include "kor_services.h"
#include "platform/kor_lock.h"
#include "qora_vocabulary.h"
#include "win/nvapi_tables.h"

namespace kor {
namespace {

constexpr char kSourceUnit[] = "nvapi_action.cpp";

// The module's single context record, taken from the heap by ActionCreate
// and given back by ActionDestroy. Its fields are written and read under
// the lock only. What requests and events need of them, and the power source
// that events write, they read from module-scope atomics (g_bound,
// g_powerSource), which outlive every record.
struct ActionSelf {
  uint64_t participantId;  // bound KORAX participant, or kQoraNoParticipant
  bool nvapiEnabled;       // the host's NVAPI action is switched on
  KorLock lock;
};

// The record of the current action, or null while none exists.
std::atomic<ActionSelf*> g_self{nullptr};

// The bound participant as requests and events read it, without the lock:
// the record's participant id while its NVAPI-enabled flag is set, else
// kQoraNoParticipant, also while no action exists. Written with the two,
// under the lock.
std::atomic<uint64_t> g_bound{kQoraNoParticipant};

// The power source of the current action: 0 = AC, 1 = DC, anything else
// unusable; -1 from the start of each action. Written by event 44.
std::atomic<int32_t> g_powerSource{-1};

// The bindings and unbindings that may be using the record. Each counts
// itself here before it reads g_self and leaves once it has let go of the
// record's lock; ActionDestroy unpublishes the record, then waits until none
// is left before it frees it. One that counts itself after the record was
// unpublished finds g_self null, so the wait ends. Requests and events that
// do not bind never touch the record.
std::atomic<uint32_t> g_recordUsers{0};

ActionSelf* Self() { return g_self.load(std::memory_order_acquire); }

// The published record, counted in g_recordUsers; null, and not counted,
// when there is none.
ActionSelf* UseRecord() {
  g_recordUsers.fetch_add(1, std::memory_order_seq_cst);
  ActionSelf* self = g_self.load(std::memory_order_seq_cst);
  if (self == nullptr) g_recordUsers.fetch_sub(1, std::memory_order_release);
  return self;
}

// REQUIRES: UseRecord returned a record, and this thread no longer holds its
// lock or reads it.
void LeaveRecord() { g_recordUsers.fetch_sub(1, std::memory_order_release); }

// The bound participant id, or kQoraNoParticipant while none is bound.
uint64_t BoundParticipant() { return g_bound.load(std::memory_order_acquire); }

bool IsBound() { return BoundParticipant() != kQoraNoParticipant; }

// The two fields changed together. REQUIRES: the lock.
void SetBinding(ActionSelf* self, uint64_t participantId, bool nvapiEnabled) {
  self->participantId = participantId;
  self->nvapiEnabled = nvapiEnabled;
  g_bound.store(nvapiEnabled ? participantId : kQoraNoParticipant, std::memory_order_release);
}

int32_t CachedPowerSource() { return g_powerSource.load(std::memory_order_acquire); }

// Takes the context's lock, or refuses a thread that already holds it: such a
// thread is calling back into the module from inside one of our host calls.
bool AcquireSelf(ActionSelf* self, const char* function) {
  KOR_HOST_CHECK(WaitForStartup, function)();
  if (KorLockAcquireExclusive(&self->lock)) return true;
  KOR_TRACE(kWarning, function)(
      "Warning: Re-entrant call refused: this thread already holds the action lock");
  return false;
}

// ---------------------------------------------------------------------------
// Switching the host's NVAPI action off and on.

int32_t ExecuteNvapiState(uint16_t primitiveId) {
  uint32_t zero = 0;
  QoraData request{QORA_DATA_UINT32, &zero, sizeof zero, sizeof zero};
  QoraData response{QORA_DATA_VOID, nullptr, 0, 0};
  return ActionExecutePrimitive(kQoraHostParticipant, primitiveId, kQoraNoInstance, &request,
                                &response);
}

int32_t UnregisterNvapi(ActionSelf* self) {
  const int32_t status = ExecuteNvapiState(SET_NVAPI_ACTION_STATE_DISABLE);
  if (status != QORA_OK)
    KOR_TRACE(kInfo, "UnregisterNvapi")("Info: Unable to uninitialize the NVAPI\n");
  SetBinding(self, self->participantId, false);
  return status;
}

int32_t RegisterNvapi(ActionSelf* self) {
  const int32_t status = ExecuteNvapiState(SET_NVAPI_ACTION_STATE_ENABLE);
  if (status == QORA_OK) {
    KOR_TRACE(kInfo, "RegisterNvapi")("Info: Successfully initialized NVAPI\n");
  } else {
    KOR_TRACE(kInfo, "RegisterNvapi")("Info: Unable to initialize the NVAPI\n");
  }
  SetBinding(self, self->participantId, status == QORA_OK);
  return status;
}

// ---------------------------------------------------------------------------
// Participant announcements.

constexpr uint32_t kFirstListSize = 128;

// True when the list, the first `length` bytes of `list` up to a NUL, names
// the domain type.
bool ListNames(const char* list, size_t length, int32_t domainType) {
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && list[i] != '|') continue;
    if (i > start && DomainTypeByName({list + start, i - start}) == domainType) return true;
    start = i + 1;
  }
  return false;
}

// Asks the host for its auto-enumeration list; true when a participant of the
// domain type may be announced. The list is read only inside the buffer this
// function owns, whatever lengths the host reports.
bool IsAutoEnumerationEnabled(int32_t domainType) {
  uint32_t size = kFirstListSize;
  char* buffer = static_cast<char*>(std::malloc(size_t(size) + KOR_HOST_GUARD_BYTES));
  if (buffer == nullptr) return true;
  std::memset(buffer, 0, size);
  KOR_HOST_CHECKED(host::ArmGuard(reinterpret_cast<uint8_t*>(buffer), size));
  QoraData list{QORA_DATA_STRING, buffer, size, 0};
  int32_t status = ActionExecutePrimitive(kQoraHostParticipant, GET_AUTO_ENUM_LIST,
                                          kQoraNoInstance, nullptr, &list);
  KOR_HOST_CHECK(Overrun, "IsAutoEnumerationEnabled")(GET_AUTO_ENUM_LIST,
                                                      reinterpret_cast<uint8_t*>(buffer), size);
  if (status == QORA_E_NEED_LARGER_BUFFER) {
    const uint32_t needed = list.dataLength;
    KOR_HOST_CHECK(ListNeededSize, "IsAutoEnumerationEnabled")(needed, size);
    KOR_TRACE(kDebug, "IsAutoEnumerationEnabled")(
        "Debug: Re-malloc: original buffer size %u; New buffer size %u byte\n", size, needed);
    std::free(buffer);
    size = needed;
    buffer = static_cast<char*>(std::malloc(size_t(size) + KOR_HOST_GUARD_BYTES));
    if (buffer == nullptr) {
      KOR_TRACE(kError, "IsAutoEnumerationEnabled")(
          "Error: Failed to re-allocate larger response buffer\n");
      return true;
    }
    std::memset(buffer, 0, size);
    KOR_HOST_CHECKED(host::ArmGuard(reinterpret_cast<uint8_t*>(buffer), size));
    list = QoraData{QORA_DATA_STRING, buffer, size, 0};
    status = ActionExecutePrimitive(kQoraHostParticipant, GET_AUTO_ENUM_LIST, kQoraNoInstance,
                                    nullptr, &list);
    KOR_HOST_CHECK(Overrun, "IsAutoEnumerationEnabled")(GET_AUTO_ENUM_LIST,
                                                        reinterpret_cast<uint8_t*>(buffer), size);
    KOR_HOST_CHECK(ListAgain, "IsAutoEnumerationEnabled")(status, size);
  }
  if (status != QORA_OK || list.buffer == nullptr) {
    KOR_TRACE(kDebug, "IsAutoEnumerationEnabled")(
        "Debug: Primitive failure, enumeration disallowed\n");
    std::free(buffer);
    return false;
  }
  KOR_HOST_CHECK(DataLength, "IsAutoEnumerationEnabled")(GET_AUTO_ENUM_LIST, list);
  KOR_HOST_CHECK(ListNames, "IsAutoEnumerationEnabled")(list);
  const size_t reported = std::min(list.dataLength, size);
  const size_t length = size_t(std::find(buffer, buffer + reported, '\0') - buffer);
  bool enabled = true;
  if (length == 0) {
    KOR_TRACE(kDebug, "IsAutoEnumerationEnabled")(
        "Debug: Empty list present, assuming enumeration allowed\n");
  } else {
    enabled = !ListNames(buffer, length, domainType);
  }
  std::free(buffer);
  return enabled;
}

struct ParticipantFacts {
  const char* function;
  uint32_t participantCode;
  const char* name;
  const char* description;
  const char* acpiDeviceId;
  int32_t domainType;
};

constexpr ParticipantFacts kKoraxParticipant{"CreateKoraxParticipant", 2,        "KORAX",
                                            "KORAX Participant",      "PQXKORAX", QORA_DOMAIN_TYPE_KORAX};
constexpr ParticipantFacts kMcpParticipant{"CreateMcpParticipant", 3,         "MCP",
                                          "MCP Participant",      "PQX3530", QORA_DOMAIN_TYPE_DGFXMCP};
constexpr uint8_t kParticipantGuid[16] = {0x07, 0xE3, 0x78, 0x02, 0xDF, 0xDF, 0x3D, 0x46,
                                          0xA7, 0xB9, 0x9B, 0x1F, 0x1C, 0x78, 0x5F, 0xD9};

int32_t AnnounceParticipant(const ParticipantFacts& facts) {
  ParticipantCreateRecord record{};
  QoraData data{QORA_DATA_STRUCTURE, &record, sizeof record, sizeof record};
  if (!IsAutoEnumerationEnabled(facts.domainType)) {
    KOR_TRACE(kDebug, facts.function)(
        "Debug: Auto-enumeration disabled, participant will not be created.\n");
    return QORA_OK;
  }
  record.leading = 1;
  record.participantCode = facts.participantCode;
  std::memcpy(record.guid, kParticipantGuid, sizeof kParticipantGuid);
  record.constant21 = 27;
  record.constant22 = 3;
  record.constant26 = 8;
  CopyText(record.name, facts.name);
  CopyText(record.acpiDeviceId, facts.acpiDeviceId);
  CopyText(record.description, facts.description);
  char cnjrName[sizeof record.cnjrName] = {};
  BoundedFormat(sizeof cnjrName, cnjrName, "CNJR.%s", facts.name);
  std::memcpy(record.cnjrName, cnjrName, sizeof cnjrName);
  CopyText(record.devicePath, "/sys/class/thermal/");
  CopyText(record.notApplicable, "N/A");
  record.domainType = facts.domainType;
  record.zero482 = 0;
  record.zero490 = 0;
  return ActionSendEvent(&data);
}

int32_t CreateKoraxParticipant() { return AnnounceParticipant(kKoraxParticipant); }
int32_t CreateMcpParticipant() { return AnnounceParticipant(kMcpParticipant); }

// ---------------------------------------------------------------------------
// Binding, unbinding and the readiness test.

int32_t Korax_LoadParticipant(ActionSelf* self, uint64_t participantId) {
  // The answer, with the checked build's guard behind it.
  struct {
    uint32_t domainType = 0;
    KOR_HOST_CHECKED(uint8_t guard[KOR_HOST_GUARD_BYTES];)
  } answer;
  KOR_HOST_CHECKED(host::ArmGuard(reinterpret_cast<uint8_t*>(&answer), sizeof answer.domainType));
  QoraData response{QORA_DATA_UINT32, &answer.domainType, sizeof answer.domainType, 0};
  const int32_t status = ActionExecutePrimitive(participantId, GET_PARTICIPANT_TYPE,
                                                kQoraNoInstance, nullptr, &response);
  KOR_HOST_CHECK(Overrun, "Korax_LoadParticipant")(GET_PARTICIPANT_TYPE,
                                                   reinterpret_cast<const uint8_t*>(&answer),
                                                   sizeof answer.domainType);
  if (status != QORA_OK || answer.domainType != uint32_t(QORA_DOMAIN_TYPE_KORAX)) {
    KOR_TRACE(kWarning, "Korax_LoadParticipant")(
        "Warning: Can only initialize w/ KORAX participant ID");
    return QORA_E_INVALID_PARTICIPANT_ID;
  }
  if (!self->nvapiEnabled && RegisterNvapi(self) != QORA_OK)
    return QORA_E_NOT_INITIALIZED;
  KOR_TRACE(kInfo, "Korax_LoadParticipant")("Info: NV Participant instance loaded as: [%llu]",
                                            static_cast<unsigned long long>(participantId));
  ActionRegisterEvent(participantId, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE);
  SetBinding(self, participantId, self->nvapiEnabled);
  return QORA_OK;
}

void TraceAlreadyLoaded(uint64_t participantId) {
  KOR_TRACE(kInfo, "InitializeNvapi")("Info: NV Participant instance already loaded as: [%llu]",
                                      static_cast<unsigned long long>(participantId));
}

void TraceNoSelf() {
  KOR_TRACE(kWarning, "InitializeNvapi")("Warning: Global self ptr NULL after init");
}

}  // namespace

int32_t InitializeNvapi(uint64_t participantId) {
  // Without a record, not counted: requests that keep coming while
  // ActionDestroy waits for the count would hold it above zero.
  if (Self() == nullptr) {
    TraceNoSelf();
    return QORA_E_UNSPECIFIED;
  }
  const uint64_t bound = BoundParticipant();
  if (bound != kQoraNoParticipant) {
    TraceAlreadyLoaded(bound);
    return QORA_OK;
  }

  ActionSelf* self = UseRecord();
  if (self == nullptr) {
    TraceNoSelf();
    return QORA_E_UNSPECIFIED;
  }
  if (!AcquireSelf(self, "InitializeNvapi")) {
    LeaveRecord();
    return QORA_E_UNSPECIFIED;
  }
  if (Self() != self) {
    // ActionDestroy unpublished the record while this request waited.
    KorLockReleaseExclusive(&self->lock);
    LeaveRecord();
    TraceNoSelf();
    return QORA_E_UNSPECIFIED;
  }
  int32_t status = QORA_OK;
  const uint64_t boundMeanwhile = BoundParticipant();
  if (boundMeanwhile != kQoraNoParticipant) {
    TraceAlreadyLoaded(boundMeanwhile);
  } else {
    status = Korax_LoadParticipant(self, participantId);
    if (status != QORA_OK)
      KOR_TRACE(kWarning, "InitializeNvapi")("Warning: Failed to load NV participant");
  }
  KorLockReleaseExclusive(&self->lock);
  LeaveRecord();
  return status;
}

namespace {

// Event 84's tests, on whether a record exists: QORA_OK when `participantId`
// is the bound participant, else the refusal, traced.
int32_t CheckUnload(bool haveSelf, uint64_t participantId) {
  const uint64_t bound = haveSelf ? BoundParticipant() : kQoraNoParticipant;
  if (bound == kQoraNoParticipant) {
    KOR_TRACE(kWarning, "UnloadParticipant")(
        "Warning: NVAPI uninitialized for destruction of participant");
    return QORA_E_NOT_INITIALIZED;
  }
  if (participantId != bound) {
    KOR_TRACE(kInfo, "Korax_UnloadParticipant")(
        "Info: KOR notified of PARTICIPANT_UNREGISTER for non-KORA participant.");
    return QORA_E_INVALID_PARTICIPANT_ID;
  }
  return QORA_OK;
}

// Event 84's unbinding. REQUIRES: the lock, and `self` bound.
int32_t Korax_UnloadParticipant(ActionSelf* self) {
  if (ActionUnregisterEvent(self->participantId, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE) !=
      QORA_OK)
    KOR_TRACE(kInfo, "Korax_UnloadParticipant")(
        "Info: KOR_NVAPI failed to unregister for PARTICIPANT_UNREGISTER_COMPLETE");
  SetBinding(self, kQoraNoParticipant, self->nvapiEnabled);
  return UnregisterNvapi(self);
}

// Event 84. Deciding needs no lock: the tests read the atomic state, so the
// event never waits for a thread that is inside start-up or binding (and is
// answered when it comes from inside them). Only the unbinding takes the
// lock, and tests again under it, since a binding, an unbinding or
// ActionDestroy may have come in between. It comes once per unbinding, and is
// kept out of ActionReceiveEvent, which would otherwise keep its registers for
// every event 44.
KOR_COLD int32_t UnloadParticipant(uint64_t participantId) {
  int32_t status = CheckUnload(Self() != nullptr, participantId);
  if (status != QORA_OK) return status;
  ActionSelf* self = UseRecord();
  if (self == nullptr) return CheckUnload(false, participantId);
  if (!AcquireSelf(self, "UnloadParticipant")) {
    LeaveRecord();
    return QORA_E_UNSPECIFIED;
  }
  status = CheckUnload(Self() == self, participantId);
  if (status == QORA_OK) status = Korax_UnloadParticipant(self);
  KorLockReleaseExclusive(&self->lock);
  LeaveRecord();
  return status;
}

// The bound participant id when a primitive may be executed on it, else
// kQoraNoParticipant after the warning.
uint64_t IsReadyToExecute() {
  const uint64_t participantId = BoundParticipant();
  if (participantId != kQoraNoParticipant) return participantId;
  KOR_TRACE(kWarning, "IsReadyToExecute")("Warning: NVAPI uninitialized, cannot execute.");
  return kQoraNoParticipant;
}

// ---------------------------------------------------------------------------
// Running a row.

// The primitive a row picks for this code: its only one, the code's variant,
// or the cached power source's. A power source that does not fit (neither 0
// nor 1, or 1 for a row without a DC primitive) gives kNoPrimitive after the
// row's warning. Not called for "GEU0" and the clears, which pick nothing.
uint16_t PickPrimitive(const RowCore& row, uint32_t code) {
  switch (row.pick) {
    case PrimitivePick::kOnly:
      return row.ac;
    case PrimitivePick::kByCode:
      return CodeVariant(code) == 0 ? row.ac : row.dc;
    case PrimitivePick::kByPowerSource: {
      const int32_t powerSource = CachedPowerSource();
      const uint16_t primitive = powerSource == 0 ? row.ac : powerSource == 1 ? row.dc : kNoPrimitive;
      if (primitive == kNoPrimitive)
        KOR_TRACE(kWarning, row.function)(row.powerWarning, powerSource);
      return primitive;
    }
    case PrimitivePick::kClear:
    case PrimitivePick::kAnswersItself:
      break;
  }
  return kNoPrimitive;
}

void TraceGetFailed(const RowCore& row) {
  KOR_TRACE(kWarning, row.function)("%s", row.failWarning);
}

// A SET warning prints the first word of the host's request, or 0 when the
// buffer holds less than a word.
void TraceSetFailed(const RowCore& row, const QoraData* request) {
  const int32_t value =
      request->bufferLength >= sizeof(int32_t) ? ReadValue<int32_t>(request->buffer) : 0;
  KOR_TRACE(kWarning, row.function)(row.failWarning, value);
}

// "GEU0": no primitive; the unit is always 0. Its own test replaces the
// readiness test, and the unit is written only into a buffer that holds it.
int32_t GetRaplEnergyUnit(const char* function, QoraData* response) {
  if (!IsBound()) {
    KOR_TRACE(kWarning, function)("Warning: NVAPI uninitialized for query");
    return QORA_E_NOT_INITIALIZED;
  }
  if (response->bufferLength < kValueAnswerSize) {
    response->dataLength = kValueAnswerSize;
    return QORA_E_NEED_LARGER_BUFFER;
  }
  const uint32_t unit = 0;
  std::memcpy(response->buffer, &unit, sizeof unit);
  return QORA_OK;
}

// "NPHC", "NPLC", "NTPC": the row's primitive with the cached power source as
// its request; the host's request is not sent.
int32_t KorAx_ClearLimit(const char* function, uint16_t primitiveId, uint8_t instance,
                         uint64_t participantId) {
  const int32_t powerSource = CachedPowerSource();
  if (powerSource != 0 && powerSource != 1) {
    KOR_TRACE(kWarning, function)(
        "Warning: Unexpected value for power source, cannot clear SUR: %s",
        PrimitiveName(primitiveId));
    return QORA_E_INVALID_REQUEST_TYPE;
  }
  uint32_t value = uint32_t(powerSource);
  QoraData request{QORA_DATA_UINT32, &value, sizeof value, sizeof value};
  QoraData response{QORA_DATA_VOID, nullptr, 0, 0};
  const int32_t status =
      ActionExecutePrimitive(participantId, primitiveId, instance, &request, &response);
  if (status != QORA_OK) {
    KOR_TRACE(kWarning, function)("Warning: Failed to clear SUR [%s] for powerSource: %d",
                                  PrimitiveName(primitiveId), powerSource);
  } else {
    KOR_TRACE(kInfo, function)("Info: Successfully cleared SUR: [%s].", PrimitiveName(primitiveId));
  }
  return status;
}

}  // namespace

int32_t ExecuteGetRow(const GetRow& row, uint32_t code, QoraData* response) {
  if (row.core.pick == PrimitivePick::kAnswersItself)
    return GetRaplEnergyUnit(row.core.function, response);
  const uint64_t participantId = IsReadyToExecute();
  if (participantId == kQoraNoParticipant) return QORA_E_NOT_INITIALIZED;
  // The answer's size goes to the host before its buffer is measured, so
  // that a response that is too small tells the host how much it needs.
  response->dataLength = row.answerSize;
  if (response->bufferLength < row.answerSize) return QORA_E_NEED_LARGER_BUFFER;
  const uint16_t primitive = PickPrimitive(row.core, code);
  if (primitive == kNoPrimitive) {
    TraceGetFailed(row.core);
    return QORA_E_INVALID_REQUEST_TYPE;
  }
  uint8_t answer[kEnergyInfoAnswerSize + KOR_HOST_GUARD_BYTES] = {};
  KOR_HOST_CHECKED(host::ArmGuard(answer, row.answerSize));
  QoraData request{QORA_DATA_VOID, nullptr, 0, 0};
  QoraData local{row.answerType, answer, row.answerSize, row.answerSize};
  const int32_t status =
      ActionExecutePrimitive(participantId, primitive, row.core.instance, &request, &local);
  KOR_HOST_CHECK(Overrun, row.core.function)(primitive, answer, row.answerSize);
  KOR_HOST_CHECK(DataLength, row.core.function)(primitive, local);
  if (status != QORA_OK) {
    TraceGetFailed(row.core);
    return status;
  }
  std::memcpy(response->buffer, answer, row.answerSize);
  return QORA_OK;
}

namespace {

// A SET row's steps: the readiness test, the pick, the primitive with the
// host's request and a void response, and the failure warning.
int32_t ExecuteSetRow(const SetRow& row, uint32_t code, QoraData* request) {
  const uint64_t participantId = IsReadyToExecute();
  if (participantId == kQoraNoParticipant) return QORA_E_NOT_INITIALIZED;
  if (row.pick == PrimitivePick::kClear)
    return KorAx_ClearLimit(row.function, row.ac, row.instance, participantId);
  const uint16_t primitive = PickPrimitive(row, code);
  if (primitive == kNoPrimitive) {
    TraceSetFailed(row, request);
    return QORA_E_INVALID_REQUEST_TYPE;
  }
  QoraData response{QORA_DATA_VOID, nullptr, 0, 0};
  const int32_t status =
      ActionExecutePrimitive(participantId, primitive, row.instance, request, &response);
  if (status != QORA_OK) TraceSetFailed(row, request);
  return status;
}

// ---------------------------------------------------------------------------
// Events.

// Events 34 and 44 carry their value in the first word of a buffer that must
// be there.
bool EventBufferPresent(const QoraData* data) {
  if (data != nullptr && data->buffer != nullptr) return true;
  KOR_TRACE(kError, "ActionReceiveEvent")("Error: Required input parameter is NULL");
  return false;
}

int32_t HandleLogVerbosity(QoraData* data) {
  if (!EventBufferPresent(data)) return QORA_E_PARAMETER_IS_NULL;
  if (data->bufferLength < sizeof(int32_t)) {
    KOR_TRACE(kError, "ActionReceiveEvent")("Error: Data buffer too small: Len = %d",
                                            int(data->bufferLength));
    return QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  }
  KOR_HOST_CHECK(VerbosityData, "ActionReceiveEvent")(*data);
  const int32_t level = ReadValue<int32_t>(data->buffer);
  SetTraceLevel(level);
  KOR_TRACE(kInfo, "ActionReceiveEvent")("Info: Trace level changed to %d\n", level);
  return QORA_OK;
}

// The value is read only from a buffer that really holds it. A bound module
// has a record, and the value goes to module-scope memory, so an event that
// overlaps ActionDestroy writes nothing that is given back.
int32_t HandlePowerSourceChanged(QoraData* data) {
  if (!EventBufferPresent(data)) return QORA_E_PARAMETER_IS_NULL;
  if (data->dataLength < sizeof(int32_t) || data->bufferLength < sizeof(int32_t)) {
    KOR_TRACE(kError, "ActionReceiveEvent")("Error: Data buffer too small: Len = %d",
                                            int(data->bufferLength));
    data->dataLength = sizeof(int32_t);
    return QORA_E_NEED_LARGER_BUFFER;
  }
  const int32_t powerSource = ReadValue<int32_t>(data->buffer);
  KOR_HOST_CHECK(PowerSourceValue, "HandlePowerSourceChanged")(powerSource);
  if (Self() == nullptr) {
    KOR_TRACE(kInfo, "HandlePowerSourceChanged")("Info: Global self ptr not yet initialized");
    return QORA_E_NOT_INITIALIZED;
  }
  g_powerSource.store(powerSource, std::memory_order_release);
  if (!IsBound()) {
    KOR_TRACE(kInfo, "HandlePowerSourceChanged")(
        "Info: Nvidia API not yet initialized, power source cached: [%d]", powerSource);
    return QORA_E_NOT_INITIALIZED;
  }
  return QORA_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points.

int32_t InitializeActionWin(void** actionContextSlot) {
  *actionContextSlot = nullptr;
  if (Self() != nullptr) {
    KOR_TRACE(kWarning, "InitializeActionWin")("Warning: Self Ptr not NULL before init.");
    return QORA_E_UNSPECIFIED;
  }
  void* memory = std::malloc(sizeof(ActionSelf));
  if (memory == nullptr) {
    KOR_TRACE(kWarning, "InitializeActionWin")("Warning: self ptr NULL\n");
    return QORA_E_NO_MEMORY;
  }
  ActionSelf* self = new (memory) ActionSelf;
  KorLockInit(&self->lock);
  // This thread cannot hold the lock of a record it has just made.
  const bool locked = KorLockAcquireExclusive(&self->lock);
  (void)locked;
  SetBinding(self, kQoraNoParticipant, false);
  g_powerSource.store(-1, std::memory_order_relaxed);
  // Published only once its lock is held, so a request that finds it waits
  // for the start-up to finish.
  g_self.store(self, std::memory_order_release);
  KOR_HOST_CHECKED(host::CreateHoldsLock());

  int32_t status = UnregisterNvapi(self);
  if (status == QORA_OK) status = RegisterNvapi(self);
  if (status == QORA_OK) status = CreateKoraxParticipant();
  if (status == QORA_OK) status = CreateMcpParticipant();
  if (status != QORA_OK)
    KOR_TRACE(kWarning, "InitializeActionWin")("Warning: Initialization failed!!!");
  KorLockReleaseExclusive(&self->lock);
  return status;
}

int32_t DestroyActionSelf() {
  ActionSelf* self = Self();
  if (self == nullptr) return QORA_OK;
  if (!KorLockAcquireExclusive(&self->lock)) return QORA_E_UNSPECIFIED;
  if (IsBound()) UnregisterNvapi(self);
  SetBinding(self, kQoraNoParticipant, self->nvapiEnabled);
  g_self.store(nullptr, std::memory_order_seq_cst);
  KorLockReleaseExclusive(&self->lock);
  // A binding or unbinding that found the record before it was unpublished
  // finds it unpublished once it has the lock, and lets go. This thread is
  // none of them: one that is holds the lock further up its stack and was
  // refused above.
  while (g_recordUsers.load(std::memory_order_seq_cst) != 0) KorYield();
  self->~ActionSelf();
  std::free(self);
  return QORA_OK;
}

int32_t ActionSet(const void*, uint64_t participantId, const void*, QoraData* p1, const void*,
                  const void*, const void*, const void*, QoraData* request) {
  KOR_HOST_CHECK(CallInLife, "ActionSet")("ActionSet");
  int32_t status;
  if (request == nullptr || request->buffer == nullptr || p1 == nullptr || p1->buffer == nullptr) {
    KOR_TRACE(kError, "ActionSet")("Error: Required input parameter is NULL");
    status = QORA_E_PARAMETER_IS_NULL;
  } else if (request->bufferLength < DataTypeMinSize(request->type)) {
    KOR_TRACE(kError, "ActionSet")("Error: Request buffer size/type mismatch: Len = %d, Type = %s",
                                   int(request->bufferLength), DataTypeName(request->type));
    status = QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  } else if (p1->bufferLength < sizeof(uint32_t)) {
    KOR_TRACE(kError, "ActionSet")("Error: P1 buffer too small: %d", int(p1->bufferLength));
    status = QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  } else {
    const uint32_t code = ReadValue<uint32_t>(p1->buffer);
    KOR_TRACE(kDebug, "ActionSet")("Debug: Executing KOR SET Action:  0x%08X", code);
    status = InitializeNvapi(participantId);
    if (status != QORA_OK) {
      KOR_TRACE(kDebug, "ActionSet")("Debug: Failed to initialize NVAPI");
    } else {
      const SetRow* row = FindSetRow(code);
      status = row != nullptr ? ExecuteSetRow(*row, code, request) : QORA_E_NOT_IMPLEMENTED;
    }
  }
  KOR_TRACE(kDebug, "ActionSet")("Debug: Exit status = %s(%d)", StatusName(status), status);
  return status;
}

int32_t ActionReceiveEvent(const void*, uint64_t participantId, uint32_t eventType, const void*,
                           QoraData* data) {
  KOR_HOST_CHECK(CallInLife, "ActionReceiveEvent")("ActionReceiveEvent");
  int32_t status;
  if (data != nullptr && data->bufferLength < DataTypeMinSize(data->type)) {
    KOR_TRACE(kError, "ActionReceiveEvent")(
        "Error: Data buffer size/type mismatch: Len = %d, Type = %s", int(data->bufferLength),
        DataTypeName(data->type));
    status = QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  } else {
    KOR_TRACE(kDebug, "ActionReceiveEvent")("Debug: Received %s event\n", EventName(eventType));
    KOR_HOST_CHECK(EventRegistered, "ActionReceiveEvent")(participantId, eventType);
    switch (eventType) {
      case QORA_EVENT_LOG_VERBOSITY_CHANGED:
        status = HandleLogVerbosity(data);
        break;
      case QORA_EVENT_OS_POWER_SOURCE_CHANGED:
        status = HandlePowerSourceChanged(data);
        break;
      case QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE:
        KOR_TRACE(kInfo, "ActionReceiveEvent")("Info: KORA Participant has been removed");
        status = UnloadParticipant(participantId);
        break;
      default:
        status = QORA_E_NOT_SUPPORTED;
        break;
    }
  }
  KOR_TRACE(kDebug, "ActionReceiveEvent")("Debug: Exit status = %s(%d)", StatusName(status),
                                          status);
  return status;
}

}  // namespace kor
