// The module's face to the host: the export, ActionCreate, ActionDestroy and
// ActionGet, the wrappers around the host's services and trace output.
#include "kor_iface.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kor_host_checks.h"
#include "kor_records.h"
#include "kor_services.h"
#include "platform/kor_platform.h"
#include "qora_vocabulary.h"
#include "win/nvapi_action.h"

namespace {

// A host first has GetActionInterface fill its record with operation pointers, then calls
// ActionCreate, which checks that record and copies the host's service pointers into atomics. From
// then on the wrappers load a pointer from its atomic, turn a missing one into a status and
// otherwise pass the call to the host. Trace lines take the same route: KOR_TRACE tests the level,
// and ActionWriteTrace builds the text and hands it to the stored sink. ActionDestroy empties the
// atomics last, because its own unregistering and exit line still need them.
constexpr char kSourceUnit[] = "kor_iface.cpp";
constexpr char kModuleName[] = "KOR_NVAPI";
constexpr char kTracePrefix[] = "%s:[%s@%s#%d]<%llu ms>: ";
constexpr size_t kTraceNameBound = 260;

// The host's services. Stored by ActionCreate, cleared by ActionDestroy.
std::atomic<TraceWriteFn> g_traceWrite{nullptr};
std::atomic<SendEventFn> g_sendEvent{nullptr};
std::atomic<RegisterEventFn> g_registerEvent{nullptr};
// Visible outside this unit, unlike the other services, because the inline ActionExecutePrimitive
// in the header loads it directly.
std::atomic<ExecutePrimitiveFn> g_executePrimitive{nullptr};

// Stops counting at kTraceNameBound, so 260 means either exactly that length or a longer text;
// ActionWriteTrace looks at the character there to tell the two apart.
size_t BoundedLength(const char* text) { return strnlen(text, kTraceNameBound); }

// Only a backslash separates here: "a\b.cpp" gives "b.cpp", while a name without one comes back
// whole. The result points into `path`.
const char* SourceName(const char* path) {
  const char* slash = std::strrchr(path, '\\');
  return slash ? slash + 1 : path;
}

// The result never exceeds size - 1, so a caller can use it as an offset into the buffer. With
// size 8 and a text of 10 characters, vsnprintf returns 10 and this returns 7.
int32_t BoundedFormatV(size_t size, char* buffer, const char* format, va_list args) {
  if (size == 0) return 0;
  const int written = std::vsnprintf(buffer, size, format, args);
  if (written < 0 || size_t(written) >= size) return int32_t(size - 1);
  return written;
}

int32_t AcceptRecordAndStart(ActionInterface* iface, void** actionContextSlot) {
  if (iface == nullptr) {
    KOR_TRACE(kor::kError, "ActionCreate")("Error: Action interface pointer is NULL");
    return QORA_E_PARAMETER_IS_NULL;
  }
  if (iface->interfaceType != kQoraInterfaceType || iface->recordSize < kQoraInterfaceSize ||
      iface->interfaceVersion != kQoraInterfaceVersion) {
    KOR_TRACE(kor::kError, "ActionCreate")(
        "Error: Interface not supported: Type = %d, size = %d, ver = %d; Req %d:%d:%d",
        int(iface->interfaceType), int(iface->recordSize), int(iface->interfaceVersion),
        int(kQoraInterfaceType), int(kQoraInterfaceSize), int(kQoraInterfaceVersion));
    return QORA_E_NOT_SUPPORTED;
  }
  if (actionContextSlot == nullptr) return QORA_E_PARAMETER_IS_NULL;

  const int32_t level = iface->traceLevel;
  KOR_TRACE(kor::kInfo, "ActionCreate")("Info: Changing trace level to %d\n", level);
  kor::SetTraceLevel(level);
  KOR_TRACE(kor::kInfo, "ActionCreate")("Info: Changed trace level to %d\n", level);

  g_traceWrite.store(iface->traceWrite, std::memory_order_release);
  const SendEventFn sendEvent = iface->sendEvent;
  const ExecutePrimitiveFn executePrimitive = iface->executePrimitive;
  const RegisterEventFn registerEvent = iface->registerEvent;
  if (sendEvent == nullptr || executePrimitive == nullptr || registerEvent == nullptr) {
    KOR_TRACE(kor::kError, "ActionCreate")("Error: QORA access pointer is NULL");
    return QORA_E_CALLBACK_IS_NULL;
  }
  g_sendEvent.store(sendEvent, std::memory_order_release);
  g_executePrimitive.store(executePrimitive, std::memory_order_release);
  g_registerEvent.store(registerEvent, std::memory_order_release);

  const int32_t status = kor::InitializeActionWin(actionContextSlot);
  if (status == QORA_OK) {
    kor::ActionRegisterEvent(kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED);
    kor::ActionRegisterEvent(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED);
  }
  KOR_TRACE(kor::kInfo, "ActionCreate")("Info: \nCREATED KOR ACTION\n  KOR Ctx: %p\n",
                                        *actionContextSlot);
  return status;
}

int32_t ActionCreate(ActionInterface* iface, void** actionContextSlot) {
  KOR_TRACE(kor::kInfo, "ActionCreate")("Info: Entry");
  KOR_HOST_CHECK(CreateAgain, "ActionCreate")();
  KOR_HOST_CHECKED(kor::host::CreateEntered());
  const int32_t status = AcceptRecordAndStart(iface, actionContextSlot);
  KOR_HOST_CHECKED(kor::host::CreateLeft());
  KOR_TRACE(kor::kInfo, "ActionCreate")("Info: Exit status = %s(%d)", StatusName(status), status);
  return status;
}

int32_t ActionDestroy(const void* /*a1*/) {
  KOR_TRACE(kor::kInfo, "ActionDestroy")("Info: Entry");
  KOR_HOST_CHECK(DestroyAgain, "ActionDestroy")();
  KOR_HOST_CHECKED(kor::host::DestroyEntered());
  const int32_t status = kor::DestroyActionSelf();
  if (status != QORA_OK) {
    KOR_TRACE(kor::kWarning, "ActionDestroy")(
        "Warning: Re-entrant call refused: this thread already holds the action lock");
  } else {
    kor::ActionUnregisterEvent(kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED);
    kor::ActionUnregisterEvent(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED);
  }
  KOR_TRACE(kor::kInfo, "ActionDestroy")("Info: Exit status = %s(%d)", StatusName(status), status);
  if (status == QORA_OK) {
    g_traceWrite.store(nullptr, std::memory_order_release);
    g_sendEvent.store(nullptr, std::memory_order_release);
    g_executePrimitive.store(nullptr, std::memory_order_release);
    g_registerEvent.store(nullptr, std::memory_order_release);
  }
  KOR_HOST_CHECKED(kor::host::DestroyLeft(status));
  return status;
}

}  // namespace

namespace kor {

// A GET request, from the host's call to its exit line.
int32_t ActionGet(const void* /*a1*/, uint64_t participantId, const void* /*a3*/, QoraData* p1,
                  const void* /*a5*/, const void* /*a6*/, const void* /*a7*/, const void* /*a8*/,
                  const void* /*a9*/, QoraData* response) {
  KOR_HOST_CHECK(CallInLife, "ActionGet")("ActionGet");
  int32_t status;
  if (response == nullptr || response->buffer == nullptr || p1 == nullptr || p1->buffer == nullptr) {
    KOR_TRACE(kError, "ActionGet")("Error: Required input parameter is NULL");
    status = QORA_E_PARAMETER_IS_NULL;
  } else if (response->bufferLength < DataTypeMinSize(response->type)) {
    KOR_TRACE(kError, "ActionGet")("Error: Response buffer size/type mismatch: Len = %d, Type = %s",
                                   int(response->bufferLength), DataTypeName(response->type));
    status = QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  } else if (p1->bufferLength < sizeof(uint32_t)) {
    KOR_TRACE(kError, "ActionGet")("Error: P1 buffer too small: %d", int(p1->bufferLength));
    status = QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  } else {
    const uint32_t code = ReadValue<uint32_t>(p1->buffer);
    KOR_TRACE(kDebug, "ActionGet")("Debug: Executing KOR GET Action: 0x%08X", code);
    status = InitializeNvapi(participantId);
    if (status != QORA_OK) {
      KOR_TRACE(kDebug, "ActionGet")("Debug: Failed to initialize NVAPI");
    } else {
      const GetRow* row = FindGetRow(code);
      status = row != nullptr ? ExecuteGetRow(*row, code, response) : QORA_E_NOT_IMPLEMENTED;
      KOR_TRACE(kDebug, "ActionGet")("Debug: Response length: %d\n", int(response->dataLength));
    }
  }
  KOR_TRACE(kDebug, "ActionGet")("Debug: Exit status = %s(%d)", StatusName(status), status);
  return status;
}

}  // namespace kor

extern "C" KOR_EXPORT int32_t GetActionInterface(ActionInterface* iface) {
  if (iface == nullptr) return QORA_E_PARAMETER_IS_NULL;
  // The version is not tested, since it is written just below. The size test guarantees that every
  // field written here lies inside the host's record; a refused record is left untouched.
  if (iface->interfaceType != kQoraInterfaceType || iface->recordSize < kQoraInterfaceSize)
    return QORA_E_NOT_SUPPORTED;
  iface->interfaceVersion = kQoraInterfaceVersion;
  iface->recordSize = kQoraInterfaceSize;
  iface->actionType = kQoraActionType;
  kor::CopyText(iface->name, kModuleName);
  kor::CopyText(iface->description, "KORAX Action");
  iface->flags144 = 1;
  iface->create = ActionCreate;
  iface->destroy = ActionDestroy;
  iface->get = kor::ActionGet;
  iface->set = kor::ActionSet;
  iface->receiveEvent = kor::ActionReceiveEvent;
  return QORA_OK;
}

namespace kor {

std::atomic<int32_t> g_traceLevel{kError};

int32_t BoundedFormat(size_t size, char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t written = BoundedFormatV(size, buffer, format, args);
  va_end(args);
  return written;
}

namespace {

// Room for the message on the stack: most lines are formatted only once,
// here, and copied into their buffer; longer ones are formatted again there.
constexpr size_t kStackMessage = 512;

char* AppendDecimal(char* out, unsigned long long value) {
  // 20 digits hold any 64-bit value; the line's size counts them.
  return std::to_chars(out, out + 20, value).ptr;
}

// Adds no NUL and returns the position after the copied bytes, so calls can be chained. The length
// given for a literal must match its text.
char* AppendText(char* out, const char* text, size_t length) {
  std::memcpy(out, text, length);
  return out + length;
}

}  // namespace

void ActionWriteTrace(int32_t level, const char* function, const char* sourcePath, int32_t line,
                      const char* format, ...) {
  const TraceWriteFn traceWrite = g_traceWrite.load(std::memory_order_acquire);
  if (traceWrite == nullptr) return;

  const int64_t divisor = KorPerfFrequency() / 1000;
  const int64_t count = KorPerfCounter();
  const int64_t milliseconds = divisor > 0 ? count / divisor : 0;
  const int32_t hostLevel = level > kDebug ? int32_t{kDebug} : level;
  const char* source = SourceName(sourcePath);

  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  char message[kStackMessage];
  int messageLength = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (messageLength < 0) messageLength = -1;

  const size_t sourceLength = BoundedLength(source);
  const size_t functionLength = BoundedLength(function);
  const size_t size = BoundedLength(kModuleName) + BoundedLength(kTracePrefix) +
                      size_t(int64_t(messageLength) + int64_t(sourceLength) +
                             int64_t(functionLength) + 20);
  // Not cleared in advance: the line is written from its start, and what
  // follows its NUL is zeroed once it stands, which costs a fraction of
  // clearing the whole buffer first. The host gets the same bytes.
  char* buffer = static_cast<char*>(std::malloc(size));
  if (buffer == nullptr) {
    va_end(again);
    return;
  }

  int32_t prefixLength;
  if (function[functionLength] == '\0' && source[sourceLength] == '\0' && line >= 0) {
    // The prefix format's output, built directly: it always fits, since the
    // size counts the format's 24 characters for its 12 fixed ones and the
    // two numbers' at most 10 + 20 digits.
    char* out = AppendText(buffer, kModuleName, sizeof kModuleName - 1);
    out = AppendText(out, ":[", 2);
    out = AppendText(out, function, functionLength);
    *out++ = '@';
    out = AppendText(out, source, sourceLength);
    *out++ = '#';
    out = AppendDecimal(out, static_cast<unsigned long long>(line));
    out = AppendText(out, "]<", 2);
    out = AppendDecimal(out, static_cast<unsigned long long>(milliseconds));
    out = AppendText(out, " ms>: ", 6);
    prefixLength = int32_t(out - buffer);
  } else {
    prefixLength = BoundedFormat(size, buffer, kTracePrefix, kModuleName, function, source,
                                 int(line), static_cast<unsigned long long>(milliseconds));
  }
  const size_t room = size - size_t(prefixLength);
  int written;
  if (messageLength >= 0 && size_t(messageLength) < sizeof message) {
    written = messageLength;
    const size_t copied = std::min(size_t(messageLength), room - 1);
    std::memcpy(buffer + prefixLength, message, copied);
    buffer[size_t(prefixLength) + copied] = '\0';
  } else {
    written = std::vsnprintf(buffer + prefixLength, room, format, again);
  }
  va_end(again);
  size_t messageWritten;
  if (written < 0) {
    buffer[prefixLength] = '\0';
    messageWritten = 0;
  } else {
    messageWritten = size_t(written) >= room ? room - 1 : size_t(written);
  }
  size_t textLength = size_t(prefixLength) + messageWritten;
  if (textLength != 0 && buffer[textLength - 1] != '\n' && textLength + 1 < size) {
    buffer[textLength++] = '\n';
    buffer[textLength] = '\0';
  }
  std::memset(buffer + textLength + 1, 0, size - textLength - 1);

  QoraData record{QORA_DATA_STRING, buffer, uint32_t(size), uint32_t(size)};
  traceWrite(&record, hostLevel);
  std::free(buffer);
}

#ifdef KOR_CHECKED_BUILD
bool TraceServiceHeld() { return g_traceWrite.load(std::memory_order_acquire) != nullptr; }
#endif

int32_t ActionSendEvent(QoraData* data) {
  const SendEventFn sendEvent = g_sendEvent.load(std::memory_order_acquire);
  int32_t status;
  if (sendEvent == nullptr) {
    KOR_TRACE(kWarning, "ActionSendEvent")("Warning: Send event pointer not available");
    status = QORA_E_IFACE_DISABLED;
  } else {
    KOR_TRACE(kDebug, "ActionSendEvent")("Debug: Sending %s event to QORA",
                                         EventName(QORA_EVENT_PARTICIPANT_CREATE));
    KOR_HOST_CHECKED(host::EnterService(host::Service::kSendEvent, QORA_EVENT_PARTICIPANT_CREATE));
    status = sendEvent(kQoraHostParticipant, QORA_EVENT_PARTICIPANT_CREATE, kQoraDomainD0, data);
    KOR_HOST_CHECKED(host::LeaveService());
  }
  KOR_TRACE(kDebug, "ActionSendEvent")("Debug: Exit status = %s(%d)", StatusName(status), status);
  return status;
}

namespace {

int32_t ChangeRegistration(uint64_t participantId, uint32_t eventType, uint8_t enable,
                           const char* function, const char* missingMessage,
                           const char* debugMessage) {
  const RegisterEventFn registerEvent = g_registerEvent.load(std::memory_order_acquire);
  if (registerEvent == nullptr) {
    KOR_TRACE(kError, function)("%s", missingMessage);
    return QORA_E_UNSPECIFIED;
  }
  KOR_TRACE(kDebug, function)(debugMessage, EventName(eventType));
  KOR_HOST_CHECKED(host::Registered(participantId, eventType, enable));
  KOR_HOST_CHECKED(host::EnterService(host::Service::kRegisterEvent, eventType));
  const int32_t status = registerEvent(participantId, kQoraDomainD0, kQoraActionType, eventType, enable);
  KOR_HOST_CHECKED(host::LeaveService());
  return status;
}

}  // namespace

int32_t ActionRegisterEvent(uint64_t participantId, uint32_t eventType) {
  return ChangeRegistration(participantId, eventType, 1, "ActionRegisterEvent",
                            "Error: Event registration function pointer not initialized",
                            "Debug: NVAPI KOR is registering for event: %s \n");
}

// Has to run while g_registerEvent is still stored; afterwards the host would not be told and the
// call would return QORA_E_UNSPECIFIED.
int32_t ActionUnregisterEvent(uint64_t participantId, uint32_t eventType) {
  return ChangeRegistration(
      participantId, eventType, 0, "ActionUnregisterEvent",
      "Error: Trying to unregister event but registration function pointer not initialized",
      "Debug: NVAPI KOR is unregistering for event: %s \n");
}

int32_t ActionExecutePrimitive(uint64_t participantId, uint16_t primitiveId, uint8_t instance,
                               QoraData* request, QoraData* response) {
  const ExecutePrimitiveFn service = g_executePrimitive.load(std::memory_order_acquire);
  int32_t status;
  if (service == nullptr) {
    KOR_TRACE(kError, "ActionExecutePrimitive")(
        "Error: Primitive execution function pointer not initialized");
    status = QORA_E_UNSPECIFIED;
  } else {
    KOR_TRACE(kDebug, "ActionExecutePrimitive")(
        "Debug: Executing primitive: PartID 0x%016llX, PrimID %d, Instance %d",
        static_cast<unsigned long long>(participantId), int(primitiveId), int(instance));
    KOR_HOST_CHECKED(host::EnterService(host::Service::kExecutePrimitive, primitiveId));
    status = service(participantId, primitiveId, kQoraDomainD0, instance, request, response);
    KOR_HOST_CHECKED(host::LeaveService());
  }
  KOR_TRACE(kDebug, "ActionExecutePrimitive")("Debug: Exit status = %s(%d)", StatusName(status),
                                              status);
  return status;
}

}  // namespace kor
