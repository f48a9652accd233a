// The GPU bridge. Every request becomes one surrogate primitive executed on
// the bound KORAX participant through the host; the GET and SET tables
// (win/nvapi_tables.h) say which, and one generic path per direction runs
// their rows.
//
// The host-called operations ActionGet, ActionSet and ActionReceiveEvent are
// the bridge's entry points and live here, so that a bound request is one
// path from the host's call to the host's service: its checks, the binding
// test, the lookup and the row, with every trace site off that path until
// its level is reached. Their own lines name kor_iface.cpp, as the lines of
// every host-called operation do.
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
constexpr char kIfaceUnit[] = "kor_iface.cpp";

// The module's single context record.
struct ActionSelf {
  // Written and read under the lock only; what requests and events need of
  // these two is g_bound.
  uint64_t participantId;  // bound KORAX participant, or kQoraNoParticipant
  bool nvapiEnabled;       // the host's NVAPI action is switched on
  KorLock lock;
  // Written by event 44 without the lock.
  std::atomic<int32_t> powerSource;  // 0 = AC, 1 = DC, anything else = unusable
};

// The record of the current action, or null while none exists.
std::atomic<ActionSelf*> g_self{nullptr};

// The bound participant as requests and events read it, without the lock:
// the record's participant id while its NVAPI-enabled flag is set, else
// kQoraNoParticipant, also while no action exists. Written with the two,
// under the lock.
std::atomic<uint64_t> g_bound{kQoraNoParticipant};

// The record's memory. The first ActionCreate that needs it takes it from the
// heap; ActionDestroy only retires the record (unbinds and unpublishes it)
// and the next ActionCreate reuses it. A request or event that read g_self
// just before ActionDestroy therefore never reads released memory. The
// memory goes back to the heap when the module is unloaded, when no call can
// be inside it.
struct RecordStore {
  ActionSelf* record = nullptr;
  ~RecordStore() {
    if (record == nullptr) return;
    record->~ActionSelf();
    std::free(record);
  }
};
RecordStore g_store;

KOR_ALWAYS_INLINE ActionSelf* Self() { return g_self.load(std::memory_order_acquire); }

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

// The cached power source; -1 (unusable) while there is no record.
KOR_ALWAYS_INLINE int32_t CachedPowerSource() {
  const ActionSelf* self = Self();
  return self != nullptr ? self->powerSource.load(std::memory_order_acquire) : -1;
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

// Event 84's tests, on `self` as read (null: no action): QORA_OK when
// `participantId` is the bound participant, else the refusal, traced.
int32_t CheckUnload(const ActionSelf* self, uint64_t participantId) {
  const uint64_t bound = self != nullptr ? BoundParticipant() : kQoraNoParticipant;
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

// The same for a row that picks, with the row's warning when the power source
// does not fit: its primitive, or kNoPrimitive.
template <typename Row>
uint16_t PickPrimitive(const Row& row, uint32_t code) {
  uint16_t primitive = kNoPrimitive;
  int32_t powerSource = -1;
  if (PickFits(row, code, &primitive, &powerSource)) return primitive;
  KOR_TRACE(kWarning, row.function, row.powerWarning, powerSource);
  return kNoPrimitive;
}

// Copies N 64-bit words, one load and one store each. The service has just
// written the answer, and a load wider than the stores that wrote it waits
// until they reach the cache: read back as one 16-byte load, the "GEC1"
// answer made a GET take 11 ns instead of 7.5 (bench/).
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

// A GET row's primitive, with the void request and a zeroed local answer of
// the row's type and size; on success the answer goes to the host's buffer,
// which holds it.
template <typename Call>
KOR_ALWAYS_INLINE int32_t ExecuteGetPrimitive(const GetRow& row, Call call,
                                              uint64_t participantId, uint16_t primitive,
                                              QoraData* response) {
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
KOR_ALWAYS_INLINE int32_t ExecuteSetPrimitive(const SetRow& row, Call call,
                                              uint64_t participantId, uint16_t primitive,
                                              QoraData* request) {
  QoraData response{QORA_DATA_VOID, nullptr, 0, 0};
  return call(participantId, primitive, row.instance, request, &response);
}

// The first word of the host's request, for failure warnings; 0 when the
// buffer holds less than a word.
int32_t RequestValue(const QoraData* request) {
  return request->bufferLength >= sizeof(int32_t) ? ReadValue<int32_t>(request->buffer) : 0;
}

void TraceGetFailed(const GetRow& row) { KOR_TRACE(kWarning, row.function, "%s", row.failWarning); }

void TraceSetFailed(const SetRow& row, const QoraData* request) {
  KOR_TRACE(kWarning, row.function, row.failWarning, RequestValue(request));
}

// "GEU0": no primitive; the unit is always 0. Its own test replaces the
// readiness test, and the unit is written only into a buffer that holds it.
int32_t GetRaplEnergyUnit(const GetRow& row, QoraData* response) {
  if (!IsBound()) {
    KOR_TRACE(kWarning, row.function, "Warning: NVAPI uninitialized for query");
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

// A GET row: the readiness test, the answer's size, the primitive, the
// answer copied back.
int32_t RunGetRow(const GetRow& row, uint32_t code, QoraData* response) {
  if (row.pick == PrimitivePick::kAnswersItself) return GetRaplEnergyUnit(row, response);
  const uint64_t participantId = IsReadyToExecute();
  if (participantId == kQoraNoParticipant) return QORA_E_NOT_INITIALIZED;
  // Set before the buffer is measured: a response that is too small tells the
  // host how much it needs.
  response->dataLength = row.answerSize;
  if (response->bufferLength < row.answerSize) return QORA_E_NEED_LARGER_BUFFER;
  const uint16_t primitive = PickPrimitive(row, code);
  const int32_t status =
      primitive != kNoPrimitive
          ? ExecuteGetPrimitive(row, TracedCall{}, participantId, primitive, response)
          : int32_t{QORA_E_INVALID_REQUEST_TYPE};
  if (status != QORA_OK) TraceGetFailed(row);
  return status;
}

// "NPHC", "NPLC", "NTPC": the row's primitive with the cached power source as
// its request; the host's request is not sent.
int32_t KorAx_ClearLimit(const SetRow& row, uint64_t participantId) {
  const uint16_t primitiveId = row.ac;
  const int32_t powerSource = CachedPowerSource();
  if (powerSource != 0 && powerSource != 1) {
    KOR_TRACE(kWarning, row.function,
              "Warning: Unexpected value for power source, cannot clear SUR: %s",
              PrimitiveName(primitiveId));
    return QORA_E_INVALID_REQUEST_TYPE;
  }
  uint32_t value = uint32_t(powerSource);
  QoraData request{QORA_DATA_UINT32, &value, sizeof value, sizeof value};
  QoraData response{QORA_DATA_VOID, nullptr, 0, 0};
  const int32_t status =
      ActionExecutePrimitive(participantId, primitiveId, row.instance, &request, &response);
  if (status != QORA_OK) {
    KOR_TRACE(kWarning, row.function, "Warning: Failed to clear SUR [%s] for powerSource: %d",
              PrimitiveName(primitiveId), powerSource);
  } else {
    KOR_TRACE(kInfo, row.function, "Info: Successfully cleared SUR: [%s].",
              PrimitiveName(primitiveId));
  }
  return status;
}

// A SET row: the readiness test, the primitive with the host's request (or,
// for a clear, the power source) and a void response.
int32_t RunSetRow(const SetRow& row, uint32_t code, QoraData* request) {
  const uint64_t participantId = IsReadyToExecute();
  if (participantId == kQoraNoParticipant) return QORA_E_NOT_INITIALIZED;
  if (row.pick == PrimitivePick::kClear) return KorAx_ClearLimit(row, participantId);
  const uint16_t primitive = PickPrimitive(row, code);
  const int32_t status =
      primitive != kNoPrimitive
          ? ExecuteSetPrimitive(row, TracedCall{}, participantId, primitive, request)
          : int32_t{QORA_E_INVALID_REQUEST_TYPE};
  if (status != QORA_OK) TraceSetFailed(row, request);
  return status;
}

// ---------------------------------------------------------------------------
// Binding.

// Binding: QORA_OK once a KORAX participant is bound. Once bound, every
// request passes without the lock.
int32_t InitializeNvapi(uint64_t participantId) {
  ActionSelf* self = Self();
  if (self == nullptr) {
    TraceNoSelf();
    return QORA_E_UNSPECIFIED;
  }
  const uint64_t bound = BoundParticipant();
  if (bound != kQoraNoParticipant) {
    TraceAlreadyLoaded(bound);
    return QORA_OK;
  }

  if (!AcquireSelf(self, "InitializeNvapi")) return QORA_E_UNSPECIFIED;
  if (Self() != self) {
    // ActionDestroy retired the record while this request waited.
    KorLockReleaseExclusive(&self->lock);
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
  return status;
}

// ---------------------------------------------------------------------------
// The steps of the host-called operations.

// What ActionGet and ActionSet say in their checks: the same lines but for
// the name of the host's other record ("Response", "Request") and the
// direction. Whole formats, so that a line is formatted in one pass.
struct RequestWords {
  const char* function;
  const char* sizeMismatch;  // takes the record's buffer length and type name
  const char* executing;     // takes the code
};

constexpr RequestWords kGetWords{"ActionGet",
                                 "Error: Response buffer size/type mismatch: Len = %d, Type = %s",
                                 "Debug: Executing KOR GET Action: 0x%08X"};
constexpr RequestWords kSetWords{"ActionSet",
                                 "Error: Request buffer size/type mismatch: Len = %d, Type = %s",
                                 "Debug: Executing KOR SET Action:  0x%08X"};

// The first of the checks both request directions run before their tables
// that a request fails, if any.
enum class RecordCheck : uint8_t {
  kFits,
  kMissing,     // a record or its buffer is missing
  kTooSmall,    // the record's buffer is shorter than its type's minimum
  kP1TooSmall,  // P1's buffer holds no code
};

KOR_ALWAYS_INLINE RecordCheck CheckRecords(const QoraData* p1, const QoraData* record) {
  if (record == nullptr || record->buffer == nullptr || p1 == nullptr || p1->buffer == nullptr)
    return RecordCheck::kMissing;
  if (record->bufferLength < DataTypeMinSize(record->type)) return RecordCheck::kTooSmall;
  if (p1->bufferLength < sizeof(uint32_t)) return RecordCheck::kP1TooSmall;
  return RecordCheck::kFits;
}

// The minimum sizes by the low six bits of a data type. A type above the last
// meets the minimum of a type below it, at least its own (0), so a record that
// passes this test passes the exact one; one that it refuses although it fits
// goes to the full steps, which test exactly. It spares the quiet paths the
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

// CheckRecords' kFits, or false for the full steps to decide.
KOR_ALWAYS_INLINE bool QuietRecordsFit(const QoraData* p1, const QoraData* record) {
  return record != nullptr && record->buffer != nullptr && p1 != nullptr &&
         p1->buffer != nullptr && QuietSizeFits(record) && p1->bufferLength >= sizeof(uint32_t);
}

// The checks with their lines; then the code is read and the participant
// bound. QORA_OK with *code set, or the status to return.
int32_t AcceptRequest(const RequestWords& words, uint64_t participantId, const QoraData* p1,
                      const QoraData* record, uint32_t* code) {
  switch (CheckRecords(p1, record)) {
    case RecordCheck::kMissing:
      KOR_TRACE_IN(kIfaceUnit, kError, words.function, "Error: Required input parameter is NULL");
      return QORA_E_PARAMETER_IS_NULL;
    case RecordCheck::kTooSmall:
      KOR_TRACE_IN(kIfaceUnit, kError, words.function, words.sizeMismatch,
                   int(record->bufferLength), DataTypeName(record->type));
      return QORA_E_REQ_SIZE_TYPE_MISTMATCH;
    case RecordCheck::kP1TooSmall:
      KOR_TRACE_IN(kIfaceUnit, kError, words.function, "Error: P1 buffer too small: %d",
                   int(p1->bufferLength));
      return QORA_E_REQ_SIZE_TYPE_MISTMATCH;
    case RecordCheck::kFits:
      break;
  }
  *code = ReadValue<uint32_t>(p1->buffer);
  KOR_TRACE_IN(kIfaceUnit, kDebug, words.function, words.executing, *code);
  const int32_t status = InitializeNvapi(participantId);
  if (status != QORA_OK)
    KOR_TRACE_IN(kIfaceUnit, kDebug, words.function, "Debug: Failed to initialize NVAPI");
  return status;
}

void TraceExit(const char* function, int32_t status) {
  KOR_TRACE_IN(kIfaceUnit, kDebug, function, "Debug: Exit status = %s(%d)", StatusName(status),
               status);
}

void TraceResponseLength(const QoraData* response) {
  KOR_TRACE_IN(kIfaceUnit, kDebug, "ActionGet", "Debug: Response length: %d\n",
               int(response->dataLength));
}

// ActionGet's steps, from the checks to the exit line.
KOR_COLD int32_t ServeGet(uint64_t participantId, QoraData* p1, QoraData* response) {
  uint32_t code = 0;
  int32_t status = AcceptRequest(kGetWords, participantId, p1, response, &code);
  if (status == QORA_OK) {
    const GetRow* row = kGetIndex.Find(code);
    status = row != nullptr ? RunGetRow(*row, code, response) : QORA_E_NOT_IMPLEMENTED;
    TraceResponseLength(response);
  }
  TraceExit("ActionGet", status);
  return status;
}

// ActionSet's steps, from the checks to the exit line.
KOR_COLD int32_t ServeSet(uint64_t participantId, QoraData* p1, QoraData* request) {
  uint32_t code = 0;
  int32_t status = AcceptRequest(kSetWords, participantId, p1, request, &code);
  if (status == QORA_OK) {
    const SetRow* row = kSetIndex.Find(code);
    status = row != nullptr ? RunSetRow(*row, code, request) : QORA_E_NOT_IMPLEMENTED;
  }
  TraceExit("ActionSet", status);
  return status;
}

// Events 34 and 44 carry their value in the first word of a buffer that must
// be there.
bool EventBufferPresent(const QoraData* data) {
  if (data != nullptr && data->buffer != nullptr) return true;
  KOR_TRACE_IN(kIfaceUnit, kError, "ActionReceiveEvent", "Error: Required input parameter is NULL");
  return false;
}

// The value of event 44 is read only from a buffer that really holds it.
bool PowerSourceFits(const QoraData* data) {
  return data->dataLength >= sizeof(int32_t) && data->bufferLength >= sizeof(int32_t);
}

int32_t HandleLogVerbosity(QoraData* data) {
  if (!EventBufferPresent(data)) return QORA_E_PARAMETER_IS_NULL;
  if (data->bufferLength < sizeof(int32_t)) {
    KOR_TRACE_IN(kIfaceUnit, kError, "ActionReceiveEvent", "Error: Data buffer too small: Len = %d",
                 int(data->bufferLength));
    return QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  }
  const int32_t level = ReadValue<int32_t>(data->buffer);
  SetTraceLevel(level);
  KOR_TRACE_IN(kIfaceUnit, kInfo, "ActionReceiveEvent", "Info: Trace level changed to %d\n", level);
  return QORA_OK;
}

int32_t HandlePowerSourceChanged(QoraData* data) {
  if (!EventBufferPresent(data)) return QORA_E_PARAMETER_IS_NULL;
  if (!PowerSourceFits(data)) {
    KOR_TRACE_IN(kIfaceUnit, kError, "ActionReceiveEvent", "Error: Data buffer too small: Len = %d",
                 int(data->bufferLength));
    data->dataLength = sizeof(int32_t);
    return QORA_E_NEED_LARGER_BUFFER;
  }
  const int32_t powerSource = ReadValue<int32_t>(data->buffer);
  ActionSelf* self = Self();
  if (self == nullptr) {
    KOR_TRACE(kInfo, "HandlePowerSourceChanged", "Info: Global self ptr not yet initialized");
    return QORA_E_NOT_INITIALIZED;
  }
  self->powerSource.store(powerSource, std::memory_order_release);
  if (!IsBound()) {
    KOR_TRACE(kInfo, "HandlePowerSourceChanged",
              "Info: Nvidia API not yet initialized, power source cached: [%d]", powerSource);
    return QORA_E_NOT_INITIALIZED;
  }
  return QORA_OK;
}

// Event 84. Deciding needs no lock: the tests read the atomic state, so the
// event never waits for a thread that is inside start-up or binding (and is
// answered when it comes from inside them). Only the unbinding takes the
// lock, and tests again under it, since a binding, an unbinding or
// ActionDestroy may have come in between.
int32_t UnloadParticipant(uint64_t participantId) {
  ActionSelf* self = Self();
  int32_t status = CheckUnload(self, participantId);
  if (status != QORA_OK) return status;
  if (!AcquireSelf(self, "UnloadParticipant")) return QORA_E_UNSPECIFIED;
  status = CheckUnload(Self() == self ? self : nullptr, participantId);
  if (status == QORA_OK) status = Korax_UnloadParticipant(self);
  KorLockReleaseExclusive(&self->lock);
  return status;
}

// ActionReceiveEvent's steps, from the size check to the exit line.
KOR_COLD int32_t ServeEvent(uint64_t participantId, uint32_t eventType, QoraData* data) {
  int32_t status;
  if (data != nullptr && data->bufferLength < DataTypeMinSize(data->type)) {
    KOR_TRACE_IN(kIfaceUnit, kError, "ActionReceiveEvent",
                 "Error: Data buffer size/type mismatch: Len = %d, Type = %s",
                 int(data->bufferLength), DataTypeName(data->type));
    status = QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  } else {
    KOR_TRACE_IN(kIfaceUnit, kDebug, "ActionReceiveEvent", "Debug: Received %s event\n",
                 EventName(eventType));
    switch (eventType) {
      case QORA_EVENT_LOG_VERBOSITY_CHANGED:
        status = HandleLogVerbosity(data);
        break;
      case QORA_EVENT_OS_POWER_SOURCE_CHANGED:
        status = HandlePowerSourceChanged(data);
        break;
      case QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE:
        KOR_TRACE_IN(kIfaceUnit, kInfo, "ActionReceiveEvent",
                     "Info: KORA Participant has been removed");
        status = UnloadParticipant(participantId);
        break;
      default:
        status = QORA_E_NOT_SUPPORTED;
        break;
    }
  }
  TraceExit("ActionReceiveEvent", status);
  return status;
}

// ---------------------------------------------------------------------------
// The quiet bound requests.
//
// A request to a bound module at a trace level below Info meets none of its
// steps' refusals and has no line due until the host's service returns. The
// host-called operations test exactly that first, with plain loads and no
// lock; only then do they act, taking the steps' own pieces (the row, its
// pick, its primitive). Anything else goes to the full steps, which then run
// from the start, since nothing has happened yet. After the service the
// steps' remaining lines are tested again: the service may have changed the
// trace level (an event 34 delivered from inside it).

// What a quiet request reads before it acts: the bound participant and the
// execute-primitive service; kQoraNoParticipant when the trace level is Info
// or above, or nothing is bound.
struct QuietBinding {
  uint64_t participantId;
  ExecutePrimitiveFn service;
};

KOR_ALWAYS_INLINE QuietBinding ReadQuietBinding() {
  if (TraceLevel() >= kInfo) return {kQoraNoParticipant, nullptr};
  return {BoundParticipant(), g_executePrimitive.load(std::memory_order_acquire)};
}

// What the steps do after a quiet GET's primitive returned: the wrapper's
// exit line, the failure warning, then ActionGet's closing lines.
KOR_COLD int32_t FinishGet(const GetRow& row, int32_t status, const QoraData* response) {
  TraceExecutedPrimitive(status);
  if (status != QORA_OK) TraceGetFailed(row);
  TraceResponseLength(response);
  TraceExit("ActionGet", status);
  return status;
}

KOR_COLD int32_t FinishSet(const SetRow& row, int32_t status, const QoraData* request) {
  TraceExecutedPrimitive(status);
  if (status != QORA_OK) TraceSetFailed(row, request);
  TraceExit("ActionSet", status);
  return status;
}

// The rest of a quiet request once its row is found. Anything the row needs
// beyond its primitive goes to the full steps.
KOR_ALWAYS_INLINE int32_t QuietRow(const GetRow& row, uint64_t boundParticipant,
                                   ExecutePrimitiveFn service, uint32_t code,
                                   uint64_t participantId, QoraData* p1, QoraData* response) {
  uint16_t primitive = kNoPrimitive;
  int32_t powerSource = -1;
  if (response->bufferLength >= row.answerSize &&
      PickFits(row, code, &primitive, &powerSource)) [[likely]] {
    response->dataLength = row.answerSize;
    const int32_t status =
        ExecuteGetPrimitive(row, QuietCall{service}, boundParticipant, primitive, response);
    if (status != QORA_OK || TraceLevel() >= kDebug) [[unlikely]]
      return FinishGet(row, status, response);
    return status;
  }
  return ServeGet(participantId, p1, response);
}

KOR_ALWAYS_INLINE int32_t QuietRow(const SetRow& row, uint64_t boundParticipant,
                                   ExecutePrimitiveFn service, uint32_t code,
                                   uint64_t participantId, QoraData* p1, QoraData* request) {
  uint16_t primitive = kNoPrimitive;
  int32_t powerSource = -1;
  if (PickFits(row, code, &primitive, &powerSource)) [[likely]] {
    const int32_t status =
        ExecuteSetPrimitive(row, QuietCall{service}, boundParticipant, primitive, request);
    if (status != QORA_OK || TraceLevel() >= kDebug) [[unlikely]]
      return FinishSet(row, status, request);
    return status;
  }
  return ServeSet(participantId, p1, request);
}

// A quiet request goes on in a function of its own for each row, in which
// everything the row says is a constant, reached through the index's slot for
// the code. The host's service then gets its arguments (for a GET the
// answer's type and size above all) without waiting for loads from the table,
// and the one table load on the way, the slot's function, is a predicted
// jump: bench/ measures a GET at 7.8 ns where one that loads its row took
// 10.8 ns. A slot whose row is not the code's answers as a miss does: 1000,
// with nothing due at a quiet level.
//
// The host's participant id and P1 come second and fourth, where the host's
// call left them.
using QuietRowFn = int32_t (*)(uint64_t boundParticipant, uint64_t participantId, uint32_t code,
                               QoraData* p1, QoraData* record, ExecutePrimitiveFn service);

template <const auto& kRows, size_t I>
KOR_HOT int32_t QuietRowOf(uint64_t boundParticipant, uint64_t participantId, uint32_t code,
                           QoraData* p1, QoraData* record, ExecutePrimitiveFn service) {
  constexpr const auto& row = kRows[I];
  if (code != row.code) [[unlikely]]
    return QORA_E_NOT_IMPLEMENTED;
  return QuietRow(row, boundParticipant, service, code, participantId, p1, record);
}

template <const auto& kRows, const auto& kIndex, size_t... Slot>
constexpr std::array<QuietRowFn, kIndexSlots> QuietRows(std::index_sequence<Slot...>) {
  return {&QuietRowOf<kRows, size_t(kIndex.row[Slot] - kRows)>...};
}

constexpr std::array<QuietRowFn, kIndexSlots> kQuietGets =
    QuietRows<kGetRows, kGetIndex>(std::make_index_sequence<kIndexSlots>());
constexpr std::array<QuietRowFn, kIndexSlots> kQuietSets =
    QuietRows<kSetRows, kSetIndex>(std::make_index_sequence<kIndexSlots>());

// ActionGet and ActionSet: the quiet path's tests, then the function of the
// code's slot, or else the full steps.
template <const std::array<QuietRowFn, kIndexSlots>& kQuietRows, const auto& kIndex,
          int32_t (*kServe)(uint64_t, QoraData*, QoraData*)>
KOR_ALWAYS_INLINE int32_t Request(uint64_t participantId, QoraData* p1, QoraData* record) {
  if (QuietRecordsFit(p1, record)) [[likely]] {
    const uint32_t code = ReadValue<uint32_t>(p1->buffer);
    const QuietBinding bound = ReadQuietBinding();
    if (bound.participantId != kQoraNoParticipant && bound.service != nullptr) [[likely]]
      return kQuietRows[kIndex.Slot(code)](bound.participantId, participantId, code, p1, record,
                                           bound.service);
  }
  return kServe(participantId, p1, record);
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
  ActionSelf* self = g_store.record;
  if (self == nullptr) {
    void* memory = std::malloc(sizeof(ActionSelf));
    if (memory == nullptr) {
      KOR_TRACE(kWarning, "InitializeActionWin", "Warning: self ptr NULL\n");
      return QORA_E_NO_MEMORY;
    }
    self = new (memory) ActionSelf;
    KorLockInit(&self->lock);
    g_store.record = self;
  }
  // No thread of the host holds the lock for long: a late binding that still
  // waits for it finds the record unpublished and leaves. This thread cannot
  // hold it, since the record is not published.
  const bool locked = KorLockAcquireExclusive(&self->lock);
  (void)locked;
  SetBinding(self, kQoraNoParticipant, false);
  self->powerSource.store(-1, std::memory_order_relaxed);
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
  g_self.store(nullptr, std::memory_order_release);
  KorLockReleaseExclusive(&self->lock);
  return QORA_OK;
}

KOR_HOT int32_t ActionGet(const void*, uint64_t participantId, const void*, QoraData* p1,
                          const void*, const void*, const void*, const void*, const void*,
                          QoraData* response) {
  return Request<kQuietGets, kGetIndex, ServeGet>(participantId, p1, response);
}

KOR_HOT int32_t ActionSet(const void*, uint64_t participantId, const void*, QoraData* p1,
                          const void*, const void*, const void*, const void*, QoraData* request) {
  return Request<kQuietSets, kSetIndex, ServeSet>(participantId, p1, request);
}

KOR_HOT int32_t ActionReceiveEvent(const void*, uint64_t participantId, uint32_t eventType,
                                   const void*, QoraData* data) {
  // A power source for a bound module, quietly: cached, and nothing to say.
  // The exit line is Debug, above the level read here, and no host call comes
  // in between that could raise it.
  if (eventType == QORA_EVENT_OS_POWER_SOURCE_CHANGED && data != nullptr &&
      data->buffer != nullptr && QuietSizeFits(data) && PowerSourceFits(data)) [[likely]] {
    ActionSelf* self = Self();
    if (TraceLevel() >= kInfo || !IsBound() || self == nullptr) [[unlikely]]
      return ServeEvent(participantId, eventType, data);
    self->powerSource.store(ReadValue<int32_t>(data->buffer), std::memory_order_release);
    return QORA_OK;
  }
  return ServeEvent(participantId, eventType, data);
}

}  // namespace kor
