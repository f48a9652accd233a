// The GPU bridge. Every request becomes one surrogate primitive executed on
// the bound KORAX participant through the host; the GET and SET tables
// (win/nvapi_tables.h) say which, and one set of request steps, written once
// for both directions, runs their rows.
//
// The host-called operations ActionGet, ActionSet and ActionReceiveEvent are
// the bridge's entry points and live here, so that a bound request is one
// path from the host's call to the host's service: its checks, the binding
// test, the lookup and the row, with every trace site off that path until
// its level is reached. ActionGet's own lines name kor_iface and are written
// there (TraceGetLine); those of ActionSet and ActionReceiveEvent are
// written here.
#include "win/nvapi_action.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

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

KOR_ALWAYS_INLINE ActionSelf* Self() { return g_self.load(std::memory_order_acquire); }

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
KOR_ALWAYS_INLINE uint64_t BoundParticipant() {
  return g_bound.load(std::memory_order_acquire);
}

KOR_ALWAYS_INLINE bool IsBound() { return BoundParticipant() != kQoraNoParticipant; }

// The two fields changed together. REQUIRES: the lock.
void SetBinding(ActionSelf* self, uint64_t participantId, bool nvapiEnabled) {
  self->participantId = participantId;
  self->nvapiEnabled = nvapiEnabled;
  g_bound.store(nvapiEnabled ? participantId : kQoraNoParticipant, std::memory_order_release);
}

KOR_ALWAYS_INLINE int32_t CachedPowerSource() {
  return g_powerSource.load(std::memory_order_acquire);
}

// Takes the context's lock, or refuses a thread that already holds it: such a
// thread is calling back into the module from inside one of our host calls.
bool AcquireSelf(ActionSelf* self, const char* function) {
  if (KorLockAcquireExclusive(&self->lock)) return true;
  KOR_TRACE(kWarning, function,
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
    KOR_TRACE(kInfo, "UnregisterNvapi", "Info: Unable to uninitialize the NVAPI\n");
  SetBinding(self, self->participantId, false);
  return status;
}

int32_t RegisterNvapi(ActionSelf* self) {
  const int32_t status = ExecuteNvapiState(SET_NVAPI_ACTION_STATE_ENABLE);
  if (status == QORA_OK) {
    KOR_TRACE(kInfo, "RegisterNvapi", "Info: Successfully initialized NVAPI\n");
  } else {
    KOR_TRACE(kInfo, "RegisterNvapi", "Info: Unable to initialize the NVAPI\n");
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
  char* buffer = static_cast<char*>(std::malloc(size));
  if (buffer == nullptr) return true;
  std::memset(buffer, 0, size);
  QoraData list{QORA_DATA_STRING, buffer, size, 0};
  int32_t status = ActionExecutePrimitive(kQoraHostParticipant, GET_AUTO_ENUM_LIST,
                                          kQoraNoInstance, nullptr, &list);
  if (status == QORA_E_NEED_LARGER_BUFFER) {
    const uint32_t needed = list.dataLength;
    KOR_TRACE(kDebug, "IsAutoEnumerationEnabled",
              "Debug: Re-malloc: original buffer size %u; New buffer size %u byte\n", size, needed);
    std::free(buffer);
    size = needed;
    buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) {
      KOR_TRACE(kError, "IsAutoEnumerationEnabled",
                "Error: Failed to re-allocate larger response buffer\n");
      return true;
    }
    std::memset(buffer, 0, size);
    list = QoraData{QORA_DATA_STRING, buffer, size, 0};
    status = ActionExecutePrimitive(kQoraHostParticipant, GET_AUTO_ENUM_LIST, kQoraNoInstance,
                                    nullptr, &list);
  }
  if (status != QORA_OK || list.buffer == nullptr) {
    KOR_TRACE(kDebug, "IsAutoEnumerationEnabled",
              "Debug: Primitive failure, enumeration disallowed\n");
    std::free(buffer);
    return false;
  }
  const size_t reported = std::min(list.dataLength, size);
  const size_t length = size_t(std::find(buffer, buffer + reported, '\0') - buffer);
  bool enabled = true;
  if (length == 0) {
    KOR_TRACE(kDebug, "IsAutoEnumerationEnabled",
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
    KOR_TRACE(kDebug, facts.function,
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
  uint32_t domainType = 0;
  QoraData response{QORA_DATA_UINT32, &domainType, sizeof domainType, 0};
  const int32_t status = ActionExecutePrimitive(participantId, GET_PARTICIPANT_TYPE,
                                                kQoraNoInstance, nullptr, &response);
  if (status != QORA_OK || domainType != uint32_t(QORA_DOMAIN_TYPE_KORAX)) {
    KOR_TRACE(kWarning, "Korax_LoadParticipant",
              "Warning: Can only initialize w/ KORAX participant ID");
    return QORA_E_INVALID_PARTICIPANT_ID;
  }
  if (!self->nvapiEnabled && RegisterNvapi(self) != QORA_OK)
    return QORA_E_NOT_INITIALIZED;
  KOR_TRACE(kInfo, "Korax_LoadParticipant", "Info: NV Participant instance loaded as: [%llu]",
            static_cast<unsigned long long>(participantId));
  ActionRegisterEvent(participantId, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE);
  SetBinding(self, participantId, self->nvapiEnabled);
  return QORA_OK;
}

void TraceAlreadyLoaded(uint64_t participantId) {
  KOR_TRACE(kInfo, "InitializeNvapi", "Info: NV Participant instance already loaded as: [%llu]",
            static_cast<unsigned long long>(participantId));
}

void TraceNoSelf() {
  KOR_TRACE(kWarning, "InitializeNvapi", "Warning: Global self ptr NULL after init");
}

// Binding: QORA_OK once a KORAX participant is bound. Once bound, every
// request passes without the lock and without touching the record.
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
      KOR_TRACE(kWarning, "InitializeNvapi", "Warning: Failed to load NV participant");
  }
  KorLockReleaseExclusive(&self->lock);
  LeaveRecord();
  return status;
}

// Event 84's tests, on whether a record exists: QORA_OK when `participantId`
// is the bound participant, else the refusal, traced.
int32_t CheckUnload(bool haveSelf, uint64_t participantId) {
  const uint64_t bound = haveSelf ? BoundParticipant() : kQoraNoParticipant;
  if (bound == kQoraNoParticipant) {
    KOR_TRACE(kWarning, "UnloadParticipant",
              "Warning: NVAPI uninitialized for destruction of participant");
    return QORA_E_NOT_INITIALIZED;
  }
  if (participantId != bound) {
    KOR_TRACE(kInfo, "Korax_UnloadParticipant",
              "Info: KOR notified of PARTICIPANT_UNREGISTER for non-KORA participant.");
    return QORA_E_INVALID_PARTICIPANT_ID;
  }
  return QORA_OK;
}

// Event 84's unbinding. REQUIRES: the lock, and `self` bound.
int32_t Korax_UnloadParticipant(ActionSelf* self) {
  if (ActionUnregisterEvent(self->participantId, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE) !=
      QORA_OK)
    KOR_TRACE(kInfo, "Korax_UnloadParticipant",
              "Info: KOR_NVAPI failed to unregister for PARTICIPANT_UNREGISTER_COMPLETE");
  SetBinding(self, kQoraNoParticipant, self->nvapiEnabled);
  return UnregisterNvapi(self);
}

// Event 84. Deciding needs no lock: the tests read the atomic state, so the
// event never waits for a thread that is inside start-up or binding (and is
// answered when it comes from inside them). Only the unbinding takes the
// lock, and tests again under it, since a binding, an unbinding or
// ActionDestroy may have come in between.
int32_t UnloadParticipant(uint64_t participantId) {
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
  KOR_TRACE(kWarning, "IsReadyToExecute", "Warning: NVAPI uninitialized, cannot execute.");
  return kQoraNoParticipant;
}

// ---------------------------------------------------------------------------
// Running a row.

// The primitive a row picks for this code at this power source, or
// kNoPrimitive: the power source does not fit, or the row has no primitive of
// its own ("GEU0", the clears).
template <typename Row>
constexpr uint16_t PrimitiveFor(const Row& row, uint32_t code, int32_t powerSource) {
  switch (row.pick) {
    case PrimitivePick::kOnly:
      return row.ac;
    case PrimitivePick::kByCode:
      return CodeVariant(code) == 0 ? row.ac : row.dc;
    case PrimitivePick::kByPowerSource:
      if (powerSource != 0 && powerSource != 1) return kNoPrimitive;
      return powerSource == 0 ? row.ac : row.dc;
    case PrimitivePick::kClear:
    case PrimitivePick::kAnswersItself:
      break;
  }
  return kNoPrimitive;
}

// The same at the cached power source, which is left in *powerSource for the
// rows chosen by it: false for kNoPrimitive.
template <typename Row>
KOR_ALWAYS_INLINE bool PickFits(const Row& row, uint32_t code, uint16_t* primitive,
                                int32_t* powerSource) {
  if (row.pick == PrimitivePick::kByPowerSource) *powerSource = CachedPowerSource();
  *primitive = PrimitiveFor(row, code, *powerSource);
  return *primitive != kNoPrimitive;
}

template <typename Row>
KOR_COLD void TracePowerSourceUnusable(const Row& row, int32_t powerSource) {
  KOR_TRACE(kWarning, row.function, row.powerWarning, powerSource);
}

// The same for a row that picks, with the row's warning when the power source
// does not fit: its primitive, or kNoPrimitive.
template <typename Row>
KOR_ALWAYS_INLINE uint16_t PickPrimitive(const Row& row, uint32_t code) {
  uint16_t primitive = kNoPrimitive;
  int32_t powerSource = -1;
  if (PickFits(row, code, &primitive, &powerSource)) [[likely]]
    return primitive;
  TracePowerSourceUnusable(row, powerSource);
  return kNoPrimitive;
}

// Copies N 64-bit words, one load and one store each. The service has just
// written the answer, and a load wider than the stores that wrote it waits
// until they reach the cache (docs/performance.md has what one 16-byte load
// cost the "GEC1" answer).
template <size_t N>
KOR_ALWAYS_INLINE void CopyWords(void* to, const uint8_t* from) {
  for (size_t i = 0; i < N; ++i) {
    uint64_t word = ReadValue<uint64_t>(from + 8 * i);
    std::memcpy(static_cast<uint8_t*>(to) + 8 * i, &word, sizeof word);
  }
}

// How a row's primitive is executed: through the wrapper, with its lines, or,
// for a quiet request, by calling the stored service itself.
struct TracedCall {
  KOR_ALWAYS_INLINE int32_t operator()(uint64_t participantId, uint16_t primitive,
                                       uint8_t instance, QoraData* request,
                                       QoraData* response) const {
    return ActionExecutePrimitive(participantId, primitive, instance, request, response);
  }
};

struct QuietCall {
  ExecutePrimitiveFn service;
  KOR_ALWAYS_INLINE int32_t operator()(uint64_t participantId, uint16_t primitive,
                                       uint8_t instance, QoraData* request,
                                       QoraData* response) const {
    return CallPrimitiveService(service, participantId, primitive, instance, request, response);
  }
};

// What the two directions do differently with a row that executes its
// primitive, by the row's type: the GET answer's size and buffer, the records
// the primitive gets, and the failure warning.

// GET: the answer's size goes to the host before its buffer is measured, so
// that a response that is too small tells the host how much it needs.
KOR_ALWAYS_INLINE bool AnswerFits(const GetRow& row, QoraData* response) {
  response->dataLength = row.answerSize;
  return response->bufferLength >= row.answerSize;
}

KOR_ALWAYS_INLINE bool AnswerFits(const SetRow&, QoraData*) { return true; }

// A GET row's primitive, with the void request and a zeroed local answer of
// the row's type and size; on success the answer goes to the host's buffer,
// which holds it.
template <typename Call>
KOR_ALWAYS_INLINE int32_t ExecuteRow(const GetRow& row, Call call, uint64_t participantId,
                                     uint16_t primitive, QoraData* response) {
  uint8_t answer[kEnergyInfoAnswerSize] = {};
  QoraData request{QORA_DATA_VOID, nullptr, 0, 0};
  QoraData local = row.AnswerRecord();
  local.buffer = answer;
  const int32_t status = call(participantId, primitive, row.instance, &request, &local);
  // Constant sizes let the compiler copy the answer in one or two moves.
  if (status == QORA_OK) [[likely]] {
    if (row.answerSize == kEnergyInfoAnswerSize) {
      CopyWords<kEnergyInfoAnswerSize / 8>(response->buffer, answer);
    } else {
      std::memcpy(response->buffer, answer, kValueAnswerSize);
    }
  }
  return status;
}

// A SET row's primitive with the host's request and a void response.
template <typename Call>
KOR_ALWAYS_INLINE int32_t ExecuteRow(const SetRow& row, Call call, uint64_t participantId,
                                     uint16_t primitive, QoraData* request) {
  QoraData response{QORA_DATA_VOID, nullptr, 0, 0};
  return call(participantId, primitive, row.instance, request, &response);
}

void TraceRowFailed(const GetRow& row, const QoraData*) {
  KOR_TRACE(kWarning, row.function, "%s", row.failWarning);
}

// A SET warning prints the first word of the host's request, or 0 when the
// buffer holds less than a word.
void TraceRowFailed(const SetRow& row, const QoraData* request) {
  const int32_t value =
      request->bufferLength >= sizeof(int32_t) ? ReadValue<int32_t>(request->buffer) : 0;
  KOR_TRACE(kWarning, row.function, row.failWarning, value);
}

// "GEU0": no primitive; the unit is always 0. Its own test replaces the
// readiness test, and the unit is written only into a buffer that holds it.
int32_t GetRaplEnergyUnit(const char* function, QoraData* response) {
  if (!IsBound()) {
    KOR_TRACE(kWarning, function, "Warning: NVAPI uninitialized for query");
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
    KOR_TRACE(kWarning, function,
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
    KOR_TRACE(kWarning, function, "Warning: Failed to clear SUR [%s] for powerSource: %d",
              PrimitiveName(primitiveId), powerSource);
  } else {
    KOR_TRACE(kInfo, function, "Info: Successfully cleared SUR: [%s].",
              PrimitiveName(primitiveId));
  }
  return status;
}

// ---------------------------------------------------------------------------
// The request steps.
//
// ActionGet and ActionSet run the same steps over their own direction's
// table: the checks, the code, binding, the lookup, then the row (the
// readiness test, the answer's size, the pick, the primitive, the failure
// warning), then the closing lines. They are written once, as templates over
// the direction and over how lines are written:
//
// - Traced: every line is tested as it comes, binding runs in full, and the
//   primitive goes through the wrapper with its lines. Any request can take
//   these steps.
// - Quiet: a request to a bound module, with the execute-primitive service
//   stored, that came in at a trace level below Info. Until its first host
//   call no Info or Debug line can be due, so those lines and binding's host
//   calls drop out; warnings and errors are still tested as they come. The
//   stored service is called directly, and after it the trace level is
//   tested again: the service may have raised it (an event 34 delivered from
//   inside it).
//
// A quiet request reaches its row through a function of its own for each
// row (QuietRowSteps), in which everything the row says is a constant, so
// that the host's service gets its arguments without waiting for loads from
// the table. Rows whose own steps make host calls with lines of their own
// before any service of the row's ("GEU0" answers itself, the clears read
// the power source and trace their outcome) have no such function: their
// slots take the traced steps.

enum class Tracing : bool { kQuiet, kTraced };

// One direction of requests: its table and index, and the function that
// writes the request's own lines.
template <typename RowType>
struct Direction {
  using Row = RowType;
  const Row* rows;
  const CodeIndex<Row>& index;
  void (*line)(RequestLine line, const QoraData* p1, const QoraData* record, int32_t value);
};

// ActionSet's own lines; ActionGet's are TraceGetLine in kor_iface.cpp.
void TraceSetLine(RequestLine line, const QoraData* p1, const QoraData* request, int32_t value) {
  switch (line) {
    case RequestLine::kMissing:
      KOR_TRACE(kError, "ActionSet", "Error: Required input parameter is NULL");
      return;
    case RequestLine::kRecordTooSmall:
      KOR_TRACE(kError, "ActionSet", "Error: Request buffer size/type mismatch: Len = %d, Type = %s",
                int(request->bufferLength), DataTypeName(request->type));
      return;
    case RequestLine::kP1TooSmall:
      KOR_TRACE(kError, "ActionSet", "Error: P1 buffer too small: %d", int(p1->bufferLength));
      return;
    case RequestLine::kExecuting:
      KOR_TRACE(kDebug, "ActionSet", "Debug: Executing KOR SET Action:  0x%08X", uint32_t(value));
      return;
    case RequestLine::kBindingFailed:
      KOR_TRACE(kDebug, "ActionSet", "Debug: Failed to initialize NVAPI");
      return;
    case RequestLine::kResponseLength:
      return;  // a SET has no response to report
    case RequestLine::kExit:
      KOR_TRACE(kDebug, "ActionSet", "Debug: Exit status = %s(%d)", StatusName(value), value);
      return;
  }
}

constexpr Direction<GetRow> kGet{kGetRows, kGetIndex, TraceGetLine};
constexpr Direction<SetRow> kSet{kSetRows, kSetIndex, TraceSetLine};

// The closing lines of a request that passed its checks and binding.
template <const auto& kDir>
void TraceClosing(int32_t status, const QoraData* record) {
  kDir.line(RequestLine::kResponseLength, nullptr, record, status);
  kDir.line(RequestLine::kExit, nullptr, record, status);
}

// A row's failure warning. A quiet request has made a host call since it
// read the trace level (the line, if written), so it also writes the closing
// lines as the level now allows.
template <const auto& kDir, Tracing kTracing, typename Row>
KOR_COLD int32_t RowFailed(const Row& row, int32_t status, const QoraData* record) {
  TraceRowFailed(row, record);
  if constexpr (kTracing == Tracing::kQuiet) TraceClosing<kDir>(status, record);
  return status;
}

// What a quiet request's steps still owe once its primitive returned with a
// failure, or with the trace level raised to Debug: the wrapper's exit line,
// the failure warning and the closing lines, each as its level allows.
template <const auto& kDir, typename Row>
KOR_COLD int32_t FinishQuiet(const Row& row, int32_t status, const QoraData* record) {
  TraceExecutedPrimitive(status);
  if (status != QORA_OK) return RowFailed<kDir, Tracing::kQuiet>(row, status, record);
  TraceClosing<kDir>(status, record);
  return status;
}

// A row's steps, for the participant binding found (quiet: the one read
// bound, with the service read alongside; traced: none yet, the readiness
// test reads it). A quiet request returns from here with its closing lines
// written as far as they are due.
template <const auto& kDir, Tracing kTracing, typename Row>
KOR_ALWAYS_INLINE int32_t RowSteps(const Row& row, uint64_t participantId,
                                   ExecutePrimitiveFn service, uint32_t code, QoraData* record) {
  if (row.pick == PrimitivePick::kAnswersItself) return GetRaplEnergyUnit(row.function, record);
  if constexpr (kTracing == Tracing::kTraced) {
    participantId = IsReadyToExecute();
    if (participantId == kQoraNoParticipant) return QORA_E_NOT_INITIALIZED;
  }
  if (row.pick == PrimitivePick::kClear)
    return KorAx_ClearLimit(row.function, row.ac, row.instance, participantId);
  if (!AnswerFits(row, record)) [[unlikely]]
    return QORA_E_NEED_LARGER_BUFFER;
  const uint16_t primitive = PickPrimitive(row, code);
  if (primitive == kNoPrimitive) [[unlikely]]
    return RowFailed<kDir, kTracing>(row, QORA_E_INVALID_REQUEST_TYPE, record);
  if constexpr (kTracing == Tracing::kQuiet) {
    const int32_t status = ExecuteRow(row, QuietCall{service}, participantId, primitive, record);
    if (status != QORA_OK || TraceLevel() >= kDebug) [[unlikely]]
      return FinishQuiet<kDir>(row, status, record);
    return status;
  } else {
    const int32_t status = ExecuteRow(row, TracedCall{}, participantId, primitive, record);
    if (status != QORA_OK) TraceRowFailed(row, record);
    return status;
  }
}

// The checks, with their lines: QORA_OK, or the status to return.
template <const auto& kDir>
int32_t CheckRecords(const QoraData* p1, const QoraData* record) {
  if (record == nullptr || record->buffer == nullptr || p1 == nullptr || p1->buffer == nullptr) {
    kDir.line(RequestLine::kMissing, p1, record, 0);
    return QORA_E_PARAMETER_IS_NULL;
  }
  if (record->bufferLength < DataTypeMinSize(record->type)) {
    kDir.line(RequestLine::kRecordTooSmall, p1, record, 0);
    return QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  }
  if (p1->bufferLength < sizeof(uint32_t)) {
    kDir.line(RequestLine::kP1TooSmall, p1, record, 0);
    return QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  }
  return QORA_OK;
}

// The traced steps of a request, from the checks to the exit line.
template <const auto& kDir>
KOR_COLD int32_t TracedRequest(uint64_t participantId, QoraData* p1, QoraData* record) {
  int32_t status = CheckRecords<kDir>(p1, record);
  if (status == QORA_OK) {
    const uint32_t code = ReadValue<uint32_t>(p1->buffer);
    kDir.line(RequestLine::kExecuting, p1, record, int32_t(code));
    status = InitializeNvapi(participantId);
    if (status != QORA_OK) {
      kDir.line(RequestLine::kBindingFailed, p1, record, status);
    } else {
      const auto* row = kDir.index.Find(code);
      status = row != nullptr ? RowSteps<kDir, Tracing::kTraced>(*row, kQoraNoParticipant,
                                                                  nullptr, code, record)
                              : int32_t{QORA_E_NOT_IMPLEMENTED};
      kDir.line(RequestLine::kResponseLength, p1, record, status);
    }
  }
  kDir.line(RequestLine::kExit, p1, record, status);
  return status;
}

// The minimum sizes by the low six bits of a data type. A type above the last
// meets the minimum of a type below it, at least its own (0), so a record that
// passes this test passes the exact one; one that it refuses although it fits
// takes the traced steps, which test exactly. It spares the quiet steps the
// type's range test.
constexpr std::array<uint8_t, 64> kQuietMinSizes = [] {
  static_assert(kQoraLastDataType < 64);
  std::array<uint8_t, 64> sizes{};
  for (uint32_t type = 0; type <= kQoraLastDataType; ++type)
    sizes[type] = kQoraDataTypeMinSizes[type];
  return sizes;
}();

KOR_ALWAYS_INLINE bool QuietSizeFits(const QoraData* record) {
  return record->bufferLength >= kQuietMinSizes[record->type & 63];
}

// The checks' quiet form: true only for records that pass them; false for
// the traced steps to decide.
KOR_ALWAYS_INLINE bool QuietRecordsFit(const QoraData* p1, const QoraData* record) {
  return record != nullptr && record->buffer != nullptr && p1 != nullptr &&
         p1->buffer != nullptr && QuietSizeFits(record) && p1->bufferLength >= sizeof(uint32_t);
}

// Binding's quiet form: the bound participant and the execute-primitive
// service; kQoraNoParticipant when the trace level is Info or above (binding
// would have a line due) or nothing is bound.
struct QuietBinding {
  uint64_t participantId;
  ExecutePrimitiveFn service;
};

KOR_ALWAYS_INLINE QuietBinding ReadQuietBinding() {
  if (TraceLevel() >= kInfo) return {kQoraNoParticipant, nullptr};
  return {BoundParticipant(), g_executePrimitive.load(std::memory_order_acquire)};
}

// The function of an index slot. The host's participant id and P1 come
// second and fourth, where the host's call left them.
using QuietRowFn = int32_t (*)(uint64_t boundParticipant, uint64_t participantId, uint32_t code,
                               QoraData* p1, QoraData* record, ExecutePrimitiveFn service);

// A quiet request's steps from the lookup on, for row I. A slot whose row is
// not the code's answers as a miss does: 1000, with nothing due at a quiet
// level.
template <const auto& kDir, size_t I>
int32_t QuietRowSteps(uint64_t boundParticipant, uint64_t /*participantId*/, uint32_t code,
                      QoraData* /*p1*/, QoraData* record, ExecutePrimitiveFn service) {
  constexpr const auto& row = kDir.rows[I];
  if (code != row.code) [[unlikely]]
    return QORA_E_NOT_IMPLEMENTED;
  return RowSteps<kDir, Tracing::kQuiet>(row, boundParticipant, service, code, record);
}

// The slot of a row that always takes the traced steps.
template <const auto& kDir>
KOR_COLD int32_t TracedFromSlot(uint64_t, uint64_t participantId, uint32_t, QoraData* p1,
                                QoraData* record, ExecutePrimitiveFn) {
  return TracedRequest<kDir>(participantId, p1, record);
}

template <const auto& kDir, size_t I>
constexpr QuietRowFn SlotFunction() {
  constexpr PrimitivePick pick = kDir.rows[I].pick;
  if constexpr (pick == PrimitivePick::kAnswersItself || pick == PrimitivePick::kClear) {
    return &TracedFromSlot<kDir>;
  } else {
    return &QuietRowSteps<kDir, I>;
  }
}

template <const auto& kDir, size_t... Slot>
constexpr std::array<QuietRowFn, kIndexSlots> MakeQuietSlots(std::index_sequence<Slot...>) {
  return {SlotFunction<kDir, size_t(kDir.index.row[Slot] - kDir.rows)>()...};
}

template <const auto& kDir>
constexpr std::array<QuietRowFn, kIndexSlots> kQuietSlots =
    MakeQuietSlots<kDir>(std::make_index_sequence<kIndexSlots>());

// ActionGet and ActionSet: the quiet steps up to the lookup, which jumps to
// the function of the code's slot; a request that is not quiet, or whose
// records the quiet checks cannot pass, takes the traced steps from the
// start, since nothing has happened yet.
template <const auto& kDir>
KOR_ALWAYS_INLINE int32_t ServeQuietlyOrTraced(uint64_t participantId, QoraData* p1,
                                               QoraData* record) {
  if (QuietRecordsFit(p1, record)) [[likely]] {
    const uint32_t code = ReadValue<uint32_t>(p1->buffer);
    const QuietBinding bound = ReadQuietBinding();
    if (bound.participantId != kQoraNoParticipant && bound.service != nullptr) [[likely]]
      return kQuietSlots<kDir>[kDir.index.Slot(code)](bound.participantId, participantId, code,
                                                      p1, record, bound.service);
  }
  return TracedRequest<kDir>(participantId, p1, record);
}

// ---------------------------------------------------------------------------
// Events.

void TraceEventExit(int32_t status) {
  KOR_TRACE(kDebug, "ActionReceiveEvent", "Debug: Exit status = %s(%d)", StatusName(status),
            status);
}

// Events 34 and 44 carry their value in the first word of a buffer that must
// be there.
bool EventBufferPresent(const QoraData* data) {
  if (data != nullptr && data->buffer != nullptr) return true;
  KOR_TRACE(kError, "ActionReceiveEvent", "Error: Required input parameter is NULL");
  return false;
}

// The value of event 44 is read only from a buffer that really holds it.
bool PowerSourceFits(const QoraData* data) {
  return data->dataLength >= sizeof(int32_t) && data->bufferLength >= sizeof(int32_t);
}

int32_t HandleLogVerbosity(QoraData* data) {
  if (!EventBufferPresent(data)) return QORA_E_PARAMETER_IS_NULL;
  if (data->bufferLength < sizeof(int32_t)) {
    KOR_TRACE(kError, "ActionReceiveEvent", "Error: Data buffer too small: Len = %d",
              int(data->bufferLength));
    return QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  }
  const int32_t level = ReadValue<int32_t>(data->buffer);
  SetTraceLevel(level);
  KOR_TRACE(kInfo, "ActionReceiveEvent", "Info: Trace level changed to %d\n", level);
  return QORA_OK;
}

int32_t HandlePowerSourceChanged(QoraData* data) {
  if (!EventBufferPresent(data)) return QORA_E_PARAMETER_IS_NULL;
  if (!PowerSourceFits(data)) {
    KOR_TRACE(kError, "ActionReceiveEvent", "Error: Data buffer too small: Len = %d",
              int(data->bufferLength));
    data->dataLength = sizeof(int32_t);
    return QORA_E_NEED_LARGER_BUFFER;
  }
  const int32_t powerSource = ReadValue<int32_t>(data->buffer);
  if (Self() == nullptr) {
    KOR_TRACE(kInfo, "HandlePowerSourceChanged", "Info: Global self ptr not yet initialized");
    return QORA_E_NOT_INITIALIZED;
  }
  g_powerSource.store(powerSource, std::memory_order_release);
  if (!IsBound()) {
    KOR_TRACE(kInfo, "HandlePowerSourceChanged",
              "Info: Nvidia API not yet initialized, power source cached: [%d]", powerSource);
    return QORA_E_NOT_INITIALIZED;
  }
  return QORA_OK;
}

// ActionReceiveEvent's steps, from the size check to the exit line.
KOR_COLD int32_t ServeEvent(uint64_t participantId, uint32_t eventType, QoraData* data) {
  int32_t status;
  if (data != nullptr && data->bufferLength < DataTypeMinSize(data->type)) {
    KOR_TRACE(kError, "ActionReceiveEvent",
              "Error: Data buffer size/type mismatch: Len = %d, Type = %s",
              int(data->bufferLength), DataTypeName(data->type));
    status = QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  } else {
    KOR_TRACE(kDebug, "ActionReceiveEvent", "Debug: Received %s event\n", EventName(eventType));
    switch (eventType) {
      case QORA_EVENT_LOG_VERBOSITY_CHANGED:
        status = HandleLogVerbosity(data);
        break;
      case QORA_EVENT_OS_POWER_SOURCE_CHANGED:
        status = HandlePowerSourceChanged(data);
        break;
      case QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE:
        KOR_TRACE(kInfo, "ActionReceiveEvent", "Info: KORA Participant has been removed");
        status = UnloadParticipant(participantId);
        break;
      default:
        status = QORA_E_NOT_SUPPORTED;
        break;
    }
  }
  TraceEventExit(status);
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points.

int32_t InitializeActionWin(void** actionContextSlot) {
  *actionContextSlot = nullptr;
  if (Self() != nullptr) {
    KOR_TRACE(kWarning, "InitializeActionWin", "Warning: Self Ptr not NULL before init.");
    return QORA_E_UNSPECIFIED;
  }
  void* memory = std::malloc(sizeof(ActionSelf));
  if (memory == nullptr) {
    KOR_TRACE(kWarning, "InitializeActionWin", "Warning: self ptr NULL\n");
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

  int32_t status = UnregisterNvapi(self);
  if (status == QORA_OK) status = RegisterNvapi(self);
  if (status == QORA_OK) status = CreateKoraxParticipant();
  if (status == QORA_OK) status = CreateMcpParticipant();
  if (status != QORA_OK)
    KOR_TRACE(kWarning, "InitializeActionWin", "Warning: Initialization failed!!!");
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

int32_t ActionGet(const void*, uint64_t participantId, const void*, QoraData* p1, const void*,
                  const void*, const void*, const void*, const void*, QoraData* response) {
  return ServeQuietlyOrTraced<kGet>(participantId, p1, response);
}

int32_t ActionSet(const void*, uint64_t participantId, const void*, QoraData* p1, const void*,
                  const void*, const void*, const void*, QoraData* request) {
  return ServeQuietlyOrTraced<kSet>(participantId, p1, request);
}

int32_t ActionReceiveEvent(const void*, uint64_t participantId, uint32_t eventType, const void*,
                           QoraData* data) {
  // A power source for a bound module, quietly: cached, and nothing to say.
  // The exit line is Debug, above the level read here, and no host call comes
  // in between that could raise it. A bound module has a record, and the
  // value goes to module-scope memory, so an event that overlaps
  // ActionDestroy writes nothing that is given back.
  if (eventType == QORA_EVENT_OS_POWER_SOURCE_CHANGED && data != nullptr &&
      data->buffer != nullptr && QuietSizeFits(data) && PowerSourceFits(data)) [[likely]] {
    if (TraceLevel() >= kInfo || !IsBound()) [[unlikely]]
      return ServeEvent(participantId, eventType, data);
    g_powerSource.store(ReadValue<int32_t>(data->buffer), std::memory_order_release);
    return QORA_OK;
  }
  return ServeEvent(participantId, eventType, data);
}

}  // namespace kor
