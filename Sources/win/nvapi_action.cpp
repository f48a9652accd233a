// The GPU bridge. Every request becomes one surrogate primitive executed on
// the bound KORAX participant through the host; the GET and SET tables
// (win/nvapi_tables.h) say which, and the operations here run their rows.
#include "win/nvapi_action.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kor_records.h"
#include "kor_services.h"
#include "platform/kor_lock.h"
#include "qora_vocabulary.h"
#include "win/nvapi_tables.h"

namespace kor {
namespace {

constexpr char kSourceUnit[] = "nvapi_action.cpp";

// The module's single context record. Every field a request or an event reads
// without the lock is atomic.
struct ActionSelf {
  std::atomic<uint64_t> participantId;  // bound KORAX participant, or kQoraNoParticipant
  std::atomic<uint8_t> nvapiEnabled;    // the host's NVAPI action is switched on
  KorLock lock;
  std::atomic<int32_t> powerSource;     // 0 = AC, 1 = DC, anything else = unusable
};

// The record of the current action, or null while none exists.
std::atomic<ActionSelf*> g_self{nullptr};

// The record's memory. The first ActionCreate that needs it takes it from the
// heap; ActionDestroy only retires the record (unbinds and unpublishes it)
// and the next ActionCreate reuses it. A request or event that read g_self
// just before ActionDestroy therefore never reads released memory: it sees the
// record unbound, or bound again by a later action. The memory goes back to
// the heap when the module is unloaded, when no call can be inside it.
struct RecordStore {
  ActionSelf* record = nullptr;
  ~RecordStore() {
    if (record == nullptr) return;
    record->~ActionSelf();
    std::free(record);
  }
};
RecordStore g_store;

ActionSelf* Self() { return g_self.load(std::memory_order_acquire); }

// The bound participant id, or kQoraNoParticipant while none is bound.
uint64_t BoundParticipant(const ActionSelf* self) {
  if (self->nvapiEnabled.load(std::memory_order_acquire) == 0) return kQoraNoParticipant;
  return self->participantId.load(std::memory_order_acquire);
}

bool IsBound(const ActionSelf* self) { return BoundParticipant(self) != kQoraNoParticipant; }

// The cached power source; -1 (unusable) while there is no record.
int32_t CachedPowerSource() {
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
  self->nvapiEnabled.store(0, std::memory_order_release);
  return status;
}

int32_t RegisterNvapi(ActionSelf* self) {
  const int32_t status = ExecuteNvapiState(SET_NVAPI_ACTION_STATE_ENABLE);
  if (status == QORA_OK) {
    KOR_TRACE(kInfo, "RegisterNvapi", "Info: Successfully initialized NVAPI\n");
    self->nvapiEnabled.store(1, std::memory_order_release);
  } else {
    KOR_TRACE(kInfo, "RegisterNvapi", "Info: Unable to initialize the NVAPI\n");
    self->nvapiEnabled.store(0, std::memory_order_release);
  }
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
  if (self->nvapiEnabled.load(std::memory_order_acquire) == 0 && RegisterNvapi(self) != QORA_OK)
    return QORA_E_NOT_INITIALIZED;
  KOR_TRACE(kInfo, "Korax_LoadParticipant", "Info: NV Participant instance loaded as: [%llu]",
            static_cast<unsigned long long>(participantId));
  ActionRegisterEvent(participantId, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE);
  self->participantId.store(participantId, std::memory_order_release);
  return QORA_OK;
}

void TraceAlreadyLoaded(uint64_t participantId) {
  KOR_TRACE(kInfo, "InitializeNvapi", "Info: NV Participant instance already loaded as: [%llu]",
            static_cast<unsigned long long>(participantId));
}

void TraceNoSelf() {
  KOR_TRACE(kWarning, "InitializeNvapi", "Warning: Global self ptr NULL after init");
}

// Event 84's tests, on the record as it stands: QORA_OK when `participantId`
// is the bound participant, else the refusal, traced.
int32_t CheckUnload(const ActionSelf* self, uint64_t participantId) {
  const uint64_t bound = self != nullptr ? BoundParticipant(self) : kQoraNoParticipant;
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
  const uint64_t bound = self->participantId.load(std::memory_order_acquire);
  if (ActionUnregisterEvent(bound, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE) != QORA_OK)
    KOR_TRACE(kInfo, "Korax_UnloadParticipant",
              "Info: KOR_NVAPI failed to unregister for PARTICIPANT_UNREGISTER_COMPLETE");
  self->participantId.store(kQoraNoParticipant, std::memory_order_release);
  return UnregisterNvapi(self);
}

// The bound participant id when a primitive may be executed on it, else
// kQoraNoParticipant after the warning.
uint64_t IsReadyToExecute() {
  const ActionSelf* self = Self();
  const uint64_t participantId = self != nullptr ? BoundParticipant(self) : kQoraNoParticipant;
  if (participantId != kQoraNoParticipant) return participantId;
  KOR_TRACE(kWarning, "IsReadyToExecute", "Warning: NVAPI uninitialized, cannot execute.");
  return kQoraNoParticipant;
}

// ---------------------------------------------------------------------------
// Picking a row's primitive: kNoPrimitive after the row's warning when the
// cached power source does not fit.

template <typename Row>
uint16_t PickOnly(const Row& row, uint32_t) {
  return row.ac;
}

template <typename Row>
uint16_t PickByCode(const Row& row, uint32_t variant) {
  return variant == 0 ? row.ac : row.dc;
}

template <typename Row>
uint16_t PickByPowerSource(const Row& row, uint32_t) {
  const int32_t powerSource = CachedPowerSource();
  if (powerSource == 0) return row.ac;
  if (powerSource == 1 && row.dc != kNoPrimitive) return row.dc;
  KOR_TRACE(kWarning, row.function, row.powerWarning, powerSource);
  return kNoPrimitive;
}

// Every GET row that executes a primitive, once its pick is known.
template <uint16_t (*Pick)(const GetRow&, uint32_t)>
int32_t RunGetRow(const GetRow& row, QoraData* response, uint32_t variant) {
  const uint64_t participantId = IsReadyToExecute();
  if (participantId == kQoraNoParticipant) return QORA_E_NOT_INITIALIZED;
  // Set before the buffer is measured: a response that is too small tells the
  // host how much it needs.
  response->dataLength = row.answerSize;
  if (response->bufferLength < row.answerSize) return QORA_E_NEED_LARGER_BUFFER;

  int32_t status = QORA_E_INVALID_REQUEST_TYPE;
  const uint16_t primitive = Pick(row, variant);
  if (primitive != kNoPrimitive) {
    uint8_t answer[kEnergyInfoAnswerSize] = {};
    QoraData request{QORA_DATA_VOID, nullptr, 0, 0};
    QoraData local{row.answerType, answer, row.answerSize, row.answerSize};
    status = ActionExecutePrimitive(participantId, primitive, row.instance, &request, &local);
    // Constant sizes let the compiler copy the answer in one or two moves.
    if (status == QORA_OK) {
      if (row.answerSize == kEnergyInfoAnswerSize) {
        std::memcpy(response->buffer, answer, kEnergyInfoAnswerSize);
      } else {
        std::memcpy(response->buffer, answer, kValueAnswerSize);
      }
    }
  }
  if (status != QORA_OK) KOR_TRACE(kWarning, row.function, "%s", row.failWarning);
  return status;
}

// The first word of the host's request, for failure warnings; 0 when the
// buffer holds less than a word.
int32_t RequestValue(const QoraData* request) {
  return request->bufferLength >= sizeof(int32_t) ? ReadValue<int32_t>(request->buffer) : 0;
}

// Every SET row that passes the host's request on.
template <uint16_t (*Pick)(const SetRow&, uint32_t)>
int32_t RunSetRow(const SetRow& row, QoraData* request, uint32_t variant) {
  const uint64_t participantId = IsReadyToExecute();
  if (participantId == kQoraNoParticipant) return QORA_E_NOT_INITIALIZED;
  int32_t status = QORA_E_INVALID_REQUEST_TYPE;
  const uint16_t primitive = Pick(row, variant);
  if (primitive != kNoPrimitive) {
    QoraData response{QORA_DATA_VOID, nullptr, 0, 0};
    status = ActionExecutePrimitive(participantId, primitive, row.instance, request, &response);
  }
  if (status != QORA_OK) KOR_TRACE(kWarning, row.function, row.failWarning, RequestValue(request));
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// The operations the rows run.

int32_t KorAx_GetFixedValue(const GetRow& row, QoraData* response, uint32_t variant) {
  return RunGetRow<PickOnly<GetRow>>(row, response, variant);
}

int32_t KorAx_GetByPowerSource(const GetRow& row, QoraData* response, uint32_t variant) {
  return RunGetRow<PickByPowerSource<GetRow>>(row, response, variant);
}

int32_t KorAx_GetGpuOpboostEnable(const GetRow& row, QoraData* response, uint32_t variant) {
  return RunGetRow<PickByCode<GetRow>>(row, response, variant);
}

int32_t KorAx_GetCpuOpboostEnable(const GetRow& row, QoraData* response, uint32_t variant) {
  return RunGetRow<PickByCode<GetRow>>(row, response, variant);
}

int32_t KorAx_GetRatedPowerLimit(const GetRow& row, QoraData* response, uint32_t variant) {
  return RunGetRow<PickByCode<GetRow>>(row, response, variant);
}

// "GEU0": no primitive; the unit is always 0. Its own test replaces the
// readiness test, and the unit is written only into a buffer that holds it.
int32_t GetRaplEnergyUnit(const GetRow& row, QoraData* response, uint32_t) {
  const ActionSelf* self = Self();
  if (self == nullptr || !IsBound(self)) {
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

int32_t KorAx_SetFixedValue(const SetRow& row, QoraData* request, uint32_t variant) {
  return RunSetRow<PickOnly<SetRow>>(row, request, variant);
}

int32_t KorAx_SetByPowerSource(const SetRow& row, QoraData* request, uint32_t variant) {
  return RunSetRow<PickByPowerSource<SetRow>>(row, request, variant);
}

int32_t KorAx_SetGpuOpboostEnable(const SetRow& row, QoraData* request, uint32_t variant) {
  return RunSetRow<PickByCode<SetRow>>(row, request, variant);
}

int32_t KorAx_SetCpuOpboostEnable(const SetRow& row, QoraData* request, uint32_t variant) {
  return RunSetRow<PickByCode<SetRow>>(row, request, variant);
}

// "NPHC", "NPLC", "NTPC": the row's primitive with the cached power source as
// its request; the host's request is not sent.
int32_t KorAx_ClearLimit(const SetRow& row, QoraData*, uint32_t) {
  const uint64_t participantId = IsReadyToExecute();
  if (participantId == kQoraNoParticipant) return QORA_E_NOT_INITIALIZED;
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
  self->participantId.store(kQoraNoParticipant, std::memory_order_relaxed);
  self->nvapiEnabled.store(0, std::memory_order_relaxed);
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
  if (IsBound(self)) UnregisterNvapi(self);
  self->participantId.store(kQoraNoParticipant, std::memory_order_release);
  g_self.store(nullptr, std::memory_order_release);
  KorLockReleaseExclusive(&self->lock);
  return QORA_OK;
}

int32_t InitializeNvapi(uint64_t participantId) {
  ActionSelf* self = Self();
  if (self == nullptr) {
    TraceNoSelf();
    return QORA_E_UNSPECIFIED;
  }
  // Once bound, every request passes without the lock.
  const uint64_t bound = BoundParticipant(self);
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
  const uint64_t boundMeanwhile = BoundParticipant(self);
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

int32_t ExecuteGetAction(uint32_t code, QoraData* response) {
  const GetRow* row = FindRow(kGetRows, kGetIndex, code);
  if (row == nullptr) return QORA_E_NOT_IMPLEMENTED;
  return row->run(*row, response, CodeVariant(code));
}

int32_t ExecuteSetAction(uint32_t code, QoraData* request) {
  const SetRow* row = FindRow(kSetRows, kSetIndex, code);
  if (row == nullptr) return QORA_E_NOT_IMPLEMENTED;
  return row->run(*row, request, CodeVariant(code));
}

int32_t HandlePowerSourceChanged(int32_t powerSource) {
  ActionSelf* self = Self();
  if (self == nullptr) {
    KOR_TRACE(kInfo, "HandlePowerSourceChanged", "Info: Global self ptr not yet initialized");
    return QORA_E_NOT_INITIALIZED;
  }
  self->powerSource.store(powerSource, std::memory_order_release);
  if (!IsBound(self)) {
    KOR_TRACE(kInfo, "HandlePowerSourceChanged",
              "Info: Nvidia API not yet initialized, power source cached: [%d]", powerSource);
    return QORA_E_NOT_INITIALIZED;
  }
  return QORA_OK;
}

// Deciding needs no lock: the tests read the atomic state, so event 84 never
// waits for a thread that is inside start-up or binding (and is answered when
// it comes from inside them). Only the unbinding takes the lock, and tests
// again under it, since a binding, an unbinding or ActionDestroy may have
// come in between.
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

}  // namespace kor
