// The GPU bridge. Every request becomes one surrogate primitive executed on
// the bound KORAX participant through the host; the GET and SET tables
// (win/nvapi_tables.h) say which, and two generic handlers here run them.
#include "win/nvapi_action.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <thread>

#include "kor_host.h"
#include "qora_vocabulary.h"
#include "win/nvapi_tables.h"

namespace kor {
namespace {

constexpr char kSourceUnit[] = "nvapi_action.cpp";

std::atomic<ActionSelf*> g_self{nullptr};

// Bindings between finding the record and leaving its lock; ActionDestroy
// waits for none to be left before it frees the record. Only the unbound
// path counts, so bound requests share no written state.
std::atomic<uint32_t> g_binders{0};

struct BindingInFlight {
  BindingInFlight() { g_binders.fetch_add(1, std::memory_order_seq_cst); }
  ~BindingInFlight() { g_binders.fetch_sub(1, std::memory_order_seq_cst); }
  BindingInFlight(const BindingInFlight&) = delete;
  BindingInFlight& operator=(const BindingInFlight&) = delete;
};

ActionSelf* Self() { return g_self.load(std::memory_order_seq_cst); }

// The bound participant id, or kQoraNoParticipant while none is bound.
uint64_t BoundParticipant(const ActionSelf* self) {
  if (self->nvapiEnabled.load(std::memory_order_acquire) == 0) return kQoraNoParticipant;
  return self->participantId.load(std::memory_order_acquire);
}

bool IsBound(const ActionSelf* self) { return BoundParticipant(self) != kQoraNoParticipant; }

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

// Takes the context's lock, or refuses a thread that already holds it: such a
// thread is calling back into the module from inside one of our host calls.
bool AcquireSelf(ActionSelf* self, const char* function) {
  if (KorLockAcquireExclusive(&self->lock)) return true;
  KOR_TRACE(kWarning, function,
            "Warning: Re-entrant call refused: this thread already holds the action lock");
  return false;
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

template <size_t N>
void CopyText(char (&field)[N], const char* text) {
  std::strncpy(field, text, N - 1);
  field[N - 1] = '\0';
}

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
// Binding and the readiness test.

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

// The bound participant id when a primitive may be executed on it, else
// kQoraNoParticipant.
uint64_t IsReadyToExecute() {
  const ActionSelf* self = Self();
  const uint64_t participantId = self != nullptr ? BoundParticipant(self) : kQoraNoParticipant;
  if (participantId != kQoraNoParticipant) return participantId;
  KOR_TRACE(kWarning, "IsReadyToExecute", "Warning: NVAPI uninitialized, cannot execute.");
  return kQoraNoParticipant;
}

// ---------------------------------------------------------------------------
// Running a row of the tables (win/nvapi_tables.h).

// The primitive a row executes, or QORA_E_INVALID_REQUEST_TYPE after the
// row's warning when the power source does not fit.
int32_t ChoosePrimitive(const Choice& choice, const char* function, uint32_t codeVariant,
                        uint16_t* primitive) {
  switch (choice.variant) {
    case Variant::kByCode:
      *primitive = codeVariant == 0 ? choice.ac : choice.dc;
      return QORA_OK;
    case Variant::kByPowerSource:
    case Variant::kAcOnly: {
      const ActionSelf* self = Self();
      const int32_t powerSource =
          self != nullptr ? self->powerSource.load(std::memory_order_acquire) : -1;
      if (powerSource == 0 || (powerSource == 1 && choice.variant == Variant::kByPowerSource)) {
        *primitive = powerSource == 0 ? choice.ac : choice.dc;
        return QORA_OK;
      }
      KOR_TRACE(kWarning, function, choice.powerWarning, powerSource);
      return QORA_E_INVALID_REQUEST_TYPE;
    }
    case Variant::kFixed:
    case Variant::kNoPrimitive:
      break;
  }
  *primitive = choice.ac;
  return QORA_OK;
}

// ---------------------------------------------------------------------------
// The generic handlers.

int32_t GetRaplEnergyUnit(QoraData* response) {
  const ActionSelf* self = Self();
  if (self == nullptr || !IsBound(self)) {
    KOR_TRACE(kWarning, "GetRaplEnergyUnit", "Warning: NVAPI uninitialized for query");
    return QORA_E_NOT_INITIALIZED;
  }
  // The unit is written only into a buffer that holds it.
  if (response->bufferLength < sizeof(uint32_t)) {
    response->dataLength = sizeof(uint32_t);
    return QORA_E_NEED_LARGER_BUFFER;
  }
  const uint32_t unit = 0;
  std::memcpy(response->buffer, &unit, sizeof unit);
  return QORA_OK;
}

int32_t RunGetRow(const GetRow& row, QoraData* response, uint32_t variant) {
  if (row.choice.variant == Variant::kNoPrimitive) return GetRaplEnergyUnit(response);
  const uint64_t participantId = IsReadyToExecute();
  if (participantId == kQoraNoParticipant) return QORA_E_NOT_INITIALIZED;
  response->dataLength = row.answerSize;
  if (response->bufferLength < row.answerSize) return QORA_E_NEED_LARGER_BUFFER;

  uint16_t primitive = 0;
  int32_t status = ChoosePrimitive(row.choice, row.function, variant, &primitive);
  if (status == QORA_OK) {
    uint8_t answer[kEnergyInfoAnswer] = {};
    QoraData request{QORA_DATA_VOID, nullptr, 0, 0};
    QoraData local{row.answerSize == kEnergyInfoAnswer ? uint32_t{QORA_DATA_BINARY}
                                                       : uint32_t{QORA_DATA_UINT32},
                   answer, row.answerSize, row.answerSize};
    status = ActionExecutePrimitive(participantId, primitive, row.instance, &request, &local);
    // Constant sizes let the compiler copy the answer in one or two moves.
    if (status == QORA_OK) {
      if (row.answerSize == kEnergyInfoAnswer) {
        std::memcpy(response->buffer, answer, kEnergyInfoAnswer);
      } else {
        std::memcpy(response->buffer, answer, kAnswer);
      }
    }
  }
  if (status != QORA_OK) KOR_TRACE(kWarning, row.function, "%s", row.failWarning);
  return status;
}

// The first word of the host's request, for failure warnings; 0 when the
// buffer holds less than a word.
int32_t RequestValue(const QoraData* request) {
  int32_t value = 0;
  if (request->bufferLength >= sizeof value) std::memcpy(&value, request->buffer, sizeof value);
  return value;
}

int32_t KorAx_ClearLimit(uint16_t primitiveId, uint64_t participantId) {
  const ActionSelf* self = Self();
  const int32_t powerSource =
      self != nullptr ? self->powerSource.load(std::memory_order_acquire) : -1;
  if (powerSource != 0 && powerSource != 1) {
    KOR_TRACE(kWarning, "KorAx_ClearLimit",
              "Warning: Unexpected value for power source, cannot clear SUR: %s",
              PrimitiveName(primitiveId));
    return QORA_E_INVALID_REQUEST_TYPE;
  }
  uint32_t value = uint32_t(powerSource);
  QoraData request{QORA_DATA_UINT32, &value, sizeof value, sizeof value};
  QoraData response{QORA_DATA_VOID, nullptr, 0, 0};
  const int32_t status =
      ActionExecutePrimitive(participantId, primitiveId, kQoraNoInstance, &request, &response);
  if (status != QORA_OK) {
    KOR_TRACE(kWarning, "KorAx_ClearLimit", "Warning: Failed to clear SUR [%s] for powerSource: %d",
              PrimitiveName(primitiveId), powerSource);
  } else {
    KOR_TRACE(kInfo, "KorAx_ClearLimit", "Info: Successfully cleared SUR: [%s].",
              PrimitiveName(primitiveId));
  }
  return status;
}

int32_t RunSetRow(const SetRow& row, QoraData* request, uint32_t variant) {
  const uint64_t participantId = IsReadyToExecute();
  if (participantId == kQoraNoParticipant) return QORA_E_NOT_INITIALIZED;
  if (row.request == SetRequest::kPowerSource) return KorAx_ClearLimit(row.choice.ac, participantId);

  uint16_t primitive = 0;
  int32_t status = ChoosePrimitive(row.choice, row.function, variant, &primitive);
  if (status == QORA_OK) {
    QoraData response{QORA_DATA_VOID, nullptr, 0, 0};
    status = ActionExecutePrimitive(participantId, primitive, row.instance, request, &response);
  }
  if (status != QORA_OK) KOR_TRACE(kWarning, row.function, row.failWarning, RequestValue(request));
  return status;
}

// Event 84's steps, under the lock when there is a record.
int32_t Korax_UnloadParticipant(ActionSelf* self, uint64_t participantId) {
  if (self == nullptr || !IsBound(self)) {
    KOR_TRACE(kWarning, "UnloadParticipant",
              "Warning: NVAPI uninitialized for destruction of participant");
    return QORA_E_NOT_INITIALIZED;
  }
  const uint64_t bound = self->participantId.load(std::memory_order_acquire);
  if (participantId != bound) {
    KOR_TRACE(kInfo, "Korax_UnloadParticipant",
              "Info: KOR notified of PARTICIPANT_UNREGISTER for non-KORA participant.");
    return QORA_E_INVALID_PARTICIPANT_ID;
  }
  if (ActionUnregisterEvent(bound, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE) != QORA_OK)
    KOR_TRACE(kInfo, "Korax_UnloadParticipant",
              "Info: KOR_NVAPI failed to unregister for PARTICIPANT_UNREGISTER_COMPLETE");
  self->participantId.store(kQoraNoParticipant, std::memory_order_release);
  return UnregisterNvapi(self);
}

// The operations of the rows chosen by the code.
int32_t KorAx_GetGpuOpboostEnable(QoraData* response, uint32_t variant) {
  return RunGetRow(*FindRow(kGetByCode, QoraCode("NGOA")), response, variant);
}
int32_t KorAx_GetCpuOpboostEnable(QoraData* response, uint32_t variant) {
  return RunGetRow(*FindRow(kGetByCode, QoraCode("NCOA")), response, variant);
}
int32_t KorAx_GetRatedPowerLimit(QoraData* response, uint32_t variant) {
  return RunGetRow(*FindRow(kGetByCode, QoraCode("NRPA")), response, variant);
}
int32_t KorAx_SetGpuOpboostEnable(QoraData* request, uint32_t variant) {
  return RunSetRow(*FindRow(kSetByCode, QoraCode("NGOA")), request, variant);
}
int32_t KorAx_SetCpuOpboostEnable(QoraData* request, uint32_t variant) {
  return RunSetRow(*FindRow(kSetByCode, QoraCode("NCOA")), request, variant);
}

using GetOperation = int32_t (*)(QoraData* response, uint32_t variant);
using SetOperation = int32_t (*)(QoraData* request, uint32_t variant);

// ORDER: Named
constexpr GetOperation kGetOperations[] = {nullptr, KorAx_GetGpuOpboostEnable,
                                           KorAx_GetCpuOpboostEnable, KorAx_GetRatedPowerLimit};
constexpr SetOperation kSetOperations[] = {nullptr, KorAx_SetGpuOpboostEnable,
                                           KorAx_SetCpuOpboostEnable, nullptr};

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
  self->participantId.store(kQoraNoParticipant, std::memory_order_relaxed);
  self->nvapiEnabled.store(0, std::memory_order_relaxed);
  self->powerSource.store(-1, std::memory_order_relaxed);
  KorLockInit(&self->lock);
  const bool locked = KorLockAcquireExclusive(&self->lock);  // a new lock has no holder
  (void)locked;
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
  g_self.store(nullptr, std::memory_order_seq_cst);
  KorLockReleaseExclusive(&self->lock);
  // A binding that found the record before it was unpublished may still be
  // waiting for its lock; it finds the record gone once it has the lock and
  // leaves. Only then may the record go back to the heap.
  while (g_binders.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  self->~ActionSelf();
  std::free(self);
  return QORA_OK;
}

int32_t InitializeNvapi(uint64_t participantId) {
  ActionSelf* self = Self();
  if (self == nullptr) {
    KOR_TRACE(kWarning, "InitializeNvapi", "Warning: Global self ptr NULL after init");
    return QORA_E_UNSPECIFIED;
  }
  // Once bound, every request passes without the lock.
  const uint64_t bound = BoundParticipant(self);
  if (bound != kQoraNoParticipant) {
    TraceAlreadyLoaded(bound);
    return QORA_OK;
  }

  BindingInFlight inFlight;
  self = Self();
  if (self == nullptr) {
    KOR_TRACE(kWarning, "InitializeNvapi", "Warning: Global self ptr NULL after init");
    return QORA_E_UNSPECIFIED;
  }
  if (!AcquireSelf(self, "InitializeNvapi")) return QORA_E_UNSPECIFIED;
  if (Self() != self) {
    // ActionDestroy unpublished the record while this request waited.
    KorLockReleaseExclusive(&self->lock);
    KOR_TRACE(kWarning, "InitializeNvapi", "Warning: Global self ptr NULL after init");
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
  const GetRow* row = FindRow(kGetByCode, code);
  if (row == nullptr) return QORA_E_NOT_IMPLEMENTED;
  const uint32_t variant = CodeVariant(code);
  const GetOperation operation = kGetOperations[size_t(row->named)];
  return operation != nullptr ? operation(response, variant) : RunGetRow(*row, response, variant);
}

int32_t ExecuteSetAction(uint32_t code, QoraData* request) {
  const SetRow* row = FindRow(kSetByCode, code);
  if (row == nullptr) return QORA_E_NOT_IMPLEMENTED;
  const uint32_t variant = CodeVariant(code);
  const SetOperation operation = kSetOperations[size_t(row->named)];
  return operation != nullptr ? operation(request, variant) : RunSetRow(*row, request, variant);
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

int32_t UnloadParticipant(uint64_t participantId) {
  ActionSelf* self = Self();
  // Unbinding takes the lock so that it cannot interleave with a binding, and
  // so that ActionDestroy called from inside its host calls is refused.
  if (self != nullptr && !AcquireSelf(self, "UnloadParticipant")) return QORA_E_UNSPECIFIED;
  const int32_t status = Korax_UnloadParticipant(self, participantId);
  if (self != nullptr) KorLockReleaseExclusive(&self->lock);
  return status;
}

}  // namespace kor
