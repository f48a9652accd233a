#include "fuzz_host.h"

#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "qora_vocabulary.h"

namespace korfuzz {

// --- Reader -------------------------------------------------------------

uint8_t Reader::Byte() { return empty() ? 0 : data_[position_++]; }

uint16_t Reader::U16() { return uint16_t(Byte() | Byte() << 8); }

uint32_t Reader::U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }

uint64_t Reader::U64() { return uint64_t(U32()) | uint64_t(U32()) << 32; }

void Reader::Fill(uint8_t* out, size_t count) {
  const size_t taken = std::min(count, remaining());
  if (taken != 0) std::memcpy(out, data_ + position_, taken);
  position_ += taken;
  if (count > taken) std::memset(out + taken, 0, count - taken);
}

HeapBuffer::HeapBuffer(size_t length) : bytes_(new uint8_t[length]), length_(length) {}

// --- Checks -------------------------------------------------------------

void Note(const char* format, ...) {
  static const bool verbose = std::getenv("KOR_FUZZ_VERBOSE") != nullptr;
  if (!verbose) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

void Fail(const char* rule) {
  std::fprintf(stderr, "kor_nvapi fuzz host: %s\n", rule);
  std::fflush(stderr);
  std::abort();
}

namespace {

// Reads every byte a record offers, so that a buffer shorter than its stated
// length is reported where the module handed it over.
void RequireReadable(const QoraData* record, const char* rule) {
  if (record == nullptr) return;
  Require(record->buffer != nullptr || record->bufferLength == 0, rule);
  if (record->buffer == nullptr) return;
  const volatile uint8_t* bytes = static_cast<const uint8_t*>(record->buffer);
  uint8_t sink = 0;
  for (uint32_t i = 0; i < record->bufferLength; ++i) sink = uint8_t(sink ^ bytes[i]);
  (void)sink;
}

bool Is(const QoraData* record, uint32_t type, uint32_t bufferLength, uint32_t dataLength) {
  return record != nullptr && record->type == type && record->bufferLength == bufferLength &&
         record->dataLength == dataLength && (record->buffer != nullptr) == (bufferLength != 0);
}

uint32_t Value32(const QoraData* record) {
  uint32_t value = 0;
  std::memcpy(&value, record->buffer, sizeof value);
  return value;
}

// The GET surrogate primitives; every other primitive the module may execute
// on the participant is a SET surrogate (or a clear).
constexpr uint16_t kGetPrimitives[] = {
    GET_TEMPERATURE_SUR,           GET_DYNAMIC_BOOST_STATE_SUR,      GET_PARTICIPANT_UTILIZATION_SUR,
    GET_TGP_MAX_AC_SUR,            GET_TPG_POWER_STATE_SUR,          GET_RAPL_ENERGY_GPU_SUR,
    GET_TGP_MIN_AC_SUR,            GET_TPG_TPP_LIMIT_AC_SUR,         GET_RAPL_ENERGY_COUNTER_INFO_SUR,
    GET_TPG_TPP_LIMIT_DC_SUR,      GET_TGP_MAX_DC_SUR,               GET_CPU_OPBOOST_ENABLE_AC_SUR,
    GET_CPU_OPBOOST_ENABLE_DC_SUR, GET_GPU_OPBOOST_ENABLE_AC_SUR,    GET_GPU_OPBOOST_ENABLE_DC_SUR,
    GET_GPU_SPLIT_RATIO_AC_SUR,    GET_GPU_SPLIT_RATIO_ACTIVE_SUR,   GET_GPU_SPLIT_RATIO_DC_SUR,
    GET_GPU_SPLIT_RATIO_MAX_AC_SUR, GET_GPU_SPLIT_RATIO_MAX_DC_SUR,  GET_OPBOOST_MODE_SUR,
    GET_POWER_LIMIT_SKU_MAX_AC_SUR, GET_POWER_LIMIT_SKU_MIN_AC_SUR,  GET_RATED_POWER_LIMIT_AC_SUR,
    GET_RATED_POWER_LIMIT_DC_SUR,  GET_RESERVED_TGP_SUR,
};
constexpr uint16_t kSetPrimitives[] = {
    SET_DYNAMIC_BOOST_STATE_SUR,     SET_TGP_MAX_AC_SUR,               SET_TGP_MAX_CLEAR_SUR,
    SET_TGP_MIN_AC_SUR,              SET_TGP_MIN_CLEAR_SUR,            SET_TPG_TPP_LIMIT_AC_SUR,
    SET_TPG_TPP_LIMIT_CLEAR_SUR,     SET_CPU_OPBOOST_ENABLE_AC_SUR,    SET_CPU_OPBOOST_ENABLE_DC_SUR,
    SET_GPU_OPBOOST_ENABLE_AC_SUR,   SET_GPU_OPBOOST_ENABLE_DC_SUR,    SET_GPU_SPLIT_RATIO_AC_SUR,
    SET_GPU_SPLIT_RATIO_DC_SUR,      SET_GPU_SPLIT_RATIO_MAX_AC_SUR,   SET_GPU_SPLIT_RATIO_MAX_DC_SUR,
    SET_TGP_MAX_DC_SUR,              SET_TPG_TPP_LIMIT_DC_SUR,         SET_CPU_OPBOOST_ENABLE_CLEAR_SUR,
    SET_GPU_OPBOOST_ENABLE_CLEAR_SUR, SET_GPU_SPLIT_RATIO_CLEAR_SUR,   SET_GPU_SPLIT_RATIO_MAX_CLEAR_SUR,
};

template <size_t N>
bool Contains(const uint16_t (&ids)[N], uint16_t id) {
  return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

void MaybeCallBack(FuzzHost& host) {
  if (host.in == nullptr || host.nestedCall == nullptr || host.depth != 1 || !host.nestingAllowed)
    return;
  if (host.in->Byte() >= 248) host.nestedCall(*host.in);
}

// The size the host asks for with QORA_E_NEED_LARGER_BUFFER: small, around
// the module's first 128 bytes, or anything up to 64 KiB.
uint32_t DecodeNeededSize(Reader& in) {
  switch (in.Byte() % 4) {
    case 0:
      return in.Byte();
    case 1:
      return 128u + in.Byte();
    case 2:
      return in.U16() % 8192u;
    default:
      return in.U16();
  }
}

int32_t AnswerListFromInput(Reader& in, QoraData* response) {
  const int32_t status = DecodeStatus(in);
  if (status == QORA_E_NEED_LARGER_BUFFER) {
    response->dataLength = DecodeNeededSize(in);
    return status;
  }
  const size_t written =
      DecodeListText(in, static_cast<uint8_t*>(response->buffer), response->bufferLength);
  const uint8_t mode = in.Byte();
  if (mode < 160) {
    response->dataLength = uint32_t(written);
  } else if (mode < 200) {
    response->dataLength = uint32_t(written + 1);
  } else if (mode < 230) {
    response->dataLength = response->bufferLength;
  } else {
    response->dataLength = in.U32();
  }
  PoisonBehindData(response);
  return status;
}

// --- Services -----------------------------------------------------------

int32_t ServeTraceWrite(QoraData* line, int32_t level) {
  FuzzHost& host = Host();
  ++host.traceLines;
  Require(level >= 1 && level <= 4, "trace write: level outside 1 to 4");
  Require(line != nullptr && line->type == QORA_DATA_STRING && line->buffer != nullptr,
          "trace write: not a STRING record with a buffer");
  Require(line->bufferLength != 0 && line->bufferLength == line->dataLength,
          "trace write: buffer length and data length differ");
  RequireReadable(line, "trace write: line");
  const char* text = static_cast<const char*>(line->buffer);
  const void* nul = std::memchr(text, '\0', line->bufferLength);
  Require(nul != nullptr, "trace write: no NUL within the buffer");
  Note("    trace %d: %s", level, text);
  constexpr std::string_view kStart = "KOR_NVAPI:[";
  Require(std::string_view(text).substr(0, kStart.size()) == kStart,
          "trace write: line does not start with the module name");
  // A call back from here lands between any two steps that trace, such as
  // binding and the readiness test.
  MaybeCallBack(host);
  return QORA_OK;
}

int32_t ServeSendEvent(uint64_t participantId, uint32_t eventType, uint16_t domain,
                       QoraData* data) {
  FuzzHost& host = Host();
  ++host.conversationCalls;
  Require(participantId == kQoraHostParticipant && eventType == QORA_EVENT_PARTICIPANT_CREATE &&
              domain == kQoraDomainD0,
          "send event: not event 18 for participant 1 on D0");
  Require(Is(data, QORA_DATA_STRUCTURE, sizeof(ParticipantCreateRecord),
             sizeof(ParticipantCreateRecord)),
          "send event: not a 626-byte STRUCTURE record");
  RequireReadable(data, "send event: data");
  int32_t domainType = 0;
  std::memcpy(&domainType,
              static_cast<const uint8_t*>(data->buffer) + offsetof(ParticipantCreateRecord, domainType),
              sizeof domainType);
  host.announced.push_back(domainType);
  MaybeCallBack(host);
  const int32_t status = host.in != nullptr ? DecodeStatus(*host.in) : int32_t{QORA_OK};
  Note("    send event 18 for domain type %d -> %d", domainType, status);
  return status;
}

int32_t ServeRegisterEvent(uint64_t participantId, uint16_t domain, uint32_t actionType,
                           uint32_t eventType, uint8_t enable) {
  FuzzHost& host = Host();
  ++host.conversationCalls;
  Require(domain == kQoraDomainD0 && actionType == kQoraActionType && enable <= 1,
          "register event: not D0, action type 82, enable 0 or 1");
  MaybeCallBack(host);
  const int32_t status = host.in != nullptr ? DecodeStatus(*host.in) : int32_t{QORA_OK};
  Note("    %s event %u for 0x%llx -> %d", enable != 0 ? "register" : "unregister", eventType,
       static_cast<unsigned long long>(participantId), status);
  return status;
}

int32_t ServeExecutePrimitive(uint64_t participantId, uint16_t primitiveId, uint16_t domain,
                              uint8_t instance, QoraData* request, QoraData* response) {
  FuzzHost& host = Host();
  ++host.conversationCalls;
  Require(domain == kQoraDomainD0, "execute primitive: domain is not D0");
  Require(response != nullptr, "execute primitive: no response record");
  RequireReadable(request, "execute primitive: request buffer shorter than stated");
  RequireReadable(response, "execute primitive: response buffer shorter than stated");

  switch (primitiveId) {
    case SET_NVAPI_ACTION_STATE_DISABLE:
    case SET_NVAPI_ACTION_STATE_ENABLE:
      Require(participantId == kQoraHostParticipant && instance == kQoraNoInstance,
              "NVAPI state: not participant 1, instance 255");
      Require(Is(request, QORA_DATA_UINT32, 4, 4) && Value32(request) == 0,
              "NVAPI state: request is not a UINT32 0");
      Require(Is(response, QORA_DATA_VOID, 0, 0), "NVAPI state: response is not VOID");
      break;
    case GET_AUTO_ENUM_LIST:
      ++host.listCalls;
      Require(participantId == kQoraHostParticipant && instance == kQoraNoInstance &&
                  request == nullptr,
              "auto-enumeration list: not participant 1, instance 255, no request");
      Require(response->type == QORA_DATA_STRING && response->dataLength == 0 &&
                  (response->buffer != nullptr || response->bufferLength == 0),
              "auto-enumeration list: response is not an empty STRING record");
      MaybeCallBack(host);
      if (host.listAnswer != nullptr) return host.listAnswer(response);
      if (host.in == nullptr) return QORA_OK;
      {
        const int32_t status = AnswerListFromInput(*host.in, response);
        Note("    execute 910 with %u bytes -> %d, data length %u", response->bufferLength, status,
             response->dataLength);
        return status;
      }
    case GET_PARTICIPANT_TYPE:
      Require(instance == kQoraNoInstance && request == nullptr &&
                  Is(response, QORA_DATA_UINT32, 4, 0),
              "participant type: not instance 255, no request, UINT32 response");
      break;
    default:
      if (Contains(kGetPrimitives, primitiveId)) {
        const uint32_t size = primitiveId == GET_RAPL_ENERGY_COUNTER_INFO_SUR ? 16 : 4;
        const uint32_t type = size == 16 ? uint32_t{QORA_DATA_BINARY} : uint32_t{QORA_DATA_UINT32};
        Require(Is(request, QORA_DATA_VOID, 0, 0), "GET surrogate: request is not VOID");
        Require(Is(response, type, size, size), "GET surrogate: wrong response record");
      } else {
        Require(Contains(kSetPrimitives, primitiveId), "a primitive the module never executes");
        Require(request != nullptr, "SET surrogate: no request record");
        Require(Is(response, QORA_DATA_VOID, 0, 0), "SET surrogate: response is not VOID");
      }
      break;
  }

  MaybeCallBack(host);
  if (host.in == nullptr) {
    if (primitiveId == GET_PARTICIPANT_TYPE) {
      const int32_t korax = QORA_DOMAIN_TYPE_KORAX;
      std::memcpy(response->buffer, &korax, sizeof korax);
      response->dataLength = sizeof korax;
    }
    return QORA_OK;
  }
  Reader& in = *host.in;
  const int32_t status = DecodeStatus(in);
  if (response->buffer != nullptr) {
    auto* bytes = static_cast<uint8_t*>(response->buffer);
    if (primitiveId == GET_PARTICIPANT_TYPE) {
      const uint8_t kind = in.Byte();
      const uint32_t type = kind < 192   ? uint32_t(QORA_DOMAIN_TYPE_KORAX)
                            : kind < 224 ? uint32_t(QORA_DOMAIN_TYPE_DGFXMCP)
                                         : in.U32();
      std::memcpy(bytes, &type, sizeof type);
    } else {
      // Every byte the module offers is written, so a buffer shorter than its
      // stated length shows up here.
      in.Fill(bytes, response->bufferLength);
    }
  }
  const uint8_t reported = in.Byte();
  response->dataLength = reported < 200 ? response->bufferLength : in.U32();
  Note("    execute %u for 0x%llx instance %u -> %d", primitiveId,
       static_cast<unsigned long long>(participantId), instance, status);
  return status;
}

}  // namespace

void HostRecord::Snapshot() {
  before = record;
  bytesBefore.clear();
  if (buffer != nullptr) bytesBefore.assign(buffer->data(), buffer->data() + buffer->size());
}

void HostRecord::RequireFieldsKept(const char* what) const {
  Require(record.type == before.type && record.buffer == before.buffer &&
              record.bufferLength == before.bufferLength,
          what);
}

void HostRecord::RequireDataLengthKept(const char* what) const {
  Require(record.dataLength == before.dataLength, what);
}

void HostRecord::RequireBytesKept(const char* what, size_t from, size_t to) const {
  if (buffer == nullptr) return;
  to = std::min(to, bytesBefore.size());
  for (size_t i = from; i < to; ++i) Require(buffer->data()[i] == bytesBefore[i], what);
}

void DecodeRecord(Reader& in, HostRecord& out, uint32_t typicalType, uint32_t typicalLength) {
  static constexpr uint32_t kTypes[] = {QORA_DATA_UINT8,  QORA_DATA_UINT16, QORA_DATA_UINT32,
                                        QORA_DATA_UINT64, QORA_DATA_GUID,   QORA_DATA_BINARY,
                                        QORA_DATA_STRING, QORA_DATA_INT32,  QORA_DATA_HANDLE,
                                        QORA_DATA_VOID,   QORA_DATA_STRUCTURE};
  const uint8_t shape = in.Byte();
  out.present = shape != 0xFF;
  out.nullBuffer = shape == 0xFE;

  const uint8_t typeChoice = in.Byte();
  uint32_t type;
  if (typeChoice < 160) {
    type = typicalType;
  } else if (typeChoice < 200) {
    type = kTypes[typeChoice % std::size(kTypes)];
  } else if (typeChoice < 240) {
    type = typeChoice % 48u;
  } else {
    type = in.U32();
  }

  const uint8_t lengthChoice = in.Byte();
  uint32_t length;
  if (lengthChoice < 150) {
    length = typicalLength;
  } else if (lengthChoice < 240) {
    length = lengthChoice % 24u;
  } else {
    length = in.U16() % 1024u;
  }
  const uint8_t dataChoice = in.Byte();
  const uint32_t dataLength = dataChoice < 180 ? length : dataChoice < 220 ? dataChoice % 24u : in.U32();

  out.buffer.reset();
  void* bufferPointer = nullptr;
  if (!out.nullBuffer) {
    out.buffer = std::make_unique<HeapBuffer>(length);
    in.Fill(out.buffer->data(), length);
    bufferPointer = out.buffer->data();
  }
  out.record = QoraData{type, bufferPointer, length, dataLength};
  out.Snapshot();
}

int32_t DecodeStatus(Reader& in) {
  static constexpr int32_t kStatuses[] = {
      QORA_E_NEED_LARGER_BUFFER,     QORA_E_NOT_SUPPORTED,       QORA_E_UNSPECIFIED,
      QORA_E_NOT_IMPLEMENTED,        QORA_E_NOT_INITIALIZED,     QORA_E_INVALID_REQUEST_TYPE,
      QORA_E_REQ_SIZE_TYPE_MISTMATCH, QORA_E_PARAMETER_IS_NULL,  QORA_E_IFACE_DISABLED,
      QORA_E_INVALID_PARTICIPANT_ID, QORA_I_AGAIN,               QORA_E_NO_MEMORY,
      QORA_E_CALLBACK_IS_NULL,       -1,
  };
  const uint8_t choice = in.Byte();
  if (choice < 144) return QORA_OK;
  if (choice < 240) return kStatuses[choice % std::size(kStatuses)];
  return int32_t(in.U32());
}

size_t DecodeListText(Reader& in, uint8_t* out, size_t capacity) {
  static constexpr std::string_view kWords[] = {
      "QORA_DOMAIN_TYPE_",        "qora_domain_type_",        "QORA DOMAIN TYPE ",
      "QORA_DOMAIN_TYPE_KORAX",   "QORA_DOMAIN_TYPE_DGFXMCP", "KORAX",
      "korax",                    "DGFXMCP",                  "dgfxmcp",
      "KORA",                     "KORAXX",                   " KORAX",
      "DGFX MCP",                 "AHCI",                     "ZDGFXCORE",
      "ZDGFX2",                   "ALL",                      "INVALID",
      "M2CNV",                    "MANAGER",                  "WWANRFIM",
      "Qora_Domain_Type_Korax",   "QORA_DOMAIN_TYPE",         "_",
  };
  size_t written = 0;
  while (written < capacity && !in.empty()) {
    const uint8_t choice = in.Byte();
    if (choice < 96) {
      out[written++] = in.Byte();
    } else if (choice < 120) {
      out[written++] = '|';
    } else if (choice < 248) {
      const std::string_view word = kWords[choice % std::size(kWords)];
      const size_t count = std::min(word.size(), capacity - written);
      std::memcpy(out + written, word.data(), count);
      written += count;
    } else {
      break;
    }
  }
  return written;
}

FuzzHost& Host() {
  static FuzzHost host;
  return host;
}

const ActionInterface& ModuleRecord() {
  static const ActionInterface record = [] {
    ActionInterface negotiated{};
    negotiated.interfaceType = kQoraInterfaceType;
    negotiated.recordSize = kQoraInterfaceSize;
    Require(GetActionInterface(&negotiated) == QORA_OK, "GetActionInterface refused the host");
    Require(negotiated.create != nullptr && negotiated.destroy != nullptr &&
                negotiated.get != nullptr && negotiated.set != nullptr &&
                negotiated.receiveEvent != nullptr,
            "GetActionInterface left an operation out");
    return negotiated;
  }();
  return record;
}

ActionInterface HostInterface(int32_t traceLevel) {
  ActionInterface record = ModuleRecord();
  record.traceLevel = traceLevel;
  record.traceWrite = ServeTraceWrite;
  record.sendEvent = ServeSendEvent;
  record.registerEvent = ServeRegisterEvent;
  record.executePrimitive = ServeExecutePrimitive;
  return record;
}

void SetModuleTraceLevel(int32_t level) {
  HeapBuffer value(sizeof level);
  std::memcpy(value.data(), &level, sizeof level);
  QoraData data{QORA_DATA_INT32, value.data(), sizeof level, sizeof level};
  const int32_t status =
      ModuleRecord().receiveEvent(nullptr, kQoraVerbosityParticipant,
                                  QORA_EVENT_LOG_VERBOSITY_CHANGED, nullptr, &data);
  Require(status == QORA_OK, "the module refused a new trace level");
}

void PoisonBehindData(QoraData* response) {
  if (response->buffer == nullptr || response->dataLength >= response->bufferLength) return;
  // Only heap blocks: poison on a stack buffer would outlive the call.
  if (__sanitizer_get_ownership(response->buffer) == 0) return;
  if (__sanitizer_get_allocated_size(response->buffer) < response->bufferLength) return;
  ASAN_POISON_MEMORY_REGION(static_cast<uint8_t*>(response->buffer) + response->dataLength,
                            response->bufferLength - response->dataLength);
}

}  // namespace korfuzz
