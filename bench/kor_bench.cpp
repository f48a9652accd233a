// Benchmarks of the module's request, event and trace paths, each beside its
// floor: the least that the same work costs a host that does it itself.
//
// The module is loaded as a host loads it (dlopen, GetActionInterface, the
// interface record, ActionCreate) and gets a host whose services do the
// least a host can do: execute-primitive writes the answer bytes and returns
// 0, trace-write drops the line after counting it. The recording host of the
// tests is not used here; its bookkeeping would cost more than the module.
// Before the runs the module is bound (a first GET) and power source 0 is
// cached (event 44); each measurement sets its trace level with event 34.
//
// Floors, measured in the same run:
//  - a request that executes a primitive: the host's execute-primitive
//    service called directly with the records the module hands it;
//  - a request or event that executes none: an empty function of the
//    operation's signature, called through a pointer;
//  - one trace line: one snprintf of the same line into a stack buffer. The
//    module's side is a GET whose response is too small for its type: at
//    trace level 1 that is exactly one Error line and nothing else.
// Two references, a GET and a SET that do nothing but forward to the
// service, show the least any module could cost against the same floors.
//
// After the run a table gives each measurement as a ratio to its floor, the
// trace cost per line at level 4, and the scaling of a bound GET over
// threads. --kor_table=FILE also writes the table to FILE.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kor_iface_cpp.h"
#include "qora/module_library.h"
#include "qora/trace_format.h"
#include "qora_vocabulary.h"

namespace {

constexpr uint64_t kKoraxParticipant = 7;
constexpr uint8_t kAnswer[16] = {0x2A, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44,
                                 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
constexpr uint32_t kKoraxDomainType = QORA_DOMAIN_TYPE_KORAX;

// --- The benchmark host ------------------------------------------------------

// Lines the module handed to this thread's trace-write calls.
thread_local uint64_t t_lines = 0;

// While set (setup only, one thread), the next line is kept for the floor.
bool g_captureLine = false;
std::string g_capturedLine;

extern "C" int32_t BenchTraceWrite(QoraData* line, int32_t /*level*/) {
  ++t_lines;
  if (g_captureLine) {
    const char* text = static_cast<const char*>(line->buffer);
    g_capturedLine.assign(text, strnlen(text, line->bufferLength));
    g_captureLine = false;
  }
  return QORA_OK;
}

extern "C" int32_t BenchSendEvent(uint64_t, uint32_t, uint16_t, QoraData*) { return QORA_OK; }

extern "C" int32_t BenchRegisterEvent(uint64_t, uint16_t, uint32_t, uint32_t, uint8_t) {
  return QORA_OK;
}

// Answers every primitive with status 0. The participant type is KORAX's and
// the auto-enumeration list is empty; everything else gets the answer bytes,
// as many as the response buffer holds.
extern "C" int32_t BenchExecutePrimitive(uint64_t, uint16_t primitiveId, uint16_t, uint8_t,
                                         QoraData*, QoraData* response) {
  if (response == nullptr || response->buffer == nullptr) return QORA_OK;
  if (primitiveId == GET_AUTO_ENUM_LIST) {
    response->dataLength = 0;
    return QORA_OK;
  }
  const void* answer = primitiveId == GET_PARTICIPANT_TYPE ? static_cast<const void*>(&kKoraxDomainType)
                                                           : static_cast<const void*>(kAnswer);
  const uint32_t size = std::min<uint32_t>(
      response->bufferLength, primitiveId == GET_PARTICIPANT_TYPE ? 4u : uint32_t(sizeof kAnswer));
  std::memcpy(response->buffer, answer, size);
  response->dataLength = size;
  return QORA_OK;
}

// Empty operations for the floors of work that executes no primitive.
extern "C" int32_t EmptyGet(const void*, uint64_t, const void*, QoraData*, const void*,
                            const void*, const void*, const void*, const void*, QoraData*) {
  return QORA_OK;
}

extern "C" int32_t EmptyEvent(const void*, uint64_t, uint32_t, const void*, QoraData*) {
  return QORA_OK;
}

// The least any module can do for a GET: no checks, no lookup, no binding
// test; build the records, execute the primitive, copy the answer. Its ratio
// to the floor is the bound below which no module gets.
ExecutePrimitiveFn g_forwardService = BenchExecutePrimitive;

extern "C" __attribute__((noinline)) int32_t ForwardingGet(const void*, uint64_t participantId,
                                                           const void*, QoraData*, const void*,
                                                           const void*, const void*, const void*,
                                                           const void*, QoraData* response) {
  uint8_t answer[4] = {};
  QoraData request{QORA_DATA_VOID, nullptr, 0, 0};
  QoraData local{QORA_DATA_UINT32, answer, sizeof answer, sizeof answer};
  const int32_t status = g_forwardService(participantId, GET_TEMPERATURE_SUR, kQoraDomainD0,
                                          kQoraNoInstance, &request, &local);
  if (status == QORA_OK) std::memcpy(response->buffer, answer, sizeof answer);
  response->dataLength = sizeof answer;
  return status;
}

// The same for a SET: the host's request and a void response to the service.
extern "C" __attribute__((noinline)) int32_t ForwardingSet(const void*, uint64_t participantId,
                                                           const void*, QoraData*, const void*,
                                                           const void*, const void*, const void*,
                                                           QoraData* request) {
  QoraData response{QORA_DATA_VOID, nullptr, 0, 0};
  return g_forwardService(participantId, SET_TGP_MAX_AC_SUR, kQoraDomainD0, 0, request,
                          &response);
}

// --- The loaded module -------------------------------------------------------

struct Operations {
  ActionDestroyFn destroy = nullptr;
  ActionGetFn get = nullptr;
  ActionSetFn set = nullptr;
  ActionReceiveEventFn receiveEvent = nullptr;
};

std::unique_ptr<qora::ModuleLibrary> g_library;
ActionInterface g_iface{};
void* g_context = nullptr;
Operations g_ops;

std::string ModulePath() {
  const char* path = std::getenv("KOR_MODULE_PATH");
  return path != nullptr && path[0] != '\0' ? path : KOR_MODULE_BUILD_PATH;
}

int32_t SendEvent(uint32_t eventType, int32_t value) {
  QoraData data{QORA_DATA_UINT32, &value, sizeof value, sizeof value};
  return g_ops.receiveEvent(nullptr, kQoraHostParticipant, eventType, nullptr, &data);
}

void SetTraceLevel(int32_t level) { SendEvent(QORA_EVENT_LOG_VERBOSITY_CHANGED, level); }

struct CodeRecord {
  explicit CodeRecord(const char* code) {
    std::memcpy(text, code, sizeof text);
    record = QoraData{QORA_DATA_STRING, text, sizeof text, sizeof text};
  }
  CodeRecord(const CodeRecord&) = delete;
  CodeRecord& operator=(const CodeRecord&) = delete;
  char text[4];
  QoraData record;
};

int32_t Get(QoraData* p1, QoraData* response) {
  return g_ops.get(nullptr, kKoraxParticipant, nullptr, p1, nullptr, nullptr, nullptr, nullptr,
                   nullptr, response);
}

// Loads, creates at trace level 1, binds the KORAX participant with a first
// GET and caches power source 0 (AC).
bool StartModule(std::string* error) {
  g_library = qora::ModuleLibrary::Load(ModulePath(), qora::LoadMode::kShared, error);
  if (g_library == nullptr) return false;
  g_iface = ActionInterface{};
  g_iface.interfaceType = kQoraInterfaceType;
  g_iface.recordSize = kQoraInterfaceSize;
  g_iface.traceLevel = 1;
  g_iface.sendEvent = BenchSendEvent;
  g_iface.traceWrite = BenchTraceWrite;
  g_iface.registerEvent = BenchRegisterEvent;
  g_iface.executePrimitive = BenchExecutePrimitive;
  int32_t status = g_library->entry()(&g_iface);
  if (status != QORA_OK) {
    *error = "GetActionInterface answered " + std::to_string(status);
    return false;
  }
  g_ops = Operations{g_iface.destroy, g_iface.get, g_iface.set, g_iface.receiveEvent};
  status = g_iface.create(&g_iface, &g_context);
  if (status != QORA_OK) {
    *error = "ActionCreate answered " + std::to_string(status);
    return false;
  }
  CodeRecord p1("NTMP");
  uint32_t value = 0;
  QoraData response{QORA_DATA_UINT32, &value, sizeof value, 0};
  status = Get(&p1.record, &response);
  if (status != QORA_OK || std::memcmp(&value, kAnswer, sizeof value) != 0) {
    *error = "the binding GET \"NTMP\" answered " + std::to_string(status);
    return false;
  }
  status = SendEvent(QORA_EVENT_OS_POWER_SOURCE_CHANGED, 0);
  if (status != QORA_OK) {
    *error = "event 44 while bound answered " + std::to_string(status);
    return false;
  }
  return true;
}

void StopModule() {
  if (g_ops.destroy != nullptr) g_ops.destroy(nullptr);
  g_ops = Operations{};
  g_library.reset();
}

// --- Measurements of the module ----------------------------------------------

// Ends a measurement: lines per operation, and an error when the last
// status was not the expected one or the lines per operation are not as
// promised (negative: any number).
void Finish(benchmark::State& state, uint64_t linesBefore, int32_t status, int32_t expected,
            double expectedLines = -1) {
  const double lines = double(t_lines - linesBefore);
  state.counters["lines"] = benchmark::Counter(lines, benchmark::Counter::kAvgIterations);
  if (status != expected) {
    state.SkipWithError(("status " + std::to_string(status) + ", expected " +
                         std::to_string(expected)).c_str());
  } else if (expectedLines >= 0 && state.iterations() > 0 &&
             lines != expectedLines * double(state.iterations())) {
    state.SkipWithError("not the promised number of trace lines per operation");
  }
}

void LevelFor(benchmark::State& state, int32_t level) {
  if (state.thread_index() == 0) SetTraceLevel(level);
}

// The host's side of a GET measurement: `get` called once an iteration with
// P1 holding `code` and a response of `type` offering `size` bytes. Returns
// the last status.
int32_t LoopGet(benchmark::State& state, ActionGetFn get, const char* code, uint32_t type,
                uint32_t size) {
  benchmark::DoNotOptimize(get);
  CodeRecord p1(code);
  uint8_t buffer[16] = {};
  QoraData response{type, buffer, size, 0};
  int32_t status = 0;
  for (auto _ : state) {
    status = get(nullptr, kKoraxParticipant, nullptr, &p1.record, nullptr, nullptr, nullptr,
                 nullptr, nullptr, &response);
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
  return status;
}

// The same for a SET of "NPLH" with a UINT32 request.
int32_t LoopSet(benchmark::State& state, ActionSetFn set) {
  benchmark::DoNotOptimize(set);
  CodeRecord p1("NPLH");
  uint32_t value = 45000;
  QoraData request{QORA_DATA_UINT32, &value, sizeof value, sizeof value};
  int32_t status = 0;
  for (auto _ : state) {
    status = set(nullptr, kKoraxParticipant, nullptr, &p1.record, nullptr, nullptr, nullptr,
                 nullptr, &request);
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
  return status;
}

void ModuleGet(benchmark::State& state, const char* code, uint32_t type, uint32_t size,
               int32_t level, int32_t expected) {
  LevelFor(state, level);
  const uint64_t before = t_lines;
  const int32_t status = LoopGet(state, g_ops.get, code, type, size);
  state.SetItemsProcessed(state.iterations());
  Finish(state, before, status, expected);
}

void ModuleSetTgpMax(benchmark::State& state, int32_t level) {
  LevelFor(state, level);
  const uint64_t before = t_lines;
  const int32_t status = LoopSet(state, g_ops.set);
  Finish(state, before, status, QORA_OK);
}

void ModulePowerSourceEvent(benchmark::State& state, int32_t level) {
  LevelFor(state, level);
  int32_t value = 0;
  QoraData data{QORA_DATA_UINT32, &value, sizeof value, sizeof value};
  const ActionReceiveEventFn receiveEvent = g_ops.receiveEvent;
  int32_t status = 0;
  const uint64_t before = t_lines;
  for (auto _ : state) {
    status = receiveEvent(nullptr, kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED,
                          nullptr, &data);
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
  Finish(state, before, status, QORA_OK);
}

// Exactly one line per operation at trace level 1: a GET whose UINT32
// response offers 2 bytes fails its size check with one Error line, before
// anything else happens.
void ModuleTraceLine(benchmark::State& state) {
  LevelFor(state, 1);
  const uint64_t before = t_lines;
  const int32_t status = LoopGet(state, g_ops.get, "NTMP", QORA_DATA_UINT32, 2);
  Finish(state, before, status, QORA_E_REQ_SIZE_TYPE_MISTMATCH, 1);
}

// --- Floors ------------------------------------------------------------------

// The service the module calls for a GET, called with the records the module
// builds: a void request and a local response of the answer's size.
void FloorGetPrimitive(benchmark::State& state, uint16_t primitiveId, uint32_t type,
                       uint32_t size) {
  ExecutePrimitiveFn service = BenchExecutePrimitive;
  benchmark::DoNotOptimize(service);
  uint8_t answer[16] = {};
  QoraData request{QORA_DATA_VOID, nullptr, 0, 0};
  QoraData local{type, answer, size, size};
  int32_t status = 0;
  for (auto _ : state) {
    status = service(kKoraxParticipant, primitiveId, kQoraDomainD0, kQoraNoInstance, &request,
                     &local);
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// The service the module calls for SET "NPLH" on AC: the host's request
// record and a void response.
void FloorSetPrimitive(benchmark::State& state) {
  ExecutePrimitiveFn service = BenchExecutePrimitive;
  benchmark::DoNotOptimize(service);
  uint32_t value = 45000;
  QoraData request{QORA_DATA_UINT32, &value, sizeof value, sizeof value};
  QoraData response{QORA_DATA_VOID, nullptr, 0, 0};
  int32_t status = 0;
  for (auto _ : state) {
    status = service(kKoraxParticipant, SET_TGP_MAX_AC_SUR, kQoraDomainD0, 0, &request, &response);
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
}

void FloorEmptyGet(benchmark::State& state) {
  LoopGet(state, EmptyGet, "ZZZZ", QORA_DATA_UINT32, 4);
}

void ReferenceForwardingGet(benchmark::State& state) {
  LoopGet(state, ForwardingGet, "NTMP", QORA_DATA_UINT32, 4);
}

void ReferenceForwardingSet(benchmark::State& state) { LoopSet(state, ForwardingSet); }

void FloorEmptyEvent(benchmark::State& state) {
  ActionReceiveEventFn receiveEvent = EmptyEvent;
  benchmark::DoNotOptimize(receiveEvent);
  int32_t value = 0;
  QoraData data{QORA_DATA_UINT32, &value, sizeof value, sizeof value};
  int32_t status = 0;
  for (auto _ : state) {
    status = receiveEvent(nullptr, kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED,
                          nullptr, &data);
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
}

// The line that ModuleTraceLine makes, in one snprintf with the function,
// source, line number and milliseconds that the module printed.
#define KOR_BENCH_LINE                                                                   \
  "%s:[%s@%s#%d]<%llu ms>: Error: Response buffer size/type mismatch: Len = %d, Type = %s" \
  "\n"

struct LineParts {
  std::string function;
  std::string source;
  int line = 0;
  unsigned long long milliseconds = 0;
};
LineParts g_lineParts;

// Captures the module's line once and checks that the floor's snprintf makes
// the same text.
bool PrepareLineFloor(std::string* error) {
  SetTraceLevel(1);
  CodeRecord p1("NTMP");
  uint8_t buffer[4] = {};
  QoraData response{QORA_DATA_UINT32, buffer, 2, 0};
  g_captureLine = true;
  Get(&p1.record, &response);
  g_captureLine = false;
  const std::optional<qora::TraceLineParts> parts = qora::ParseTraceLine(g_capturedLine);
  if (!parts) {
    *error = "the module's line is not in the line format: " + g_capturedLine;
    return false;
  }
  g_lineParts = LineParts{parts->function, parts->source, int(parts->line), parts->milliseconds};
  char text[512];
  std::snprintf(text, sizeof text, KOR_BENCH_LINE, "KOR_NVAPI", g_lineParts.function.c_str(),
                g_lineParts.source.c_str(), g_lineParts.line, g_lineParts.milliseconds, 2,
                "QORA_DATA_UINT32");
  if (g_capturedLine != text) {
    *error = "the floor's line differs from the module's:\n  " + std::string(text) + "  " +
             g_capturedLine;
    return false;
  }
  return true;
}

void FloorTraceLine(benchmark::State& state) {
  const char* function = g_lineParts.function.c_str();
  const char* source = g_lineParts.source.c_str();
  int line = g_lineParts.line;
  unsigned long long milliseconds = g_lineParts.milliseconds;
  for (auto _ : state) {
    char text[512];
    benchmark::DoNotOptimize(line);
    const int written = std::snprintf(text, sizeof text, KOR_BENCH_LINE, "KOR_NVAPI", function,
                                      source, line, milliseconds, 2, "QORA_DATA_UINT32");
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(text);
    benchmark::ClobberMemory();
  }
}

// --- Instruction counts ------------------------------------------------------

// With --kor_count the benchmarks do not run: each operation and its floor
// run kCountedCalls times inside a function of their own, at trace level 1,
// for valgrind's callgrind to count (scripts/bench.sh runs it with
// --toggle-collect=kor_count_*). An operation's inclusive instructions over
// kCountedCalls are one call, the loop's own few instructions included on
// both sides of a ratio.
constexpr int kCountedCalls = 10000;

struct CountedRecords {
  CodeRecord ntmp{"NTMP"};
  CodeRecord gec1{"GEC1"};
  CodeRecord unknown{"ZZZZ"};
  CodeRecord nplh{"NPLH"};
  uint8_t buffer[16] = {};
  QoraData value{QORA_DATA_UINT32, buffer, 4, 0};
  QoraData energyInfo{QORA_DATA_BINARY, buffer, 16, 0};
  QoraData tooSmall{QORA_DATA_UINT32, buffer, 2, 0};
  uint32_t setValue = 45000;
  QoraData request{QORA_DATA_UINT32, &setValue, sizeof setValue, sizeof setValue};
  int32_t powerSource = 0;
  QoraData event{QORA_DATA_UINT32, &powerSource, sizeof powerSource, sizeof powerSource};
  uint8_t answer[16] = {};
  QoraData voidRecord{QORA_DATA_VOID, nullptr, 0, 0};
  QoraData local4{QORA_DATA_UINT32, answer, 4, 4};
  QoraData local16{QORA_DATA_BINARY, answer, 16, 16};
};

CountedRecords* g_counted = nullptr;
volatile ExecutePrimitiveFn g_countedService = BenchExecutePrimitive;
volatile ActionGetFn g_emptyGet = EmptyGet;
volatile ActionGetFn g_forwardingGet = ForwardingGet;
volatile ActionSetFn g_forwardingSet = ForwardingSet;
volatile ActionReceiveEventFn g_emptyEvent = EmptyEvent;
volatile int32_t g_countedStatus = 0;

// The floor of one trace line, once.
int32_t FormatLineFloor() {
  char text[512];
  const int written = std::snprintf(text, sizeof text, KOR_BENCH_LINE, "KOR_NVAPI",
                                    g_lineParts.function.c_str(), g_lineParts.source.c_str(),
                                    g_lineParts.line, g_lineParts.milliseconds, 2,
                                    "QORA_DATA_UINT32");
  benchmark::DoNotOptimize(text);
  return int32_t(written);
}

// No other function's name may begin with kor_count_: entering one toggles
// the count.
#define KOR_COUNTED(name, call)                                        \
  extern "C" __attribute__((noinline)) void kor_count_##name(int calls) { \
    [[maybe_unused]] CountedRecords& r = *g_counted;                     \
    for (int i = 0; i < calls; ++i) g_countedStatus = (call);            \
  }

KOR_COUNTED(module_get_NTMP, g_ops.get(nullptr, kKoraxParticipant, nullptr, &r.ntmp.record,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, &r.value))
KOR_COUNTED(floor_execute_get_uint32,
            g_countedService(kKoraxParticipant, GET_TEMPERATURE_SUR, kQoraDomainD0,
                             kQoraNoInstance, &r.voidRecord, &r.local4))
KOR_COUNTED(module_get_GEC1, g_ops.get(nullptr, kKoraxParticipant, nullptr, &r.gec1.record,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, &r.energyInfo))
KOR_COUNTED(floor_execute_get_binary16,
            g_countedService(kKoraxParticipant, GET_RAPL_ENERGY_COUNTER_INFO_SUR, kQoraDomainD0,
                             kQoraNoInstance, &r.voidRecord, &r.local16))
KOR_COUNTED(module_get_unknown, g_ops.get(nullptr, kKoraxParticipant, nullptr, &r.unknown.record,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, &r.value))
KOR_COUNTED(floor_empty_get, g_emptyGet(nullptr, kKoraxParticipant, nullptr, &r.unknown.record,
                                        nullptr, nullptr, nullptr, nullptr, nullptr, &r.value))
KOR_COUNTED(module_set_NPLH, g_ops.set(nullptr, kKoraxParticipant, nullptr, &r.nplh.record,
                                       nullptr, nullptr, nullptr, nullptr, &r.request))
KOR_COUNTED(floor_execute_set, g_countedService(kKoraxParticipant, SET_TGP_MAX_AC_SUR,
                                                kQoraDomainD0, 0, &r.request, &r.voidRecord))
KOR_COUNTED(module_event_44, g_ops.receiveEvent(nullptr, kQoraHostParticipant,
                                                QORA_EVENT_OS_POWER_SOURCE_CHANGED, nullptr,
                                                &r.event))
KOR_COUNTED(floor_empty_event, g_emptyEvent(nullptr, kQoraHostParticipant,
                                            QORA_EVENT_OS_POWER_SOURCE_CHANGED, nullptr,
                                            &r.event))
KOR_COUNTED(reference_forwarding_get,
            g_forwardingGet(nullptr, kKoraxParticipant, nullptr, &r.ntmp.record, nullptr,
                            nullptr, nullptr, nullptr, nullptr, &r.value))
KOR_COUNTED(reference_forwarding_set,
            g_forwardingSet(nullptr, kKoraxParticipant, nullptr, &r.nplh.record, nullptr,
                            nullptr, nullptr, nullptr, &r.request))
KOR_COUNTED(module_trace_line, g_ops.get(nullptr, kKoraxParticipant, nullptr, &r.ntmp.record,
                                         nullptr, nullptr, nullptr, nullptr, nullptr,
                                         &r.tooSmall))
KOR_COUNTED(floor_snprintf_line, FormatLineFloor())

#undef KOR_COUNTED

// Runs every counted operation; false when one does not answer as it must.
bool RunCounted(std::string* error) {
  SetTraceLevel(1);
  CountedRecords records;
  g_counted = &records;
  struct Counted {
    void (*run)(int);
    int32_t status;
    const char* name;
  };
  const Counted counted[] = {
      {kor_count_module_get_NTMP, QORA_OK, "GET NTMP"},
      {kor_count_floor_execute_get_uint32, QORA_OK, "floor of GET NTMP"},
      {kor_count_module_get_GEC1, QORA_OK, "GET GEC1"},
      {kor_count_floor_execute_get_binary16, QORA_OK, "floor of GET GEC1"},
      {kor_count_module_get_unknown, QORA_E_NOT_IMPLEMENTED, "GET unknown"},
      {kor_count_floor_empty_get, QORA_OK, "empty GET"},
      {kor_count_module_set_NPLH, QORA_OK, "SET NPLH"},
      {kor_count_floor_execute_set, QORA_OK, "floor of SET NPLH"},
      {kor_count_module_event_44, QORA_OK, "event 44"},
      {kor_count_floor_empty_event, QORA_OK, "empty event"},
      {kor_count_reference_forwarding_get, QORA_OK, "forwarding GET"},
      {kor_count_reference_forwarding_set, QORA_OK, "forwarding SET"},
      {kor_count_module_trace_line, QORA_E_REQ_SIZE_TYPE_MISTMATCH, "one trace line"},
      {kor_count_floor_snprintf_line, -1, "snprintf of the line"},
  };
  for (const Counted& c : counted) {
    c.run(kCountedCalls);
    if (c.status >= 0 && g_countedStatus != c.status) {
      *error = std::string(c.name) + " answered " + std::to_string(g_countedStatus) +
               ", expected " + std::to_string(c.status);
      return false;
    }
  }
  g_counted = nullptr;
  return true;
}

// --- Registration and the table ----------------------------------------------

struct Pair {
  std::string what;
  std::string module;
  std::string floor;
  double goal;  // the ratio to meet; 0 = none
};

std::vector<Pair> g_pairs;
std::vector<int> g_threadCounts;

// The table takes each benchmark's fastest repetition: on a shared machine
// other work only ever slows a repetition down.
constexpr char kTableStatistic[] = "min";

double Fastest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

template <typename... Args>
benchmark::internal::Benchmark* Add(const std::string& name, Args&&... args) {
  return benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
      ->ComputeStatistics(kTableStatistic, Fastest);
}

void RegisterAll() {
  for (int level : {1, 4}) {
    const std::string at = "/level:" + std::to_string(level);
    const std::string onLevel = ", trace level " + std::to_string(level);
    // The one budget in time holds at trace level 1, where a bound request
    // writes no line; the others are in instructions (scripts/bench.sh).
    const double getGoal = level == 1 ? 5.0 : 0;
    Add("module/get_NTMP" + at, ModuleGet, "NTMP", uint32_t{QORA_DATA_UINT32}, 4u, level,
        int32_t{QORA_OK});
    Add("module/get_GEC1" + at, ModuleGet, "GEC1", uint32_t{QORA_DATA_BINARY}, 16u, level,
        int32_t{QORA_OK});
    Add("module/get_unknown" + at, ModuleGet, "ZZZZ", uint32_t{QORA_DATA_UINT32}, 4u, level,
        int32_t{QORA_E_NOT_IMPLEMENTED});
    Add("module/set_NPLH" + at, ModuleSetTgpMax, level);
    Add("module/event_44" + at, ModulePowerSourceEvent, level);
    g_pairs.push_back({"GET \"NTMP\"" + onLevel, "module/get_NTMP" + at,
                       "floor/execute_get_uint32", getGoal});
    g_pairs.push_back({"GET \"GEC1\"" + onLevel, "module/get_GEC1" + at,
                       "floor/execute_get_binary16", 0});
    g_pairs.push_back({"GET unknown code" + onLevel, "module/get_unknown" + at, "floor/empty_get",
                       0});
    g_pairs.push_back({"SET \"NPLH\" (AC)" + onLevel, "module/set_NPLH" + at,
                       "floor/execute_set", 0});
    g_pairs.push_back({"event 44" + onLevel, "module/event_44" + at, "floor/empty_event", 0});
  }
  Add("module/trace_line", ModuleTraceLine);
  g_pairs.push_back({"one trace line (Error, level 1)", "module/trace_line", "floor/snprintf_line",
                     0});
  Add("reference/forwarding_get", ReferenceForwardingGet);
  g_pairs.push_back({"reference: a GET that only forwards (no module logic)",
                     "reference/forwarding_get", "floor/execute_get_uint32", 0});
  Add("reference/forwarding_set", ReferenceForwardingSet);
  g_pairs.push_back({"reference: a SET that only forwards (no module logic)",
                     "reference/forwarding_set", "floor/execute_set", 0});

  Add("floor/execute_get_uint32", FloorGetPrimitive, uint16_t{GET_TEMPERATURE_SUR},
      uint32_t{QORA_DATA_UINT32}, 4u);
  Add("floor/execute_get_binary16", FloorGetPrimitive, uint16_t{GET_RAPL_ENERGY_COUNTER_INFO_SUR},
      uint32_t{QORA_DATA_BINARY}, 16u);
  Add("floor/execute_set", FloorSetPrimitive);
  Add("floor/empty_get", FloorEmptyGet);
  Add("floor/empty_event", FloorEmptyEvent);
  Add("floor/snprintf_line", FloorTraceLine);

  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  for (int threads = 1; threads < cores; threads *= 2) g_threadCounts.push_back(threads);
  g_threadCounts.push_back(cores);
  for (int level : {1, 4}) {
    Add("threads/get_NTMP/level:" + std::to_string(level), ModuleGet, "NTMP",
        uint32_t{QORA_DATA_UINT32}, 4u, level, int32_t{QORA_OK})
        ->ThreadRange(1, cores)
        ->UseRealTime();
  }
  Add("threads/floor_execute_get_uint32", FloorGetPrimitive, uint16_t{GET_TEMPERATURE_SUR},
      uint32_t{QORA_DATA_UINT32}, 4u)
      ->ThreadRange(1, cores)
      ->UseRealTime();
}

struct Result {
  double nanoseconds = 0;     // real time per operation
  double cpuNanoseconds = 0;  // CPU time per operation, all threads together
  double lines = 0;
  bool aggregate = false;  // from the chosen statistic over repetitions
  bool failed = false;
};

// Shows the runs as the console reporter does and keeps each benchmark's
// fastest repetition (or its only run) for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool chosen =
          run.run_type == Run::RT_Aggregate && run.aggregate_name == kTableStatistic;
      if (run.run_type == Run::RT_Aggregate && !chosen) continue;
      Result& result = results_[Key(run.run_name.function_name, int(run.threads))];
      if (result.aggregate && !chosen) continue;
      result.aggregate = chosen;
      result.failed = run.error_occurred;
      result.nanoseconds = run.GetAdjustedRealTime() * Scale(run.time_unit);
      result.cpuNanoseconds = run.GetAdjustedCPUTime() * Scale(run.time_unit);
      const auto lines = run.counters.find("lines");
      result.lines = lines != run.counters.end() ? double(lines->second) : 0;
    }
  }

  const Result* Find(const std::string& name, int threads = 1) const {
    const auto it = results_.find(Key(name, threads));
    return it == results_.end() || it->second.failed ? nullptr : &it->second;
  }

 private:
  static std::string Key(const std::string& name, int threads) {
    return name + "#" + std::to_string(threads);
  }
  static double Scale(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1;
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kSecond:
        return 1e9;
    }
    return 1;
  }

  std::map<std::string, Result> results_;
};

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Table(const TableReporter& reporter) {
  std::ostringstream out;
  out << "| Measurement | module ns/op | floor ns/op | ratio | trace lines/op | goal |\n"
      << "|---|---:|---:|---:|---:|---|\n";
  for (const Pair& pair : g_pairs) {
    const Result* module = reporter.Find(pair.module);
    const Result* floor = reporter.Find(pair.floor);
    if (module == nullptr || floor == nullptr) {
      out << "| " << pair.what << " | (not run) | | | | |\n";
      continue;
    }
    const double ratio = module->nanoseconds / floor->nanoseconds;
    std::string goal;
    if (pair.goal > 0)
      goal = "<= " + Fixed(pair.goal, 2) + "x: " + (ratio <= pair.goal ? "met" : "missed");
    out << "| " << pair.what << " | " << Fixed(module->nanoseconds, 1) << " | "
        << Fixed(floor->nanoseconds, 1) << " | " << Fixed(ratio, 2) << "x | "
        << Fixed(module->lines, 0) << " | " << goal << " |\n";
  }

  out << "\nTrace cost at level 4 beyond level 1, per line:\n\n"
      << "| Measurement | extra ns/op | lines/op | ns/line | one snprintf of a line |\n"
      << "|---|---:|---:|---:|---:|\n";
  const Result* lineFloor = reporter.Find("floor/snprintf_line");
  for (const char* name : {"get_NTMP", "get_GEC1", "get_unknown", "set_NPLH", "event_44"}) {
    const Result* one = reporter.Find(std::string("module/") + name + "/level:1");
    const Result* four = reporter.Find(std::string("module/") + name + "/level:4");
    if (one == nullptr || four == nullptr || four->lines <= 0 || lineFloor == nullptr) continue;
    const double extra = four->nanoseconds - one->nanoseconds;
    out << "| " << name << " | " << Fixed(extra, 1) << " | " << Fixed(four->lines, 0) << " | "
        << Fixed(extra / four->lines, 1) << " | " << Fixed(lineFloor->nanoseconds, 1) << " |\n";
  }

  out << "\nScaling of a bound GET \"NTMP\" over threads. wall: wall time per operation over "
         "all threads; speedup: wall(1) / wall(T), linear = T; CPU: CPU time per operation "
         "summed over the threads, constant when nothing is shared:\n\n"
      << "| threads | level 1 wall ns | speedup | CPU ns | level 4 wall ns | speedup | CPU ns | "
         "floor wall ns | speedup | CPU ns |\n"
      << "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  const char* families[] = {"threads/get_NTMP/level:1", "threads/get_NTMP/level:4",
                            "threads/floor_execute_get_uint32"};
  for (int threads : g_threadCounts) {
    out << "| " << threads;
    for (const char* family : families) {
      const Result* base = reporter.Find(family, 1);
      const Result* run = reporter.Find(family, threads);
      if (base == nullptr || run == nullptr) {
        out << " | | | ";
        continue;
      }
      const int decimals = run->nanoseconds < 100 ? 2 : 0;
      out << " | " << Fixed(run->nanoseconds, decimals) << " | "
          << Fixed(base->nanoseconds / run->nanoseconds, 1) << " | "
          << Fixed(run->cpuNanoseconds, decimals);
    }
    out << " |\n";
  }
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults that the command line may override (later flags win).
  std::string tablePath;
  bool count = false;
  std::vector<char*> args{argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true",
                            "--benchmark_min_time=0.2", "--benchmark_enable_random_interleaving=true"};
  for (std::string& flag : defaults) args.push_back(flag.data());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--kor_table=", 0) == 0) {
      tablePath = arg.substr(std::strlen("--kor_table="));
    } else if (arg == "--kor_count") {
      count = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int argumentCount = int(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&argumentCount, args.data());
  if (benchmark::ReportUnrecognizedArguments(argumentCount, args.data())) return 1;

  std::string error;
  if (!StartModule(&error) || !PrepareLineFloor(&error) || (count && !RunCounted(&error))) {
    std::fprintf(stderr, "kor_bench: %s (module %s)\n", error.c_str(), ModulePath().c_str());
    return 1;
  }
  if (count) {
    StopModule();
    std::printf("calls: %d\n", kCountedCalls);
    return 0;
  }
  RegisterAll();
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  StopModule();

  const std::string table = Table(reporter);
  std::printf("\n%s", table.c_str());
  if (!tablePath.empty()) {
    std::ofstream file(tablePath);
    file << table;
    if (!file) {
      std::fprintf(stderr, "kor_bench: cannot write %s\n", tablePath.c_str());
      return 1;
    }
  }
  return 0;
}
