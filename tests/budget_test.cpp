// Cost budgets of the request and event paths, counted rather than timed:
// heap allocations and formatter calls made by the module (qora/alloc_hook.h)
// for one bound GET, SET or event. bench/ measures the time that these
// budgets keep low.
#include <gtest/gtest.h>

#include <cstdint>

#include "kor_test_support.h"

namespace {

constexpr uint64_t kGpu = 0x44;
constexpr uint64_t kOtherParticipant = 0x55;

// One operation on a bound module whose cached power source is AC.
struct Operation {
  const char* name;
  int32_t (*run)(qora::Host& host);
  int32_t status;
  // The checked build reports it as a host finding (a Warning line, or the
  // debug output without a trace service), which costs what a line costs.
  bool hostFinding = false;
};

int32_t Get(qora::Host& host, const char (&code)[5], uint32_t type, uint32_t size) {
  CodeRecord p1(code);
  uint8_t buffer[16] = {};
  QoraData response{type, buffer, size, 0};
  return host.Get(kGpu, &p1.record, &response);
}

// With a response of the size and type the code answers in (an unknown code
// gets a UINT32 of 4 bytes).
int32_t Get(qora::Host& host, const char (&code)[5]) {
  const qora::GetCodeRow* row = qora::FindGetCode(QoraCode(code));
  return row != nullptr ? Get(host, code, row->responseType, row->answerSize)
                        : Get(host, code, QORA_DATA_UINT32, 4);
}

int32_t Set(qora::Host& host, const char (&code)[5]) {
  CodeRecord p1(code);
  ValueRecord<uint32_t> request(QORA_DATA_UINT32, 45000);
  return host.Set(kGpu, &p1.record, &request.record);
}

int32_t Event(qora::Host& host, uint64_t participantId, uint32_t eventType, int32_t value) {
  ValueRecord<int32_t> data(QORA_DATA_UINT32, value);
  return host.ReceiveEvent(participantId, eventType, &data.record);
}

const Operation kOperations[] = {
    {"GET NTMP", [](qora::Host& h) { return Get(h, "NTMP"); }, QORA_OK},
    {"GET GEC1", [](qora::Host& h) { return Get(h, "GEC1"); }, QORA_OK},
    {"GET NPLH by power source", [](qora::Host& h) { return Get(h, "NPLH"); }, QORA_OK},
    {"GET NGOD by code", [](qora::Host& h) { return Get(h, "NGOD"); }, QORA_OK},
    {"GET GEU0 without primitive", [](qora::Host& h) { return Get(h, "GEU0"); }, QORA_OK},
    {"GET unknown code", [](qora::Host& h) { return Get(h, "ZZZZ"); }, QORA_E_NOT_IMPLEMENTED},
    {"SET NPLH", [](qora::Host& h) { return Set(h, "NPLH"); }, QORA_OK},
    {"SET NCOD by code", [](qora::Host& h) { return Set(h, "NCOD"); }, QORA_OK},
    {"SET NPHC clear", [](qora::Host& h) { return Set(h, "NPHC"); }, QORA_OK},
    {"SET unknown code", [](qora::Host& h) { return Set(h, "ZZZZ"); }, QORA_E_NOT_IMPLEMENTED},
    {"event 44 AC",
     [](qora::Host& h) { return Event(h, kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED, 0); },
     QORA_OK},
    {"event 84 for another participant",
     [](qora::Host& h) {
       return Event(h, kOtherParticipant, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, 0);
     },
     QORA_E_INVALID_PARTICIPANT_ID, true},
    {"event 18 not supported",
     [](qora::Host& h) { return Event(h, kQoraHostParticipant, QORA_EVENT_PARTICIPANT_CREATE, 0); },
     QORA_E_NOT_SUPPORTED, true},
};

class BudgetTest : public kortest::ModuleTest {
 protected:
  // A fresh module at `level`, bound to the GPU participant, power source AC;
  // counters and records cleared.
  void Prepare(int32_t level, qora::ServiceSet services = {}) {
    Reload();
    StartAction(level, services);
    ASSERT_EQ(GetTemperature(kGpu), QORA_OK);
    ASSERT_EQ(Event(host(), kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED, 0), QORA_OK);
    host().ClearRecords();
    qora::alloc::Reset();
  }

  size_t Lines() { return host().Calls(qora::ServiceKind::kTraceWrite).size(); }
};

// Below the levels at which a successful request or a followed event says
// anything, the bound paths take no memory and format nothing: the only cost
// of a suppressed message is its level test.
TEST_F(BudgetTest, UntracedRequestsAndEventsAllocateAndFormatNothing) {
  KOR_REQUIRE_ALLOC_HOOK();
  for (const int32_t level : {0, 1, 2}) {
    for (const Operation& operation : kOperations) {
      if (operation.hostFinding && level >= 2 && kortest::CheckedBuild()) continue;
      SCOPED_TRACE(testing::Message() << operation.name << " at trace level " << level);
      Prepare(level);
      // Twice: the first call of a path may not differ from the next.
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(operation.run(host()), operation.status);
        EXPECT_EQ(qora::alloc::Allocations(), 0u);
        EXPECT_EQ(qora::alloc::Formats(), 0u);
      }
      EXPECT_EQ(Lines(), 0u);
    }
  }
}

// Without a trace service even level 4 costs nothing: the lines are dropped
// before they are measured.
TEST_F(BudgetTest, WithoutTraceServiceLevel4AllocatesAndFormatsNothing) {
  KOR_REQUIRE_ALLOC_HOOK();
  for (const Operation& operation : kOperations) {
    if (operation.hostFinding && kortest::CheckedBuild()) continue;
    SCOPED_TRACE(operation.name);
    Prepare(4, {.traceWrite = false});
    EXPECT_EQ(operation.run(host()), operation.status);
    EXPECT_EQ(qora::alloc::Allocations(), 0u);
    EXPECT_EQ(qora::alloc::Formats(), 0u);
  }
}

// Every line that reaches the host took exactly one heap buffer, given back
// before the operation returned; nothing else on these paths allocates.
TEST_F(BudgetTest, EachTracedLineMakesExactlyOneAllocation) {
  KOR_REQUIRE_ALLOC_HOOK();
  size_t linesSeen = 0;
  for (const int32_t level : {3, 4}) {
    for (const Operation& operation : kOperations) {
      SCOPED_TRACE(testing::Message() << operation.name << " at trace level " << level);
      Prepare(level);
      EXPECT_EQ(operation.run(host()), operation.status);
      const size_t lines = Lines();
      linesSeen += lines;
      EXPECT_EQ(qora::alloc::Allocations(), lines);
      EXPECT_EQ(qora::alloc::Frees(), lines);
      EXPECT_EQ(qora::alloc::Live(), 0);
      if (lines > 0) {
        EXPECT_GT(qora::alloc::Formats(), 0u);
      }
    }
  }
  EXPECT_GT(linesSeen, 0u) << "no operation traced anything at levels 3 and 4";
}

// The one line of a failed size check at the default level: one allocation.
TEST_F(BudgetTest, OneErrorLineAtLevel1IsOneAllocation) {
  KOR_REQUIRE_ALLOC_HOOK();
  Prepare(1);
  EXPECT_EQ(Get(host(), "NTMP", QORA_DATA_UINT32, 2), QORA_E_REQ_SIZE_TYPE_MISTMATCH);
  ASSERT_EQ(Lines(), 1u);
  EXPECT_EQ(qora::alloc::Allocations(), 1u);
  EXPECT_EQ(qora::alloc::Frees(), 1u);
}

}  // namespace
