/* The plug-in boundary between the QORA host and the kor_nvapi action module.
 *
 * This header is shared by the module and by every host that loads it. It is
 * plain C11 and compiles as C++17 and later as well. It names the packed
 * records that cross the boundary, the signatures of the five operations the
 * module hands out and of the four services the host lends, the one export,
 * and the fixed values of the boundary. The host's numbers (statuses, data
 * types, events, primitives, domain types) are in qora_numbers.h, which this
 * header includes; the module's version is in kor_nvapi_version.h.
 *
 * Layout rules: every record is packed and little-endian; the offsets are the
 * host's contract and are checked below. Fields that sit at odd offsets are
 * read and written through the member (packed access) or memcpy, never through
 * a pointer to the field.
 *
 * Ownership: whoever makes a QoraData record owns it and its buffer. A record
 * handed across the boundary lives only for the duration of that call.
 *
 * Threads: the host may call GET, SET and events from several threads at
 * once, never alongside ActionCreate or ActionDestroy; the host's services
 * must accept calls from several threads at once. */
#ifndef KOR_IFACE_H
#define KOR_IFACE_H

#include <stddef.h>
#include <stdint.h>

#include "kor_nvapi_version.h"
#include "qora_numbers.h"

/* The module's build defines KOR_BUILDING_MODULE and exports the entry; a
 * host finds it at run time by name, so to a host it is a plain declaration. */
#if !defined(KOR_BUILDING_MODULE)
#define KOR_EXPORT
#elif defined(_WIN32)
#define KOR_EXPORT __declspec(dllexport)
#else
#define KOR_EXPORT __attribute__((visibility("default")))
#endif

/* One layout check, the same in both languages. */
#if defined(__cplusplus)
#define KOR_LAYOUT_CHECK(condition) static_assert(condition, #condition)
#else
#define KOR_LAYOUT_CHECK(condition) _Static_assert(condition, #condition)
#endif

/* Fixed values of the boundary. */
#define QORA_INTERFACE_TYPE 2u          /* the host's record type */
#define QORA_INTERFACE_VERSION 4u       /* GetActionInterface writes it; ActionCreate requires it */
#define QORA_INTERFACE_SIZE 222u        /* the record's size */
#define KOR_ACTION_TYPE 82u             /* the module's action type, also for its registrations */
#define QORA_DOMAIN_D0 0x3044u          /* "D0", 'D' in the low byte: the only domain used */
#define QORA_NO_INSTANCE 255u           /* instance: none */
#define QORA_NO_PARTICIPANT UINT64_MAX  /* participant id: none */
#define QORA_HOST_PARTICIPANT 1u        /* the host's own participant */
#define QORA_VERBOSITY_PARTICIPANT (UINT64_MAX - 1u) /* -2: the log-verbosity registration */

#if defined(__cplusplus)
extern "C" {
#endif

#pragma pack(push, 1)

/* The data record in which every value crosses the boundary. */
typedef struct QoraData {
  uint32_t type;          /* data type (QORA_DATA_..., qora_numbers.h) */
  void* buffer;           /* owned by the record's maker */
  uint32_t bufferLength;  /* bytes the buffer offers */
  uint32_t dataLength;    /* bytes of valid data, set by whoever fills it */
} QoraData;

typedef struct ActionInterface ActionInterface;

/* Operations the module hands out. Arguments named aN are the host's and are
 * ignored; each takes one pointer-sized position. Every operation returns a
 * status of the host's vocabulary, 0 = QORA_OK. */
typedef int32_t (*ActionCreateFn)(ActionInterface* iface, void** actionContextSlot);
typedef int32_t (*ActionDestroyFn)(const void* a1);
typedef int32_t (*ActionGetFn)(const void* a1, uint64_t participantId, const void* a3, QoraData* p1,
                               const void* a5, const void* a6, const void* a7, const void* a8,
                               const void* a9, QoraData* response);
typedef int32_t (*ActionSetFn)(const void* a1, uint64_t participantId, const void* a3, QoraData* p1,
                               const void* a5, const void* a6, const void* a7, const void* a8,
                               QoraData* request);
typedef int32_t (*ActionReceiveEventFn)(const void* a1, uint64_t participantId, uint32_t eventType,
                                        const void* a4, QoraData* data);

/* Services the host lends. They may be called from any host thread at once. */
typedef int32_t (*SendEventFn)(uint64_t participantId, uint32_t eventType, uint16_t domain,
                               QoraData* data);
typedef int32_t (*RegisterEventFn)(uint64_t participantId, uint16_t domain, uint32_t actionType,
                                   uint32_t eventType, uint8_t enable);
typedef int32_t (*ExecutePrimitiveFn)(uint64_t participantId, uint16_t primitiveId,
                                      uint16_t domain, uint8_t instance, QoraData* request,
                                      QoraData* response);
typedef int32_t (*TraceWriteFn)(QoraData* line, int32_t level); /* result is not used */

typedef int32_t (*GetActionInterfaceFn)(ActionInterface* iface);

/* The record host and module fill together: the host writes type, size, trace
 * level and its services; GetActionInterface writes the rest. */
struct ActionInterface {
  uint32_t interfaceType;      /* host: must be 2 */
  uint16_t interfaceVersion;   /* module: 4; ActionCreate requires 4 */
  uint16_t recordSize;         /* host: at least 222; module overwrites with 222 */
  uint32_t actionType;         /* module: 82 */
  uint8_t reserved12[4];       /* neither read nor written by the module */
  char name[64];               /* module: "KOR_NVAPI" */
  char description[64];        /* module: "KORAX Action" */
  uint16_t flags144;           /* module: 1; never read by the module */
  ActionCreateFn create;
  ActionDestroyFn destroy;
  ActionGetFn get;
  ActionSetFn set;
  ActionReceiveEventFn receiveEvent;
  SendEventFn sendEvent;               /* host, required by ActionCreate */
  int32_t traceLevel;                  /* host: the module's trace level from ActionCreate on */
  TraceWriteFn traceWrite;             /* host, may be null (nothing is traced) */
  RegisterEventFn registerEvent;       /* host, required by ActionCreate */
  ExecutePrimitiveFn executePrimitive; /* host, required by ActionCreate */
};

/* The data of a QORA_EVENT_PARTICIPANT_CREATE event, sent once per announced
 * participant. Text fields are NUL-terminated and zero-filled. */
typedef struct ParticipantCreateRecord {
  uint8_t leading;             /* 1 */
  uint32_t participantCode;    /* 2 = KORAX, 3 = MCP */
  uint8_t guid[16];            /* common to both participants */
  uint8_t constant21;          /* 27 */
  uint32_t constant22;         /* 3 */
  uint32_t constant26;         /* 8 */
  char name[64];
  char description[64];
  char notApplicable[64];      /* "N/A" */
  char acpiDeviceId[64];
  char devicePath[128];
  char cnjrName[64];           /* "CNJR.<name>" */
  int32_t domainType;          /* 44 = KORAX, 38 = MCP */
  uint64_t zero482;
  uint64_t zero490;
  uint8_t reserved498[128];
} ParticipantCreateRecord;

#pragma pack(pop)

/* The library's only export. Fills the module's half of *iface. */
KOR_EXPORT int32_t GetActionInterface(ActionInterface* iface);

#if defined(__cplusplus)
} /* extern "C" */
#endif

KOR_LAYOUT_CHECK(sizeof(QoraData) == 20);
KOR_LAYOUT_CHECK(offsetof(QoraData, type) == 0);
KOR_LAYOUT_CHECK(offsetof(QoraData, buffer) == 4);
KOR_LAYOUT_CHECK(offsetof(QoraData, bufferLength) == 12);
KOR_LAYOUT_CHECK(offsetof(QoraData, dataLength) == 16);

KOR_LAYOUT_CHECK(sizeof(ActionInterface) == QORA_INTERFACE_SIZE);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, interfaceType) == 0);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, interfaceVersion) == 4);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, recordSize) == 6);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, actionType) == 8);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, reserved12) == 12);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, name) == 16);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, description) == 80);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, flags144) == 144);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, create) == 146);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, destroy) == 154);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, get) == 162);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, set) == 170);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, receiveEvent) == 178);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, sendEvent) == 186);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, traceLevel) == 194);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, traceWrite) == 198);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, registerEvent) == 206);
KOR_LAYOUT_CHECK(offsetof(ActionInterface, executePrimitive) == 214);

KOR_LAYOUT_CHECK(sizeof(ParticipantCreateRecord) == 626);
KOR_LAYOUT_CHECK(offsetof(ParticipantCreateRecord, participantCode) == 1);
KOR_LAYOUT_CHECK(offsetof(ParticipantCreateRecord, guid) == 5);
KOR_LAYOUT_CHECK(offsetof(ParticipantCreateRecord, constant21) == 21);
KOR_LAYOUT_CHECK(offsetof(ParticipantCreateRecord, constant22) == 22);
KOR_LAYOUT_CHECK(offsetof(ParticipantCreateRecord, constant26) == 26);
KOR_LAYOUT_CHECK(offsetof(ParticipantCreateRecord, name) == 30);
KOR_LAYOUT_CHECK(offsetof(ParticipantCreateRecord, description) == 94);
KOR_LAYOUT_CHECK(offsetof(ParticipantCreateRecord, notApplicable) == 158);
KOR_LAYOUT_CHECK(offsetof(ParticipantCreateRecord, acpiDeviceId) == 222);
KOR_LAYOUT_CHECK(offsetof(ParticipantCreateRecord, devicePath) == 286);
KOR_LAYOUT_CHECK(offsetof(ParticipantCreateRecord, cnjrName) == 414);
KOR_LAYOUT_CHECK(offsetof(ParticipantCreateRecord, domainType) == 478);
KOR_LAYOUT_CHECK(offsetof(ParticipantCreateRecord, zero482) == 482);
KOR_LAYOUT_CHECK(offsetof(ParticipantCreateRecord, zero490) == 490);
KOR_LAYOUT_CHECK(offsetof(ParticipantCreateRecord, reserved498) == 498);

#endif /* KOR_IFACE_H */
