/* A deliberately broken action module, in plain C as an outside integrator
 * might write one: it negotiates, starts up, binds, announces and tears
 * down as the contract asks, and serves the few codes of the simulator's
 * broken_module.qs, but gets eight things wrong that only a model of the
 * contract can see (every record it hands over has the right form):
 *
 *   1. a failing GET "NTMP" writes no failure warning;
 *   2. GET "NGUT" answers the primitive's value plus one;
 *   3. GET "NRTG" sets the response's data length to 8;
 *   4. a failing GET "NGPS" names "KorAx_GetPowerStat" in its warning;
 *   5. GET "NTPP" without a power source writes its power-source warning as
 *      an Error (level 1);
 *   6. SET "NPLH" without a power source answers QORA_E_NOT_SUPPORTED (1002)
 *      where the contract gives QORA_E_INVALID_REQUEST_TYPE (1205);
 *   7. binding registers event 84 for the host (participant 1), not for the
 *      participant it binds;
 *   8. GET "NRAC" executes the AC split ratio's primitive (1112) instead of
 *      the active one's (1114), then answers bytes of its own (12345)
 *      instead of those the host's service wrote.
 *
 * It keeps its state in globals and is meant for one session at a time, on
 * one thread. Of the events it follows only 44 (the power source) and refuses
 * every other. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#if defined(_WIN32)
#define BROKEN_EXPORT __declspec(dllexport)
#else
#define BROKEN_EXPORT __attribute__((visibility("default")))
#endif

#pragma pack(push, 1)
typedef struct {
  uint32_t type;
  void* buffer;
  uint32_t bufferLength;
  uint32_t dataLength;
} QoraData;

typedef int32_t (*SendEventFn)(uint64_t, uint32_t, uint16_t, QoraData*);
typedef int32_t (*RegisterEventFn)(uint64_t, uint16_t, uint32_t, uint32_t, uint8_t);
typedef int32_t (*ExecutePrimitiveFn)(uint64_t, uint16_t, uint16_t, uint8_t, QoraData*, QoraData*);
typedef int32_t (*TraceWriteFn)(QoraData*, int32_t);

typedef struct {
  uint32_t interfaceType;
  uint16_t interfaceVersion;
  uint16_t recordSize;
  uint32_t actionType;
  uint8_t reserved12[4];
  char name[64];
  char description[64];
  uint16_t flags144;
  int32_t (*create)(void*, void**);
  int32_t (*destroy)(const void*);
  int32_t (*get)(const void*, uint64_t, const void*, QoraData*, const void*, const void*, const void*,
                 const void*, const void*, QoraData*);
  int32_t (*set)(const void*, uint64_t, const void*, QoraData*, const void*, const void*, const void*,
                 const void*, QoraData*);
  int32_t (*receiveEvent)(const void*, uint64_t, uint32_t, const void*, QoraData*);
  SendEventFn sendEvent;
  int32_t traceLevel;
  TraceWriteFn traceWrite;
  RegisterEventFn registerEvent;
  ExecutePrimitiveFn executePrimitive;
} ActionInterface;
#pragma pack(pop)

_Static_assert(sizeof(QoraData) == 20, "QoraData is 20 bytes");
_Static_assert(sizeof(ActionInterface) == 222, "ActionInterface is 222 bytes");

enum {
  kOk = 0,
  kNotSupported = 1002,
  kNotInitialized = 1011,
  kInvalidRequestType = 1205,
  kNeedLargerBuffer = 1300,
  kInvalidParticipant = 3601,
  kDataUint32 = 3,
  kDataString = 8,
  kDataVoid = 24,
  kDataStructure = 32,
  kDomainD0 = 0x3044,
  kActionType = 82,
  kNoInstance = 255,
  kRecordSize = 626,
};

static const uint64_t kNoParticipant = ~(uint64_t)0;

static int32_t g_level = 1;
static TraceWriteFn g_trace;
static SendEventFn g_send;
static RegisterEventFn g_register;
static ExecutePrimitiveFn g_execute;
static int g_created;
static uint64_t g_bound = ~(uint64_t)0;
static int32_t g_powerSource = -1;

/* One line in the module's format, written when the trace level allows. */
static void Trace(int32_t level, const char* function, const char* message) {
  char line[512];
  struct timespec now;
  if (g_trace == NULL || g_level < level) return;
  clock_gettime(CLOCK_MONOTONIC, &now);
  snprintf(line, sizeof line, "KOR_NVAPI:[%s@nvapi_action.cpp#1]<%llu ms>: %s\n", function,
           (unsigned long long)now.tv_sec * 1000ull + (unsigned long long)now.tv_nsec / 1000000ull, message);
  QoraData record = {kDataString, line, (uint32_t)strlen(line) + 1, (uint32_t)strlen(line) + 1};
  g_trace(&record, level);
}

static int32_t Execute(uint64_t participant, uint16_t primitive, uint8_t instance, QoraData* request,
                       QoraData* response) {
  return g_execute(participant, primitive, kDomainD0, instance, request, response);
}

static int32_t SwitchNvapi(uint16_t primitive) {
  uint32_t zero = 0;
  QoraData request = {kDataUint32, &zero, 4, 4};
  QoraData response = {kDataVoid, NULL, 0, 0};
  return Execute(1, primitive, kNoInstance, &request, &response);
}

static void Put32(unsigned char* at, uint32_t value) {
  at[0] = (unsigned char)value;
  at[1] = (unsigned char)(value >> 8);
  at[2] = (unsigned char)(value >> 16);
  at[3] = (unsigned char)(value >> 24);
}

/* Reads the (empty) auto-enumeration list, then announces the participant. */
static int32_t Announce(uint32_t code, const char* name, const char* description, const char* acpiId,
                        int32_t domainType) {
  static const unsigned char kGuid[16] = {0x07, 0xE3, 0x78, 0x02, 0xDF, 0xDF, 0x3D, 0x46,
                                          0xA7, 0xB9, 0x9B, 0x1F, 0x1C, 0x78, 0x5F, 0xD9};
  char list[128] = {0};
  QoraData listRecord = {kDataString, list, sizeof list, 0};
  unsigned char record[kRecordSize] = {0};
  QoraData data = {kDataStructure, record, kRecordSize, kRecordSize};
  Execute(1, 910, kNoInstance, NULL, &listRecord);
  record[0] = 1;
  Put32(record + 1, code);
  memcpy(record + 5, kGuid, sizeof kGuid);
  record[21] = 27;
  Put32(record + 22, 3);
  Put32(record + 26, 8);
  strcpy((char*)record + 30, name);
  strcpy((char*)record + 94, description);
  strcpy((char*)record + 158, "N/A");
  strcpy((char*)record + 222, acpiId);
  strcpy((char*)record + 286, "/sys/class/thermal/");
  snprintf((char*)record + 414, 64, "CNJR.%s", name);
  Put32(record + 478, (uint32_t)domainType);
  return g_send(1, 18, kDomainD0, &data);
}

static int32_t Create(void* record, void** slot) {
  ActionInterface* iface = record;
  g_level = iface->traceLevel;
  g_trace = iface->traceWrite;
  g_send = iface->sendEvent;
  g_register = iface->registerEvent;
  g_execute = iface->executePrimitive;
  *slot = NULL;
  g_created = 1;
  g_bound = kNoParticipant;
  g_powerSource = -1;
  SwitchNvapi(809);
  SwitchNvapi(812);
  Announce(2, "KORAX", "KORAX Participant", "PQXKORAX", 44);
  Announce(3, "MCP", "MCP Participant", "PQX3530", 38);
  g_register(~(uint64_t)1, kDomainD0, kActionType, 34, 1);
  g_register(1, kDomainD0, kActionType, 44, 1);
  return kOk;
}

static int32_t Destroy(const void* a1) {
  (void)a1;
  if (g_created && g_bound != kNoParticipant) SwitchNvapi(809);
  g_register(~(uint64_t)1, kDomainD0, kActionType, 34, 0);
  g_register(1, kDomainD0, kActionType, 44, 0);
  g_created = 0;
  g_bound = kNoParticipant;
  return kOk;
}

/* Binds the first KORAX participant that asks; the host's NVAPI action is on
 * from start-up. */
static int32_t Bind(uint64_t participant) {
  uint32_t type = 0;
  QoraData response = {kDataUint32, &type, 4, 0};
  if (g_bound != kNoParticipant) return kOk;
  if (Execute(participant, 139, kNoInstance, NULL, &response) != kOk || type != 44) {
    Trace(2, "Korax_LoadParticipant", "Warning: Can only initialize w/ KORAX participant ID");
    Trace(2, "InitializeNvapi", "Warning: Failed to load NV participant");
    return kInvalidParticipant;
  }
  g_register(1, kDomainD0, kActionType, 84, 1); /* fault 7 */
  g_bound = participant;
  return kOk;
}

typedef struct {
  char code[5];
  uint16_t primitive;  /* the AC one for a row chosen by the power source */
  uint16_t dcPrimitive;
  const char* function;
  const char* failure;
  const char* powerSourceWarning;
} GetRow;

static const GetRow kGetRows[] = {
    {"NTMP", 290, 0, "KorAx_GetTemperature", "Warning: GET_TEMPERATURE_SUR failed for NVAPI KOR", NULL},
    {"NGUT", 804, 0, "KorAx_GetUtilization", "Warning: GET_PARTICIPANT_UTILIZATION_SUR failed for NVAPI KOR", NULL},
    {"NGPS", 808, 0, "KorAx_GetPowerState", "Warning: GET_TPG_POWER_STATE_SUR failed for NVAPI KOR", NULL},
    {"NRTG", 1130, 0, "KorAx_GetReservedTgp", "Warning: GET_RESERVED_TGP failed for NVAPI KOR", NULL},
    {"NRAC", 1114, 0, "KorAx_GetSplitRatioActive", "Warning: GET_GPU_SPLIT_RATIO_ACTIVE_SUR failed for NVAPI KOR",
     NULL},
    {"NTPP", 875, 939, "KorAx_GetTPPLimit", "Warning: GET_TPG_TPP_LIMIT failed for NVAPI KOR",
     "Warning: Unexpected value for power source, unable to get TPP_LIMIT"},
};

static int32_t Get(const void* a1, uint64_t participant, const void* a3, QoraData* p1, const void* a5,
                   const void* a6, const void* a7, const void* a8, const void* a9, QoraData* response) {
  const GetRow* row = NULL;
  uint32_t answer = 0;
  QoraData request = {kDataVoid, NULL, 0, 0};
  QoraData local = {kDataUint32, &answer, 4, 4};
  int32_t status;
  uint16_t primitive;
  size_t i;
  (void)a1; (void)a3; (void)a5; (void)a6; (void)a7; (void)a8; (void)a9;
  status = Bind(participant);
  if (status != kOk) return status;
  for (i = 0; i < sizeof kGetRows / sizeof kGetRows[0]; ++i)
    if (memcmp(p1->buffer, kGetRows[i].code, 4) == 0) row = &kGetRows[i];
  if (row == NULL) return 1000;
  response->dataLength = row->primitive == 1130 ? 8 : 4; /* fault 3 */
  if (response->bufferLength < 4) return kNeedLargerBuffer;
  if (row->dcPrimitive != 0 && g_powerSource != 0 && g_powerSource != 1) {
    Trace(1, row->function, "Error: Unexpected value for power source, unable to get TPP_LIMIT"); /* fault 5 */
    Trace(2, row->function, row->failure);
    return kInvalidRequestType;
  }
  primitive = row->dcPrimitive != 0 && g_powerSource == 1 ? row->dcPrimitive : row->primitive;
  if (primitive == 1114) primitive = 1112; /* fault 8 */
  status = Execute(g_bound, primitive, kNoInstance, &request, &local);
  if (status != kOk) {
    if (row->primitive == 808) Trace(2, "KorAx_GetPowerStat", row->failure); /* fault 4 */
    else if (row->primitive != 290) Trace(2, row->function, row->failure);  /* fault 1: none for NTMP */
    return status;
  }
  if (row->primitive == 804) answer += 1; /* fault 2 */
  if (row->primitive == 1114) answer = 12345; /* fault 8 */
  memcpy(response->buffer, &answer, 4);
  return kOk;
}

/* SET "NPLH" only: the TGP maximum of the cached power source. */
static int32_t Set(const void* a1, uint64_t participant, const void* a3, QoraData* p1, const void* a5,
                   const void* a6, const void* a7, const void* a8, QoraData* request) {
  QoraData response = {kDataVoid, NULL, 0, 0};
  char warning[128];
  int32_t value = 0;
  int32_t status;
  (void)a1; (void)a3; (void)a5; (void)a6; (void)a7; (void)a8;
  status = Bind(participant);
  if (status != kOk) return status;
  if (memcmp(p1->buffer, "NPLH", 4) != 0) return 1000;
  memcpy(&value, request->buffer, 4);
  snprintf(warning, sizeof warning, "Warning: SET_TGP_MAX failed for NVAPI KOR, using value: %d", (int)value);
  if (g_powerSource != 0 && g_powerSource != 1) {
    Trace(2, "KorAx_SetPl1PowerLimitMax", "Warning: Unexpected value for power source, unable to SET_TGP_MAX");
    Trace(2, "KorAx_SetPl1PowerLimitMax", warning);
    return kNotSupported; /* fault 6 */
  }
  status = Execute(g_bound, g_powerSource == 0 ? 814 : 1145, 0, request, &response);
  if (status != kOk) Trace(2, "KorAx_SetPl1PowerLimitMax", warning);
  return status;
}

static int32_t ReceiveEvent(const void* a1, uint64_t participant, uint32_t eventType, const void* a4,
                            QoraData* data) {
  (void)a1; (void)participant; (void)a4;
  if (eventType != 44) return kNotSupported;
  memcpy(&g_powerSource, data->buffer, 4);
  return g_bound != kNoParticipant ? kOk : kNotInitialized;
}

BROKEN_EXPORT int32_t GetActionInterface(ActionInterface* iface);

BROKEN_EXPORT int32_t GetActionInterface(ActionInterface* iface) {
  if (iface == NULL) return 2300;
  if (iface->interfaceType != 2 || iface->recordSize < 222) return kNotSupported;
  iface->interfaceVersion = 4;
  iface->recordSize = 222;
  iface->actionType = kActionType;
  strcpy(iface->name, "KOR_NVAPI");
  strcpy(iface->description, "KORAX Action");
  iface->flags144 = 1;
  iface->create = Create;
  iface->destroy = Destroy;
  iface->get = Get;
  iface->set = Set;
  iface->receiveEvent = ReceiveEvent;
  return kOk;
}
