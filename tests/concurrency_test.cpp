// Requests and events on many threads at once: eight threads issue GET and
// SET requests while others deliver power-source events and unregister and
// rebind the GPU participant. Every status must be one the module may give for
// its call, every answer one of its row's primitives, and the module must end
// in a consistent state. Bounded by iteration counts, not by time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kor_test_support.h"

namespace {

using kortest::CodeRecord;
using kortest::Describe;
using kortest::ValueRecord;
using qora::PrimitiveAnswer;
using qora::ServiceCall;
using qora::ServiceKind;
using testing::ElementsAre;

constexpr uint64_t kGpu = 0x2C2C;
constexpr uint64_t kMcp = 0x2626;

constexpr int kRequestThreads = 8;
constexpr int kRequestsPerThread = 1000;
constexpr int kPowerEvents = 1000;
constexpr int kRebinds = 300;

// One request kind: its statuses, besides 3601 for a request from the MCP
// participant while nothing is bound, and the answers a GET may copy (the
// host answers each surrogate primitive with its own id).
struct Op {
  const char* name;
  bool isGet;
  char code[5];
  std::set<int32_t> statuses;
  std::set<uint32_t> answers;
};

const std::vector<Op>& Ops() {
  // clang-format off
  static const std::vector<Op> ops = {
      {"GetNtmp", true, "NTMP", {QORA_OK, QORA_E_NOT_INITIALIZED}, {290}},
      {"GetNplh", true, "NPLH", {QORA_OK, QORA_E_NOT_INITIALIZED, QORA_E_INVALID_REQUEST_TYPE},
       {806, 940}},
      {"GetNgsr", true, "NGSR", {QORA_OK, QORA_E_NOT_INITIALIZED, QORA_E_INVALID_REQUEST_TYPE},
       {1112, 1115}},
      {"GetGec1", true, "GEC1", {QORA_OK, QORA_E_NOT_INITIALIZED}, {938}},
      {"GetGeu0", true, "GEU0", {QORA_OK, QORA_E_NOT_INITIALIZED}, {0}},
      {"GetNrtgFailing", true, "NRTG", {QORA_E_API_ERROR, QORA_E_NOT_INITIALIZED}, {}},
      {"SetNtpp", false, "NTPP", {QORA_OK, QORA_E_NOT_INITIALIZED, QORA_E_INVALID_REQUEST_TYPE},
       {}},
      {"SetNphc", false, "NPHC", {QORA_OK, QORA_E_NOT_INITIALIZED, QORA_E_INVALID_REQUEST_TYPE},
       {}},
      {"SetNgod", false, "NGOD", {QORA_OK, QORA_E_NOT_INITIALIZED}, {}},
      {"SetUnknown", false, "XYZW", {QORA_E_NOT_IMPLEMENTED}, {}},
  };
  // clang-format on
  return ops;
}

constexpr uint16_t kFailingPrimitive = 1130;  // GET_RESERVED_TGP_SUR

class ConcurrencyTest : public kortest::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    StartAction(1);
    host().ClearRecords();
    host().SetPrimitiveHandler([](const ServiceCall& call, QoraData*, QoraData* response) {
      if (call.primitiveId == GET_PARTICIPANT_TYPE) {
        qora::ApplyAnswer(
            PrimitiveAnswer::Value32(call.participantId == kGpu ? QORA_DOMAIN_TYPE_KORAX
                                                                : QORA_DOMAIN_TYPE_DGFXMCP),
            response);
        return int32_t{QORA_OK};
      }
      if (call.primitiveId == kFailingPrimitive) return int32_t{QORA_E_API_ERROR};
      if (response != nullptr && response->buffer != nullptr)
        qora::ApplyAnswer(PrimitiveAnswer::Value32(call.primitiveId), response);
      return int32_t{QORA_OK};
    });
  }

  // Runs one request and returns a description of what was wrong with it,
  // or an empty text.
  std::string Request(const Op& op, uint64_t requester) {
    CodeRecord p1("NTMP");
    std::memcpy(p1.text, op.code, 4);
    uint8_t buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    QoraData record{QORA_DATA_BINARY, buffer, sizeof buffer, 0};
    int32_t value = 3;
    QoraData request{QORA_DATA_UINT32, &value, sizeof value, sizeof value};
    const int32_t status = op.isGet ? host().Get(requester, &p1.record, &record)
                                    : host().Set(requester, &p1.record, &request);

    std::set<int32_t> allowed = op.statuses;
    if (requester != kGpu) allowed.insert(QORA_E_INVALID_PARTICIPANT_ID);
    if (!allowed.count(status)) return std::string(op.name) + " status " + std::to_string(status);
    if (op.isGet && status == QORA_OK) {
      uint32_t answer;
      std::memcpy(&answer, buffer, sizeof answer);
      if (!op.answers.count(answer))
        return std::string(op.name) + " answer " + std::to_string(answer);
    }
    return {};
  }

  int32_t GetNtmp(uint64_t requester, uint32_t* answer) {
    CodeRecord p1("NTMP");
    ValueRecord<uint32_t> response(QORA_DATA_UINT32, 0);
    const int32_t status = host().Get(requester, &p1.record, &response.record);
    *answer = response.value;
    return status;
  }

  int32_t Unregistered(uint64_t participantId) {
    return host().ReceiveEvent(participantId, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, nullptr);
  }

  int32_t PowerSource(int32_t value) {
    ValueRecord<int32_t> data(QORA_DATA_UINT32, value);
    return host().ReceiveEvent(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED,
                               &data.record);
  }
};

TEST_F(ConcurrencyTest, RequestsEventsAndRebindingOverlap) {
  const std::vector<Op>& ops = Ops();
  std::latch start(kRequestThreads + 2);
  std::vector<std::vector<std::string>> problems(kRequestThreads + 2);
  int unbinds = 0;
  std::vector<std::thread> threads;

  for (int t = 0; t < kRequestThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRequestsPerThread; ++i) {
        const uint64_t requester = (i + t) % 7 == 0 ? kMcp : kGpu;
        std::string problem = Request(ops[size_t(i + t) % ops.size()], requester);
        if (!problem.empty()) problems[size_t(t)].push_back(std::move(problem));
      }
    });
  }
  // Power sources, usable and not, and unregistrations of a participant that
  // is never bound.
  threads.emplace_back([&] {
    std::vector<std::string>& mine = problems[kRequestThreads];
    start.arrive_and_wait();
    const int32_t values[] = {0, 1, 5, 1, 0};
    for (int i = 0; i < kPowerEvents; ++i) {
      const int32_t status = PowerSource(values[i % 5]);
      if (status != QORA_OK && status != QORA_E_NOT_INITIALIZED)
        mine.push_back("event 44 status " + std::to_string(status));
      if (i % 10 == 0) {
        const int32_t other = Unregistered(kMcp);
        if (other != QORA_E_INVALID_PARTICIPANT_ID && other != QORA_E_NOT_INITIALIZED)
          mine.push_back("event 84 for the MCP participant status " + std::to_string(other));
      }
    }
  });
  // The GPU participant goes away and comes back. Only this thread unbinds,
  // so its own GET always binds again and finds the participant bound, and
  // every unregistration after the first finds it bound.
  threads.emplace_back([&] {
    std::vector<std::string>& mine = problems[kRequestThreads + 1];
    start.arrive_and_wait();
    for (int i = 0; i < kRebinds; ++i) {
      const int32_t status = Unregistered(kGpu);
      if (status == QORA_OK) {
        ++unbinds;
      } else if (status != QORA_E_NOT_INITIALIZED || i > 0) {
        mine.push_back("event 84 status " + std::to_string(status) + " at " + std::to_string(i));
      }
      uint32_t answer = 0;
      const int32_t rebound = GetNtmp(kGpu, &answer);
      if (rebound != QORA_OK || answer != 290)
        mine.push_back("rebinding status " + std::to_string(rebound) + " at " + std::to_string(i));
    }
  });
  for (std::thread& thread : threads) thread.join();

  for (const std::vector<std::string>& list : problems) EXPECT_THAT(list, testing::IsEmpty());
  EXPECT_GE(unbinds, kRebinds - 1);

  // Every surrogate primitive ran on the GPU participant; only binding asked
  // about the MCP participant.
  size_t registrations = 0;
  for (const ServiceCall& call : host().Conversation()) {
    EXPECT_EQ(call.domain, 0x3044);
    if (call.kind == ServiceKind::kRegisterEvent) {
      EXPECT_EQ(call.participantId, kGpu);
      EXPECT_EQ(call.eventType, 84u);
      registrations += call.enable;
    }
    if (call.kind != ServiceKind::kExecutePrimitive) continue;
    switch (call.primitiveId) {
      case GET_PARTICIPANT_TYPE:
        EXPECT_TRUE(call.participantId == kGpu || call.participantId == kMcp);
        break;
      case SET_NVAPI_ACTION_STATE_DISABLE:
      case SET_NVAPI_ACTION_STATE_ENABLE:
        EXPECT_EQ(call.participantId, kQoraHostParticipant);
        break;
      default:
        EXPECT_EQ(call.participantId, kGpu) << "primitive " << call.primitiveId;
    }
  }
  // Each unbinding was followed by a binding that registered again.
  EXPECT_GE(registrations, size_t(unbinds));

  // A consistent end: unbound after the last unregistration, the MCP
  // participant refused, the GPU participant bound again with the power
  // source that comes next, and switched off at destruction.
  const int32_t last = Unregistered(kGpu);
  EXPECT_TRUE(last == QORA_OK || last == QORA_E_NOT_INITIALIZED) << last;
  uint32_t answer = 0;
  host().ClearRecords();
  EXPECT_EQ(GetNtmp(kMcp, &answer), QORA_E_INVALID_PARTICIPANT_ID);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAre("execute 139 for " + std::to_string(kMcp)));
  EXPECT_EQ(GetNtmp(kGpu, &answer), QORA_OK);
  EXPECT_EQ(answer, 290u);
  EXPECT_EQ(PowerSource(1), QORA_OK);
  host().ClearRecords();
  EXPECT_EQ(Request(ops[1], kGpu), "");
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAre("execute 940 for " + std::to_string(kGpu)));
  EXPECT_TRUE(host().Registrations().count({kGpu, 84}));
  host().ClearRecords();
  EXPECT_EQ(host().Destroy(), QORA_OK);
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAre("execute 809 for 1", "unregister 34 for -2", "unregister 44 for 1"));
}

}  // namespace
