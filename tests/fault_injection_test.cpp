// Allocation faults through a whole session: create with both participant
// announcements (the host's list is longer than the module's first buffer, so
// each test asks twice), GET and SET requests and events at trace level 4,
// unbinding and binding again, destroy. The allocation counter
// (qora/alloc_hook.h) fails the module's N-th allocation for N = 1, 2, ...
// until a session runs without a fault firing, and in a second walk fails
// every allocation from a point on. Each time the outcome must be the one
// the module gives for the allocation that failed, with nothing left behind
// but the context record, which the module keeps for the next action:
//   ActionSelf        ActionCreate returns QORA_E_NO_MEMORY and no primitive is
//                     executed in the whole session;
//   a trace line      that line is lost and nothing else changes;
//   a list buffer     the participant is announced without asking the host;
//   an enlarged one   the same, after the Error line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kor_test_support.h"

namespace {

constexpr uint64_t kGpu = 0x44;
constexpr uint32_t kNoEvent = 0;

// Names KORAX, so that only the MCP participant is announced when nothing
// fails; longer than the module's first 128-byte buffer.
const std::string kList =
    "QORA_DOMAIN_TYPE_FAN|QORA_DOMAIN_TYPE_BATTERY|QORA_DOMAIN_TYPE_DISPLAY|"
    "QORA_DOMAIN_TYPE_WIRELESS|QORA_DOMAIN_TYPE_ETHERNET|QORA_DOMAIN_TYPE_KORAX";

// One host call of the session after ActionCreate.
struct Step {
  const char* what;
  char code[5];      // GET or SET code; empty for events and destroy
  bool isGet;
  uint32_t event;    // kNoEvent for requests and destroy
  uint64_t participant;
  int32_t value;     // SET request value or event value
};

const Step kSteps[] = {
    {"GET NTMP binds", "NTMP", true, kNoEvent, kGpu, 0},
    {"event 44 DC", "", false, QORA_EVENT_OS_POWER_SOURCE_CHANGED, 1, 1},
    {"GET NTPP by power source", "NTPP", true, kNoEvent, kGpu, 0},
    {"GET GEC1", "GEC1", true, kNoEvent, kGpu, 0},
    {"SET NTPP", "NTPP", false, kNoEvent, kGpu, 50},
    {"SET NPHC clears", "NPHC", false, kNoEvent, kGpu, 0},
    {"event 34 level 4", "", false, QORA_EVENT_LOG_VERBOSITY_CHANGED, kQoraVerbosityParticipant, 4},
    {"GET NGUT, host fails", "NGUT", true, kNoEvent, kGpu, 0},
    {"event 84 unbinds", "", false, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, kGpu, 0},
    {"GET NTMP binds again", "NTMP", true, kNoEvent, kGpu, 0},
    {"SET NGOD", "NGOD", false, kNoEvent, kGpu, 1},
    {"event 18 refused", "", false, QORA_EVENT_PARTICIPANT_CREATE, 1, 0},
    {"destroy", "", false, kNoEvent, 0, 0},
};

// What one session did, comparable between runs.
struct Session {
  std::vector<int32_t> statuses;          // ActionCreate, then one per step
  std::vector<std::string> conversation;  // every service call but trace writes
  std::vector<std::string> trace;         // messages, in order
  std::vector<uint64_t> lineAllocation;   // allocation number of each trace line
  uint64_t allocations = 0;
  uint64_t failed = 0;
  int64_t live = 0;
};

int32_t DomainTypeOf(const ServiceCall& call) {
  int32_t domainType = 0;
  const size_t offset = offsetof(ParticipantCreateRecord, domainType);
  if (call.data.bytes.size() >= offset + sizeof domainType)
    std::memcpy(&domainType, call.data.bytes.data() + offset, sizeof domainType);
  return domainType;
}

std::string Describe(const ServiceCall& call) {
  std::string text = kortest::Describe(call);
  if (call.kind == ServiceKind::kSendEvent)
    text += " domain type " + std::to_string(DomainTypeOf(call));
  if (call.kind == ServiceKind::kExecutePrimitive && call.primitiveId == GET_AUTO_ENUM_LIST)
    text += " with " + std::to_string(call.response.bufferLength) + " bytes";
  return text + " -> " + std::to_string(call.status);
}

bool IsListCall(const std::string& entry) { return entry.rfind("execute 910 ", 0) == 0; }

class FaultInjectionTest : public kortest::ModuleTest {
 protected:
  // Runs the session on a freshly loaded module. `arm` runs after the
  // counters are reset, before ActionCreate.
  Session Run(void (*arm)(uint64_t), uint64_t n) {
    Reload();
    Session session;
    Answer();
    host().SetTraceSink([&session](const qora::TraceLine& line) {
      session.lineAllocation.push_back(qora::alloc::Allocations());
      const std::optional<qora::TraceLineParts> parts = qora::ParseTraceLine(line.text);
      session.trace.push_back(parts ? parts->message : "unparsed: " + line.text);
    });

    qora::alloc::Reset();
    if (arm != nullptr) arm(n);
    session.statuses.push_back(host().Start(4));
    for (const Step& step : kSteps) session.statuses.push_back(Perform(step));
    qora::alloc::FailFrom(0);
    session.allocations = qora::alloc::Allocations();
    session.failed = qora::alloc::FailedAllocations();
    session.live = qora::alloc::Live();

    const std::vector<ServiceCall> all = host().Calls();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].kind == ServiceKind::kTraceWrite) continue;
      session.conversation.push_back(Describe(all[i]));
    }
    host().SetHook(nullptr);
    host().SetTraceSink(nullptr);
    return session;
  }

  // The host: KORAX type for the GPU, the list (too long for 128 bytes),
  // a failure for GET_PARTICIPANT_UTILIZATION_SUR, and each GET surrogate
  // answering its own id.
  void Answer() {
    host().SetPrimitiveHandler([](const ServiceCall& call, QoraData*, QoraData* response) {
      switch (call.primitiveId) {
        case GET_PARTICIPANT_TYPE:
          qora::ApplyAnswer(PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX), response);
          return int32_t{QORA_OK};
        case GET_AUTO_ENUM_LIST:
          if (response->bufferLength < kList.size() + 1) {
            response->dataLength = uint32_t(kList.size() + 1);
            return int32_t{QORA_E_NEED_LARGER_BUFFER};
          }
          qora::ApplyAnswer(PrimitiveAnswer::Text(kList), response);
          return int32_t{QORA_OK};
        case GET_PARTICIPANT_UTILIZATION_SUR:
          return int32_t{QORA_E_NOT_SUPPORTED};
        default:
          if (response != nullptr && response->buffer != nullptr)
            qora::ApplyAnswer(PrimitiveAnswer::Value32(call.primitiveId), response);
          return int32_t{QORA_OK};
      }
    });
  }

  int32_t Perform(const Step& step) {
    if (step.event != kNoEvent) {
      ValueRecord<int32_t> data(QORA_DATA_UINT32, step.value);
      return host().ReceiveEvent(step.participant, step.event, &data.record);
    }
    if (step.code[0] == '\0') return host().Destroy();
    CodeRecord p1("NTMP");
    std::memcpy(p1.text, step.code, sizeof p1.text);
    if (step.isGet) {
      uint8_t buffer[16] = {};
      QoraData response{QORA_DATA_BINARY, buffer, sizeof buffer, 0};
      return host().Get(step.participant, &p1.record, &response);
    }
    ValueRecord<int32_t> request(QORA_DATA_UINT32, step.value);
    return host().Set(step.participant, &p1.record, &request.record);
  }

  // A session without faults, after one that warmed up the formatter
  // lookups the allocation counter makes on first use.
  Session Reference() {
    Run(nullptr, 0);
    Session reference = Run(nullptr, 0);
    EXPECT_EQ(reference.failed, 0u);
    EXPECT_EQ(reference.live, 0);
    return reference;
  }
};

void FailNth(uint64_t n) { qora::alloc::FailNth(n); }

// The allocations of the reference session that are not trace lines, in
// order: ActionSelf, then for each participant its list buffer and the
// enlarged one.
enum Block : size_t { kSelf, kKoraxList, kKoraxEnlarged, kMcpList, kMcpEnlarged, kBlocks };

std::vector<uint64_t> OtherAllocations(const Session& reference) {
  const std::set<uint64_t> lines(reference.lineAllocation.begin(), reference.lineAllocation.end());
  std::vector<uint64_t> others;
  for (uint64_t n = 1; n <= reference.allocations; ++n)
    if (!lines.count(n)) others.push_back(n);
  return others;
}

// Positions of the four list calls (KORAX first, then MCP) in a conversation.
std::vector<size_t> ListCalls(const std::vector<std::string>& conversation) {
  std::vector<size_t> positions;
  for (size_t i = 0; i < conversation.size(); ++i)
    if (IsListCall(conversation[i])) positions.push_back(i);
  return positions;
}

const std::string kKoraxAnnounced = "send 18 for 1 domain type 44 -> 0";
const char kReallocError[] = "Error: Failed to re-allocate larger response buffer\n";

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(FaultInjectionTest, EveryAllocationFailingOnceHasItsOwnOutcome) {
  KOR_REQUIRE_ALLOC_HOOK();
  ASSERT_GT(kList.size(), 128u);
  const Session reference = Reference();
  ASSERT_EQ(reference.statuses.front(), QORA_OK);
  ASSERT_EQ(reference.trace.size(), reference.lineAllocation.size());
  const std::vector<uint64_t> others = OtherAllocations(reference);
  ASSERT_EQ(others.size(), size_t{kBlocks})
      << "expected ActionSelf and two list buffers per participant besides the trace lines";
  const std::vector<size_t> lists = ListCalls(reference.conversation);
  ASSERT_EQ(lists.size(), 4u);
  ASSERT_FALSE(Contains(reference.conversation, kKoraxAnnounced)) << "the list names KORAX";

  uint64_t faults = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
    const Session run = Run(FailNth, n);
    EXPECT_EQ(run.live, 0) << "memory left behind";
    if (run.failed == 0) break;
    ASSERT_EQ(run.failed, 1u);
    ASSERT_LE(n, reference.allocations);
    ++faults;

    const auto line = std::find(reference.lineAllocation.begin(), reference.lineAllocation.end(), n);
    if (line != reference.lineAllocation.end()) {
      // A trace line: lost, and nothing else changes.
      std::vector<std::string> trace = reference.trace;
      trace.erase(trace.begin() + (line - reference.lineAllocation.begin()));
      EXPECT_EQ(run.trace, trace);
      EXPECT_EQ(run.conversation, reference.conversation);
      EXPECT_EQ(run.statuses, reference.statuses);
      continue;
    }

    const size_t block = size_t(std::find(others.begin(), others.end(), n) - others.begin());
    std::vector<std::string> conversation = reference.conversation;
    std::vector<int32_t> statuses = reference.statuses;
    switch (block) {
      case kSelf:
        // No ActionSelf: start-up fails, no primitive ever runs, requests
        // find nothing to bind; only destroy's unregistrations reach the host.
        EXPECT_TRUE(Contains(run.trace, "Warning: self ptr NULL\n"));
        conversation = {"unregister 34 for -2 -> 0", "unregister 44 for 1 -> 0"};
        statuses.front() = QORA_E_NO_MEMORY;
        for (size_t i = 0; i < std::size(kSteps); ++i) {
          const Step& step = kSteps[i];
          int32_t& status = statuses[i + 1];
          if (step.event == QORA_EVENT_OS_POWER_SOURCE_CHANGED ||
              step.event == QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE) {
            status = QORA_E_NOT_INITIALIZED;
          } else if (step.event == kNoEvent && step.code[0] != '\0') {
            status = QORA_E_UNSPECIFIED;
          }
        }
        break;
      case kKoraxList:
        // Announced without asking: both KORAX list calls go, the event comes.
        EXPECT_FALSE(Contains(run.trace, kReallocError));
        conversation.erase(conversation.begin() + long(lists[0]),
                           conversation.begin() + long(lists[1]) + 1);
        conversation.insert(conversation.begin() + long(lists[0]), kKoraxAnnounced);
        break;
      case kKoraxEnlarged:
        EXPECT_TRUE(Contains(run.trace, kReallocError));
        conversation[lists[1]] = kKoraxAnnounced;
        break;
      case kMcpList:
        // The MCP participant is announced anyway, now without the list.
        EXPECT_FALSE(Contains(run.trace, kReallocError));
        conversation.erase(conversation.begin() + long(lists[2]),
                           conversation.begin() + long(lists[3]) + 1);
        break;
      case kMcpEnlarged:
        EXPECT_TRUE(Contains(run.trace, kReallocError));
        conversation.erase(conversation.begin() + long(lists[3]));
        break;
      default:
        ADD_FAILURE() << "allocation " << n << " is neither a trace line nor a known block";
        continue;
    }
    EXPECT_EQ(run.conversation, conversation);
    EXPECT_EQ(run.statuses, statuses);
  }
  EXPECT_EQ(faults, reference.allocations) << "every allocation of the session failed once";
  RecordProperty("faults_injected", std::to_string(faults));
  std::printf("transient mode: %llu allocation faults injected, one per session\n",
              static_cast<unsigned long long>(faults));
}

TEST_F(FaultInjectionTest, EveryAllocationFailingFromAPointOnLeavesNothingBehind) {
  KOR_REQUIRE_ALLOC_HOOK();
  const Session reference = Reference();
  const std::vector<uint64_t> others = OtherAllocations(reference);
  ASSERT_EQ(others.size(), size_t{kBlocks});

  uint64_t sessions = 0;
  uint64_t faults = 0;
  for (uint64_t firstFailing = 1; firstFailing <= reference.allocations; ++firstFailing) {
    SCOPED_TRACE(testing::Message() << "every allocation fails from allocation " << firstFailing
                                    << " on");
    const Session run = Run([](uint64_t n) { qora::alloc::FailFrom(n); }, firstFailing);
    EXPECT_EQ(run.live, 0) << "memory left behind";
    EXPECT_GT(run.failed, 0u);
    ++sessions;
    faults += run.failed;

    const bool selfFailed = firstFailing <= others[kSelf];
    EXPECT_EQ(run.statuses.front(), selfFailed ? QORA_E_NO_MEMORY : QORA_OK);
    if (selfFailed) {
      for (const std::string& entry : run.conversation)
        EXPECT_EQ(entry.rfind("execute ", 0), std::string::npos) << entry;
    } else {
      // Requests and events do not depend on memory.
      EXPECT_EQ(run.statuses, reference.statuses);
      // KORAX is announced when its test could not get a buffer for the list.
      EXPECT_EQ(Contains(run.conversation, kKoraxAnnounced),
                firstFailing <= others[kKoraxEnlarged]);
      EXPECT_TRUE(Contains(run.conversation, "send 18 for 1 domain type 38 -> 0"));
    }
    // Nothing that needs memory happens after the switch: only the lines and
    // list requests whose memory was taken before it reach the host.
    EXPECT_EQ(run.trace.size(),
              size_t(std::count_if(reference.lineAllocation.begin(), reference.lineAllocation.end(),
                                   [&](uint64_t n) { return n < firstFailing; })));
    size_t listCalls = 0;
    for (const size_t block : {kKoraxList, kKoraxEnlarged, kMcpList, kMcpEnlarged})
      listCalls += others[block] < firstFailing ? 1 : 0;
    EXPECT_EQ(size_t(std::count_if(run.conversation.begin(), run.conversation.end(), IsListCall)),
              listCalls);
  }
  EXPECT_GT(sessions, 0u);
  RecordProperty("sessions", std::to_string(sessions));
  RecordProperty("faults_injected", std::to_string(faults));
  std::printf("persistent mode: %llu sessions, %llu allocation faults injected\n",
              static_cast<unsigned long long>(sessions), static_cast<unsigned long long>(faults));
}

}  // namespace
