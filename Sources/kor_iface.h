// The plug-in boundary between the QORA host and the kor_nvapi action module.
//
// This header is shared by the module and by every host that loads it (the
// test host, the simulator, outside hosts). It names the packed records that
// cross the boundary, the signatures of the five operations the module hands
// out and of the four services the host lends, and the one export.
//
// Layout rules: every record is packed and little-endian; the offsets are the
// host's contract and are checked below. Fields that sit at odd offsets are
// read and written through the member (packed access) or memcpy, never through
// a pointer to the field.
//
// Ownership: whoever makes a QoraData record owns it and its buffer. A record
// handed across the boundary lives only for the duration of that call.
#pragma once

#include <cstddef>
#include <cstdint>

// The module's build defines KOR_BUILDING_MODULE and exports the entry; a
// host finds it at run time by name, so to a host it is a plain declaration.
#if !defined(KOR_BUILDING_MODULE)
#define KOR_EXPORT
#elif defined(_WIN32)
#define KOR_EXPORT __declspec(dllexport)
#else
#define KOR_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

#pragma pack(push, 1)

// The data record in which every value crosses the boundary.
struct QoraData {
  uint32_t type;          // data type (vocabulary/qora_vocabulary.h)
  void* buffer;           // owned by the record's maker
  uint32_t bufferLength;  // bytes the buffer offers
  uint32_t dataLength;    // bytes of valid data, set by whoever fills it
};

struct ActionInterface;

// Operations the module hands out. Arguments named aN are the host's and are
// ignored; each takes one pointer-sized position. Every operation returns a
// status of the host's vocabulary, 0 = QORA_OK.
using ActionCreateFn = int32_t (*)(ActionInterface* iface, void** actionContextSlot);
using ActionDestroyFn = int32_t (*)(const void* a1);
using ActionGetFn = int32_t (*)(const void* a1, uint64_t participantId, const void* a3, QoraData* p1,
                                const void* a5, const void* a6, const void* a7, const void* a8,
                                const void* a9, QoraData* response);
using ActionSetFn = int32_t (*)(const void* a1, uint64_t participantId, const void* a3, QoraData* p1,
                                const void* a5, const void* a6, const void* a7, const void* a8,
                                QoraData* request);
using ActionReceiveEventFn = int32_t (*)(const void* a1, uint64_t participantId, uint32_t eventType,
                                         const void* a4, QoraData* data);

// Services the host lends. They may be called from any host thread at once.
using SendEventFn = int32_t (*)(uint64_t participantId, uint32_t eventType, uint16_t domain,
                                QoraData* data);
using RegisterEventFn = int32_t (*)(uint64_t participantId, uint16_t domain, uint32_t actionType,
                                    uint32_t eventType, uint8_t enable);
using ExecutePrimitiveFn = int32_t (*)(uint64_t participantId, uint16_t primitiveId,
                                       uint16_t domain, uint8_t instance, QoraData* request,
                                       QoraData* response);
using TraceWriteFn = int32_t (*)(QoraData* line, int32_t level);  // result is not used

using GetActionInterfaceFn = int32_t (*)(ActionInterface* iface);

// The record host and module fill together: the host writes type, size, trace
// level and its services; GetActionInterface writes the rest.
struct ActionInterface {
  uint32_t interfaceType;      // host: must be 2
  uint16_t interfaceVersion;   // module: 4; ActionCreate requires 4
  uint16_t recordSize;         // host: at least 222; module overwrites with 222
  uint32_t actionType;         // module: 82
  uint8_t reserved12[4];       // neither read nor written by the module
  char name[64];               // module: "KOR_NVAPI"
  char description[64];        // module: "KORAX Action"
  uint16_t flags144;           // module: 1; never read by the module
  ActionCreateFn create;
  ActionDestroyFn destroy;
  ActionGetFn get;
  ActionSetFn set;
  ActionReceiveEventFn receiveEvent;
  SendEventFn sendEvent;       // host, required by ActionCreate
  int32_t traceLevel;          // host: the module's trace level from ActionCreate on
  TraceWriteFn traceWrite;     // host, may be null (nothing is traced)
  RegisterEventFn registerEvent;       // host, required by ActionCreate
  ExecutePrimitiveFn executePrimitive; // host, required by ActionCreate
};

// The data of a QORA_EVENT_PARTICIPANT_CREATE event, sent once per announced
// participant. Text fields are NUL-terminated and zero-filled.
struct ParticipantCreateRecord {
  uint8_t leading;             // 1
  uint32_t participantCode;    // 2 = KORAX, 3 = MCP
  uint8_t guid[16];            // common to both participants
  uint8_t constant21;          // 27
  uint32_t constant22;         // 3
  uint32_t constant26;         // 8
  char name[64];
  char description[64];
  char notApplicable[64];      // "N/A"
  char acpiDeviceId[64];
  char devicePath[128];
  char cnjrName[64];           // "CNJR.<name>"
  int32_t domainType;          // 44 = KORAX, 38 = MCP
  uint64_t zero482;
  uint64_t zero490;
  uint8_t reserved498[128];
};

#pragma pack(pop)

// The library's only export. Fills the module's half of *iface.
KOR_EXPORT int32_t GetActionInterface(ActionInterface* iface);

}  // extern "C"

static_assert(sizeof(QoraData) == 20);
static_assert(offsetof(QoraData, type) == 0);
static_assert(offsetof(QoraData, buffer) == 4);
static_assert(offsetof(QoraData, bufferLength) == 12);
static_assert(offsetof(QoraData, dataLength) == 16);

static_assert(sizeof(ActionInterface) == 222);
static_assert(offsetof(ActionInterface, interfaceType) == 0);
static_assert(offsetof(ActionInterface, interfaceVersion) == 4);
static_assert(offsetof(ActionInterface, recordSize) == 6);
static_assert(offsetof(ActionInterface, actionType) == 8);
static_assert(offsetof(ActionInterface, reserved12) == 12);
static_assert(offsetof(ActionInterface, name) == 16);
static_assert(offsetof(ActionInterface, description) == 80);
static_assert(offsetof(ActionInterface, flags144) == 144);
static_assert(offsetof(ActionInterface, create) == 146);
static_assert(offsetof(ActionInterface, destroy) == 154);
static_assert(offsetof(ActionInterface, get) == 162);
static_assert(offsetof(ActionInterface, set) == 170);
static_assert(offsetof(ActionInterface, receiveEvent) == 178);
static_assert(offsetof(ActionInterface, sendEvent) == 186);
static_assert(offsetof(ActionInterface, traceLevel) == 194);
static_assert(offsetof(ActionInterface, traceWrite) == 198);
static_assert(offsetof(ActionInterface, registerEvent) == 206);
static_assert(offsetof(ActionInterface, executePrimitive) == 214);

static_assert(sizeof(ParticipantCreateRecord) == 626);
static_assert(offsetof(ParticipantCreateRecord, participantCode) == 1);
static_assert(offsetof(ParticipantCreateRecord, guid) == 5);
static_assert(offsetof(ParticipantCreateRecord, constant21) == 21);
static_assert(offsetof(ParticipantCreateRecord, constant22) == 22);
static_assert(offsetof(ParticipantCreateRecord, constant26) == 26);
static_assert(offsetof(ParticipantCreateRecord, name) == 30);
static_assert(offsetof(ParticipantCreateRecord, description) == 94);
static_assert(offsetof(ParticipantCreateRecord, notApplicable) == 158);
static_assert(offsetof(ParticipantCreateRecord, acpiDeviceId) == 222);
static_assert(offsetof(ParticipantCreateRecord, devicePath) == 286);
static_assert(offsetof(ParticipantCreateRecord, cnjrName) == 414);
static_assert(offsetof(ParticipantCreateRecord, domainType) == 478);
static_assert(offsetof(ParticipantCreateRecord, zero482) == 482);
static_assert(offsetof(ParticipantCreateRecord, zero490) == 490);
static_assert(offsetof(ParticipantCreateRecord, reserved498) == 498);

// Fixed values of the boundary.
inline constexpr uint32_t kQoraInterfaceType = 2;
inline constexpr uint16_t kQoraInterfaceVersion = 4;
inline constexpr uint16_t kQoraInterfaceSize = 222;
inline constexpr uint32_t kQoraActionType = 82;
inline constexpr uint16_t kQoraDomainD0 = 0x3044;  // "D0", 'D' in the low byte
inline constexpr uint8_t kQoraNoInstance = 255;
inline constexpr uint64_t kQoraNoParticipant = ~uint64_t{0};
inline constexpr uint64_t kQoraHostParticipant = 1;
inline constexpr uint64_t kQoraVerbosityParticipant = ~uint64_t{1};  // -2

// Four ASCII characters as an action code, the first in the lowest byte.
constexpr uint32_t QoraCode(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
         uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}
static_assert(QoraCode("NTMP") == 0x504D544Eu);
