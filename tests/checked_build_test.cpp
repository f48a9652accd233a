// The checked build against a host that breaks its side of the contract.
// Each row makes the simulated host commit one breach through the export, on
// a fresh copy of each build: the checked build reports it exactly as the
// row says, once per occurrence, at a FILE#LINE that holds a host check; the
// module's own build reports nothing; and both give the same statuses, the
// same host calls and, but for the reports, the same trace lines.
//
// Rows whose breach would write past a buffer of the module's own build run
// against the checked build alone, whose guard takes the overrun.
//
// $KOR_MODULE_PATH replaces the build of its kind (the mutation run points it
// at a mutated module or checked build); the other is this build's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

#include "kor_test_support.h"

namespace {

constexpr uint64_t kGpu = 0x44;

// The calling thread as the module numbers it in its reports.
std::string ThreadNumber() {
#ifdef _WIN32
  return std::to_string(GetCurrentThreadId());
#else
  return std::to_string(static_cast<unsigned long long>(uintptr_t(pthread_self())));
#endif
}

// What a row saw of one build.
struct Outcome {
  std::vector<int32_t> statuses;
  std::string detail;  // what the row computed while it ran (e.g. thread numbers)
};

// One breach. `commit` runs it on a host of a freshly loaded build; `reports`
// gives the checked build's lines from the row's outcome.
struct Breach {
  const char* name;
  std::function<void(qora::Host&, Outcome&)> commit;
  std::function<std::vector<ExpectedLine>(const Outcome&)> reports;
  bool toDebugOutput = false;  // the reports come while no trace service is held
  bool checkedOnly = false;    // the module's own build would be overrun
  // Two threads' host calls interleave as they come: compared as a set.
  bool threadsInterleave = false;
};

// What a build did on a row: the outcome, the host calls, the trace lines
// and (POSIX) what it wrote to standard error.
struct BuildRun {
  Outcome outcome;
  std::vector<std::string> conversation;
  std::vector<qora::TraceLine> lines;
  std::string debugOutput;
};

BuildRun Commit(const std::string& path, const Breach& breach) {
  BuildRun run;
  std::string error;
  std::unique_ptr<qora::ModuleLibrary> library =
      qora::ModuleLibrary::Load(path, qora::LoadMode::kFresh, &error);
  EXPECT_NE(library, nullptr) << error;
  if (library == nullptr) return run;
#ifndef _WIN32
  std::fflush(stderr);
  std::FILE* captured = std::tmpfile();
  const int savedError = dup(STDERR_FILENO);
  dup2(fileno(captured), STDERR_FILENO);
#endif
  long rowOutput = 0;
  {
    qora::Host host(library->entry());
    breach.commit(host, run.outcome);
    run.conversation = Describe(host.Conversation());
    run.lines = host.Trace();
#ifndef _WIN32
    std::fflush(stderr);
    rowOutput = long(lseek(fileno(captured), 0, SEEK_CUR));
#endif
    // The host ends what the row left of the action before it unloads the
    // module (and what the checked build says of that is not the row's).
    if (host.negotiated()) host.Destroy();
  }
#ifndef _WIN32
  std::fflush(stderr);
  dup2(savedError, STDERR_FILENO);
  close(savedError);
  std::rewind(captured);
  char chunk[512];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, captured)) > 0) run.debugOutput.append(chunk, got);
  std::fclose(captured);
  run.debugOutput.resize(size_t(rowOutput));
#else
  (void)rowOutput;
#endif
  return run;
}

bool IsHostFinding(const std::string& message) {
  return message.rfind("Error: host:", 0) == 0 || message.rfind("Warning: host:", 0) == 0;
}

// A report's line is one on which a KOR_HOST_CHECK call begins, under the
// function the call names.
bool LineHoldsACheck(const qora::TraceLineParts& parts) {
  const kortest::TraceCall* call =
      kortest::CallOfLine(parts, kortest::LevelOfMessage(parts.message));
  return call != nullptr && call->level == 0;
}

// The non-report lines, without their milliseconds.
std::vector<std::string> ModuleLines(const std::vector<qora::TraceLine>& lines) {
  std::vector<std::string> kept;
  for (const qora::TraceLine& line : lines) {
    const auto parts = qora::ParseTraceLine(line.text);
    if (!parts) {
      kept.push_back("unparsed: " + line.text);
    } else if (!IsHostFinding(parts->message)) {
      kept.push_back(std::to_string(line.level) + " " + parts->function + "@" + parts->source +
                     "#" + std::to_string(parts->line) + " " + parts->message);
    }
  }
  return kept;
}

// --- The host's breaches --------------------------------------------------

int32_t Get(qora::Host& host, uint64_t participant = kGpu) {
  CodeRecord p1("NTMP");
  ValueRecord<uint32_t> response(QORA_DATA_UINT32);
  return host.Get(participant, &p1.record, &response.record);
}

int32_t Set(qora::Host& host) {
  CodeRecord p1("NTPP");
  ValueRecord<uint32_t> request(QORA_DATA_UINT32, 9);
  return host.Set(kGpu, &p1.record, &request.record);
}

int32_t Event(qora::Host& host, uint64_t participant, uint32_t eventType, int32_t value,
              uint32_t type = QORA_DATA_UINT32, uint32_t dataLength = 4) {
  int32_t buffer = value;
  QoraData data{type, &buffer, sizeof buffer, dataLength};
  return host.ReceiveEvent(participant, eventType, &data);
}

// Started at trace level 4, bound to kGpu, then records cleared.
void StartBound(qora::Host& host, Outcome& out) {
  host.Script(GET_PARTICIPANT_TYPE, PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
  out.statuses.push_back(host.Start(4));
  out.statuses.push_back(Get(host));
  host.ClearRecords();
}

// A primitive handler that writes `bytes` bytes of 0x5A into the response
// from its start, and reports data length `dataLength` (0: the buffer's).
void WriteInto(qora::Host& host, uint16_t primitiveId, uint32_t bytes, uint32_t dataLength = 0) {
  host.SetPrimitiveHandler([&host, primitiveId, bytes, dataLength](
                               const ServiceCall& call, QoraData*, QoraData* response) {
    if (call.primitiveId != primitiveId) return host.ScriptedPrimitive(call.primitiveId, response);
    std::memset(response->buffer, 0x5A, bytes);
    response->dataLength = dataLength != 0 ? dataLength : response->bufferLength;
    if (primitiveId == GET_PARTICIPANT_TYPE) {
      const uint32_t korax = QORA_DOMAIN_TYPE_KORAX;
      std::memcpy(response->buffer, &korax, sizeof korax);
    }
    return int32_t{QORA_OK};
  });
}

// Expected of the checked build, whichever build the suite runs against.
ExpectedLine Report(const char* function, const char* unit, const std::string& message) {
  return {kortest::LevelOfMessage(message), function, unit, message};
}

std::vector<ExpectedLine> One(const char* function, const char* unit, const std::string& message) {
  return {Report(function, unit, message)};
}

const std::string kLock = " holds the start-up lock";

const Breach kBreaches[] = {
    {"GetBeforeCreate",
     [](qora::Host& h, Outcome& out) {
       out.statuses.push_back(h.Negotiate(4));
       out.statuses.push_back(Get(h));
     },
     [](const Outcome&) {
       return One("ActionGet", kIface, "Error: host: ActionGet called before ActionCreate");
     },
     true},
    {"EventBeforeCreate",
     [](qora::Host& h, Outcome& out) {
       out.statuses.push_back(h.Negotiate(4));
       out.statuses.push_back(Event(h, kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED, 1));
     },
     [](const Outcome&) {
       return One("ActionReceiveEvent", kAction,
                  "Error: host: ActionReceiveEvent called before ActionCreate");
     },
     true},
    {"SetAfterDestroy",
     [](qora::Host& h, Outcome& out) {
       StartBound(h, out);
       out.statuses.push_back(h.Destroy());
       out.statuses.push_back(Set(h));
     },
     [](const Outcome&) {
       return One("ActionSet", kAction, "Error: host: ActionSet called after ActionDestroy");
     },
     true},
    {"DestroyBeforeCreate",
     [](qora::Host& h, Outcome& out) {
       out.statuses.push_back(h.Negotiate(4));
       out.statuses.push_back(h.Destroy());
     },
     [](const Outcome&) {
       return One("ActionDestroy", kIface, "Error: host: ActionDestroy called before ActionCreate");
     },
     true},
    {"SecondDestroy",
     [](qora::Host& h, Outcome& out) {
       StartBound(h, out);
       out.statuses.push_back(h.Destroy());
       out.statuses.push_back(h.Destroy());
     },
     [](const Outcome&) {
       return One("ActionDestroy", kIface,
                  "Error: host: ActionDestroy called again after ActionDestroy");
     },
     true},
    {"DestroyRefusedFromInsideBindingIsNoBreach",
     [](qora::Host& h, Outcome& out) {
       // Refused by the module (the thread holds the lock): the action
       // lives on, and the request after it is no call after ActionDestroy.
       out.statuses.push_back(h.Start(4));
       h.SetPrimitiveHandler([&](const ServiceCall& call, QoraData*, QoraData* response) {
         if (call.primitiveId == GET_PARTICIPANT_TYPE && out.statuses.size() == 1)
           out.statuses.push_back(h.Destroy());
         return h.ScriptedPrimitive(call.primitiveId, response);
       });
       h.Script(GET_PARTICIPANT_TYPE, PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
       out.statuses.push_back(Get(h));
       out.statuses.push_back(Get(h));
       h.SetPrimitiveHandler(nullptr);
     },
     [](const Outcome&) { return std::vector<ExpectedLine>{}; }},
    {"SecondCreate",
     [](qora::Host& h, Outcome& out) {
       StartBound(h, out);
       out.statuses.push_back(h.Create());
     },
     [](const Outcome&) {
       return One("ActionCreate", kIface,
                  "Error: host: ActionCreate called again while the action exists");
     }},
    {"GetWhileDestroyRuns",
     [](qora::Host& h, Outcome& out) {
       StartBound(h, out);
       h.SetPrimitiveHandler([&](const ServiceCall& call, QoraData*, QoraData* response) {
         if (call.primitiveId == SET_NVAPI_ACTION_STATE_DISABLE && out.detail.empty()) {
           out.detail = ThreadNumber();
           std::thread other([&] {
             out.detail += " " + ThreadNumber();
             out.statuses.push_back(Get(h));
           });
           other.join();
         }
         return h.ScriptedPrimitive(call.primitiveId, response);
       });
       out.statuses.push_back(h.Destroy());
       h.SetPrimitiveHandler(nullptr);
     },
     [](const Outcome& out) {
       const std::string destroyer = out.detail.substr(0, out.detail.find(' '));
       const std::string requester = out.detail.substr(out.detail.find(' ') + 1);
       return One("ActionGet", kIface,
                  "Error: host: ActionGet on thread " + requester +
                      " while ActionDestroy runs on thread " + destroyer);
     }},
    {"GetBeforeStartupHoldsTheLock",
     [](qora::Host& h, Outcome& out) {
       // A start-up refused for its missing send-event service traces before
       // it takes the lock; the host's trace service lets a request in.
       out.statuses.push_back(h.Negotiate(1, {.sendEvent = false}));
       h.SetTraceSink([&](const qora::TraceLine&) {
         if (!out.detail.empty()) return;
         out.detail = ThreadNumber();
         std::thread other([&] {
           out.detail += " " + ThreadNumber();
           out.statuses.push_back(Get(h));
         });
         other.join();
       });
       out.statuses.push_back(h.Create());
       h.SetTraceSink(nullptr);
     },
     [](const Outcome& out) {
       const std::string creator = out.detail.substr(0, out.detail.find(' '));
       const std::string requester = out.detail.substr(out.detail.find(' ') + 1);
       return One("ActionGet", kIface,
                  "Error: host: ActionGet on thread " + requester + " before ActionCreate on thread " +
                      creator + kLock);
     }},
    {"OverrunOf8On290",
     [](qora::Host& h, Outcome& out) {
       StartBound(h, out);
       WriteInto(h, GET_TEMPERATURE_SUR, 4 + 8);
       out.statuses.push_back(Get(h));
       h.SetPrimitiveHandler(nullptr);
     },
     [](const Outcome&) {
       return One("KorAx_GetTemperature", kAction,
                  "Error: host: GET_TEMPERATURE_SUR(290) wrote 8 bytes past the response buffer of "
                  "4 bytes");
     }},
    {"OverrunOf64On290",
     [](qora::Host& h, Outcome& out) {
       StartBound(h, out);
       WriteInto(h, GET_TEMPERATURE_SUR, 4 + 64);
       out.statuses.push_back(Get(h));
       h.SetPrimitiveHandler(nullptr);
     },
     [](const Outcome&) {
       return One("KorAx_GetTemperature", kAction,
                  "Error: host: GET_TEMPERATURE_SUR(290) wrote at least 64 bytes past the response "
                  "buffer of 4 bytes");
     },
     false, true},
    {"OverrunOf1On139",
     [](qora::Host& h, Outcome& out) {
       out.statuses.push_back(h.Start(4));
       h.ClearRecords();
       WriteInto(h, GET_PARTICIPANT_TYPE, 4 + 1);
       out.statuses.push_back(Get(h));
       h.SetPrimitiveHandler(nullptr);
     },
     [](const Outcome&) {
       return One("Korax_LoadParticipant", kAction,
                  "Error: host: GET_PARTICIPANT_TYPE(139) wrote 1 byte past the response buffer "
                  "of 4 bytes");
     },
     false, true},
    {"OverrunOf20On910",
     [](qora::Host& h, Outcome& out) {
       WriteInto(h, GET_AUTO_ENUM_LIST, 128 + 20, 1);
       out.statuses.push_back(h.Start(4));
       h.SetPrimitiveHandler(nullptr);
     },
     [](const Outcome&) {
       const ExpectedLine overrun =
           Report("IsAutoEnumerationEnabled", kAction,
                  "Error: host: GET_AUTO_ENUM_LIST(910) wrote 20 bytes past the response buffer of "
                  "128 bytes");
       const ExpectedLine names =
           Report("IsAutoEnumerationEnabled", kAction,
                  "Error: host: GET_AUTO_ENUM_LIST(910) wrote names past its data length 1");
       return std::vector<ExpectedLine>{overrun, names, overrun, names};
     },
     false, true},
    {"DataLengthAboveTheBuffer",
     [](qora::Host& h, Outcome& out) {
       StartBound(h, out);
       PrimitiveAnswer answer = PrimitiveAnswer::Value32(310);
       answer.dataLength = 12;
       h.Queue(GET_TEMPERATURE_SUR, answer);
       out.statuses.push_back(Get(h));
     },
     [](const Outcome&) {
       return One("KorAx_GetTemperature", kAction,
                  "Error: host: GET_TEMPERATURE_SUR(290) set data length 12 above the buffer "
                  "length 4");
     }},
    {"ListNamesPastTheDataLength",
     [](qora::Host& h, Outcome& out) {
       // Only the last byte lies past the data length.
       PrimitiveAnswer answer = PrimitiveAnswer::Text("KORAX|DGFXMCP");
       answer.dataLength = 12;
       h.Queue(GET_AUTO_ENUM_LIST, answer);
       out.statuses.push_back(h.Start(4));
     },
     [](const Outcome&) {
       return One("IsAutoEnumerationEnabled", kAction,
                  "Error: host: GET_AUTO_ENUM_LIST(910) wrote names past its data length 12");
     }},
    {"NeededSizeNotAboveTheBuffer",
     [](qora::Host& h, Outcome& out) {
       h.Queue(GET_AUTO_ENUM_LIST,
               PrimitiveAnswer::StatusWithLength(QORA_E_NEED_LARGER_BUFFER, 128));
       out.statuses.push_back(h.Start(4));
     },
     [](const Outcome&) {
       return One("IsAutoEnumerationEnabled", kAction,
                  "Error: host: GET_AUTO_ENUM_LIST(910) answered QORA_E_NEED_LARGER_BUFFER(1300) "
                  "with needed size 128, not above the buffer length 128");
     }},
    {"SecondNeedLargerBuffer",
     [](qora::Host& h, Outcome& out) {
       for (int i = 0; i < 2; ++i)
         h.Queue(GET_AUTO_ENUM_LIST,
                 PrimitiveAnswer::StatusWithLength(QORA_E_NEED_LARGER_BUFFER, 300));
       out.statuses.push_back(h.Start(4));
     },
     [](const Outcome&) {
       return One("IsAutoEnumerationEnabled", kAction,
                  "Error: host: GET_AUTO_ENUM_LIST(910) answered QORA_E_NEED_LARGER_BUFFER(1300) "
                  "again after the buffer grew to the 300 bytes it asked for");
     }},
    {"VerbosityOfAnotherType",
     [](qora::Host& h, Outcome& out) {
       StartBound(h, out);
       out.statuses.push_back(Event(h, kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED,
                                    4, QORA_DATA_ENUM, 4));
     },
     [](const Outcome&) {
       return One("ActionReceiveEvent", kAction,
                  "Error: host: event QORA_EVENT_LOG_VERBOSITY_CHANGED(34) data is not a 32-bit "
                  "value: type QORA_DATA_ENUM(19), data length 4");
     }},
    {"VerbosityOfTwoBytes",
     [](qora::Host& h, Outcome& out) {
       StartBound(h, out);
       out.statuses.push_back(Event(h, kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED,
                                    4, QORA_DATA_UINT32, 2));
     },
     [](const Outcome&) {
       return One("ActionReceiveEvent", kAction,
                  "Error: host: event QORA_EVENT_LOG_VERBOSITY_CHANGED(34) data is not a 32-bit "
                  "value: type QORA_DATA_UINT32(3), data length 2");
     }},
    {"VerbosityAsSigned32BitValueIsNoBreach",
     [](qora::Host& h, Outcome& out) {
       StartBound(h, out);
       out.statuses.push_back(Event(h, kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED,
                                    4, QORA_DATA_INT32, 4));
     },
     [](const Outcome&) { return std::vector<ExpectedLine>{}; }},
    {"PowerSourceNeitherAcNorDc",
     [](qora::Host& h, Outcome& out) {
       StartBound(h, out);
       out.statuses.push_back(Event(h, kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED, 7));
     },
     [](const Outcome&) {
       return One("HandlePowerSourceChanged", kAction,
                  "Error: host: event QORA_EVENT_OS_POWER_SOURCE_CHANGED(44) value 7 is neither 0 "
                  "(AC) nor 1 (DC)");
     }},
    {"PowerSourceBelowAc",
     [](qora::Host& h, Outcome& out) {
       StartBound(h, out);
       out.statuses.push_back(Event(h, kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED, -1));
     },
     [](const Outcome&) {
       return One("HandlePowerSourceChanged", kAction,
                  "Error: host: event QORA_EVENT_OS_POWER_SOURCE_CHANGED(44) value -1 is neither 0 "
                  "(AC) nor 1 (DC)");
     }},
    {"UnregistrationForAnotherParticipant",
     [](qora::Host& h, Outcome& out) {
       StartBound(h, out);
       out.statuses.push_back(Event(h, 7, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, 0));
     },
     [](const Outcome&) {
       return One("ActionReceiveEvent", kAction,
                  "Warning: host: event QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE(84) for "
                  "participant 7, which the module never registered it for");
     }},
    {"EventTypeNeverRegistered",
     [](qora::Host& h, Outcome& out) {
       StartBound(h, out);
       out.statuses.push_back(Event(h, 1, 1234, 0));
     },
     [](const Outcome&) {
       return One("ActionReceiveEvent", kAction,
                  "Warning: host: event NA(1234) for participant 1, a type the module never "
                  "registered");
     }},
    {"RequestWaitsForStartupInsideAHostService",
     [](qora::Host& h, Outcome& out) {
       // The host's 809 service waits (here: long enough for the hint, then
       // gives up) for a thread whose request waits for start-up's lock.
       h.Script(GET_PARTICIPANT_TYPE, PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
       out.statuses.push_back(h.Negotiate(2));
       std::future<int32_t> request;
       h.SetPrimitiveHandler([&](const ServiceCall& call, QoraData*, QoraData* response) {
         if (call.primitiveId == SET_NVAPI_ACTION_STATE_DISABLE && !request.valid()) {
           std::promise<std::string> number;
           std::future<std::string> known = number.get_future();
           request = std::async(std::launch::async, [&h, &number] {
             number.set_value(ThreadNumber());
             return Get(h);
           });
           out.detail = known.get();
           request.wait_for(std::chrono::milliseconds(2500));
         }
         return h.ScriptedPrimitive(call.primitiveId, response);
       });
       out.statuses.push_back(h.Create());
       out.statuses.push_back(request.get());
       h.SetPrimitiveHandler(nullptr);
     },
     [](const Outcome& out) {
       return One("InitializeNvapi", kAction,
                  "Warning: host: ActionGet on thread " + out.detail +
                      " has waited over 1 s for the start-up lock while ActionCreate is inside the "
                      "execute-primitive service (SET_NVAPI_ACTION_STATE_DISABLE(809)); a host that "
                      "waits on this thread there will deadlock");
     },
     false, false, true},
};

void PrintTo(const Breach& breach, std::ostream* out) { *out << breach.name; }

class CheckedBuildTest : public testing::TestWithParam<Breach> {};

std::string CheckedPath() {
  return kortest::CheckedBuild() ? kortest::ModulePath() : KOR_CHECKED_MODULE_BUILD_PATH;
}
std::string ModuleBuildPath() {
  return kortest::CheckedBuild() ? KOR_MODULE_BUILD_PATH : kortest::ModulePath();
}

TEST_P(CheckedBuildTest, ReportsTheBreachOnceAndGoesOnAsTheModule) {
  const Breach& breach = GetParam();
  const BuildRun checked = Commit(CheckedPath(), breach);
  const std::vector<ExpectedLine> reports = breach.reports(checked.outcome);

  // The checked build: the reports, in order, each once.
  std::vector<qora::TraceLine> found;
  for (const qora::TraceLine& line : checked.lines) {
    const auto parts = qora::ParseTraceLine(line.text);
    if (parts && IsHostFinding(parts->message)) found.push_back(line);
  }
  std::vector<std::string> debugLines;
  for (size_t start = 0; start < checked.debugOutput.size();) {
    const size_t end = checked.debugOutput.find('\n', start);
    debugLines.push_back(checked.debugOutput.substr(start, end - start + 1));
    start = end == std::string::npos ? checked.debugOutput.size() : end + 1;
  }
  if (breach.toDebugOutput) {
    EXPECT_TRUE(found.empty()) << found.front().text;
#ifndef _WIN32
    ASSERT_EQ(debugLines.size(), reports.size()) << checked.debugOutput;
    for (size_t i = 0; i < reports.size(); ++i) {
      const auto parts = qora::ParseTraceLine(debugLines[i]);
      ASSERT_TRUE(parts.has_value()) << debugLines[i];
      EXPECT_EQ(parts->module, "KOR_NVAPI");
      EXPECT_EQ(parts->function, reports[i].function);
      EXPECT_EQ(parts->source, reports[i].source);
      EXPECT_EQ(parts->message, reports[i].message + "\n");
      EXPECT_TRUE(LineHoldsACheck(*parts)) << debugLines[i];
    }
#endif
  } else {
    EXPECT_EQ(checked.debugOutput, "");
    kortest::ExpectTrace(found, reports);
    for (const qora::TraceLine& line : found) {
      const auto parts = qora::ParseTraceLine(line.text);
      EXPECT_TRUE(LineHoldsACheck(*parts)) << line.text;
    }
  }
  if (breach.checkedOnly) return;

  // The module's own build: no report, and otherwise the same behaviour.
  const BuildRun module = Commit(ModuleBuildPath(), breach);
  EXPECT_EQ(module.debugOutput, "");
  for (const qora::TraceLine& line : module.lines)
    EXPECT_EQ(line.text.find("host:"), std::string::npos) << line.text;
  EXPECT_EQ(module.outcome.statuses, checked.outcome.statuses);
  std::vector<std::string> moduleCalls = module.conversation;
  std::vector<std::string> checkedCalls = checked.conversation;
  if (breach.threadsInterleave) {
    std::sort(moduleCalls.begin(), moduleCalls.end());
    std::sort(checkedCalls.begin(), checkedCalls.end());
  }
  EXPECT_EQ(moduleCalls, checkedCalls);
  EXPECT_EQ(ModuleLines(module.lines), ModuleLines(checked.lines));
}

INSTANTIATE_TEST_SUITE_P(Breaches, CheckedBuildTest, testing::ValuesIn(kBreaches),
                         [](const testing::TestParamInfo<Breach>& p) { return p.param.name; });

}  // namespace
