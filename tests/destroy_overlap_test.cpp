// ActionDestroy and the context record's memory. A host must not overlap
// requests with ActionDestroy, but one that does must still never make the
// module read released memory: a bound request never touches the record, and
// ActionDestroy gives it back only once no binding that found it still uses
// it. Run under AddressSanitizer and ThreadSanitizer, the overlap test fails
// on a use after free or a data race.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kor_test_support.h"

namespace {

using testing::Contains;
using testing::IsSubsetOf;

constexpr uint64_t kGpu = 0x44;
constexpr int kRequestThreads = 12;
constexpr int kCycles = 2000;
constexpr int kEventThreads = 3;  // of each kind: GETs, events 44, events 84
constexpr int kEventCycles = 500;

class DestroyOverlapTest : public kortest::ModuleTest {
 protected:
  int32_t Get(const char (&code)[5] = "NTMP") {
    CodeRecord p1(code);
    ValueRecord<uint32_t> response(QORA_DATA_UINT32);
    return host().Get(kGpu, &p1.record, &response.record);
  }
};

// Twelve threads issue GETs while another one loops ActionCreate, a GET that
// binds, ActionDestroy. Every status a request can meet on the way is one of
// the module's own refusals; none reads a record that is gone.
TEST_F(DestroyOverlapTest, RequestsAlongsideDestroyNeverReachReleasedMemory) {
  host().SetRecording(false);
  host().Script(GET_PARTICIPANT_TYPE, PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
  ASSERT_EQ(host().Negotiate(1), QORA_OK);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> requests{0};
  std::mutex seenMutex;
  std::set<int32_t> seen;
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequestThreads; ++i) {
    threads.emplace_back([&] {
      std::set<int32_t> mine;
      while (!stop.load(std::memory_order_relaxed)) {
        mine.insert(Get());
        requests.fetch_add(1, std::memory_order_relaxed);
      }
      const std::lock_guard<std::mutex> lock(seenMutex);
      seen.insert(mine.begin(), mine.end());
    });
  }
  // Every action sees requests of the other threads before it goes, however
  // the threads are scheduled (valgrind runs one at a time).
  int cycles = 0;
  for (; cycles < kCycles; ++cycles) {
    if (host().Create() != QORA_OK) break;
    const uint64_t before = requests.load(std::memory_order_relaxed);
    while (requests.load(std::memory_order_relaxed) == before) std::this_thread::yield();
    if (Get() != QORA_OK || host().Destroy() != QORA_OK) break;
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();

  RecordProperty("cycles", cycles);
  RecordProperty("requests", std::to_string(requests.load()));
  EXPECT_EQ(cycles, kCycles) << "a create, GET or destroy of the loop failed";
  // Bound; no record or no services (binding, or the primitive wrapper);
  // retired while the handler ran; the type query without a service.
  EXPECT_THAT(seen, IsSubsetOf({QORA_OK, QORA_E_UNSPECIFIED, QORA_E_NOT_INITIALIZED,
                                QORA_E_INVALID_PARTICIPANT_ID}));
  EXPECT_THAT(seen, Contains(QORA_OK));
}

// Events alongside the same loop: event 44 caches a power source, event 84
// unbinds the GPU (so that requests bind again and again, through the
// record), while requests go on. Nothing reaches a record that is gone.
TEST_F(DestroyOverlapTest, EventsAlongsideDestroyNeverReachReleasedMemory) {
  host().SetRecording(false);
  host().Script(GET_PARTICIPANT_TYPE, PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
  ASSERT_EQ(host().Negotiate(1), QORA_OK);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  std::mutex seenMutex;
  std::set<int32_t> seenGets;
  std::set<int32_t> seenPowerSources;
  std::set<int32_t> seenUnloads;
  const auto loop = [&](std::set<int32_t>* seen, auto call) {
    return std::thread([&, seen, call] {
      std::set<int32_t> mine;
      while (!stop.load(std::memory_order_relaxed)) {
        mine.insert(call());
        calls.fetch_add(1, std::memory_order_relaxed);
      }
      const std::lock_guard<std::mutex> lock(seenMutex);
      seen->insert(mine.begin(), mine.end());
    });
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kEventThreads; ++i) {
    threads.push_back(loop(&seenGets, [this] { return Get(); }));
    threads.push_back(loop(&seenPowerSources, [this] {
      ValueRecord<int32_t> ac(QORA_DATA_UINT32, 0);
      return host().ReceiveEvent(1, QORA_EVENT_OS_POWER_SOURCE_CHANGED, &ac.record);
    }));
    threads.push_back(loop(&seenUnloads, [this] {
      return host().ReceiveEvent(kGpu, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, nullptr);
    }));
  }
  int cycles = 0;
  for (; cycles < kEventCycles; ++cycles) {
    if (host().Create() != QORA_OK) break;
    const uint64_t before = calls.load(std::memory_order_relaxed);
    while (calls.load(std::memory_order_relaxed) < before + 3) std::this_thread::yield();
    const int32_t get = Get();
    if ((get != QORA_OK && get != QORA_E_NOT_INITIALIZED) || host().Destroy() != QORA_OK) break;
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();

  RecordProperty("cycles", cycles);
  RecordProperty("calls", std::to_string(calls.load()));
  EXPECT_EQ(cycles, kEventCycles) << "a create, GET or destroy of the loop failed";
  EXPECT_THAT(seenGets, IsSubsetOf({QORA_OK, QORA_E_UNSPECIFIED, QORA_E_NOT_INITIALIZED,
                                    QORA_E_INVALID_PARTICIPANT_ID}));
  // Cached while bound; no record, or nothing bound.
  EXPECT_THAT(seenPowerSources, IsSubsetOf({QORA_OK, QORA_E_NOT_INITIALIZED}));
  // Unbound; nothing bound, or the record gone under the lock.
  EXPECT_THAT(seenUnloads, IsSubsetOf({QORA_OK, QORA_E_NOT_INITIALIZED}));
  EXPECT_THAT(seenUnloads, Contains(QORA_OK));
}

// The next action starts from a new record: nothing of the last one's
// binding or power source remains, and the record is the one block a
// started action holds.
TEST_F(DestroyOverlapTest, CreateAfterDestroyStartsAfresh) {
  StartAction(0);
  host().Script(GET_PARTICIPANT_TYPE, PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
  ASSERT_EQ(Get(), QORA_OK);
  ValueRecord<int32_t> dc(QORA_DATA_UINT32, 1);
  ASSERT_EQ(host().ReceiveEvent(1, QORA_EVENT_OS_POWER_SOURCE_CHANGED, &dc.record), QORA_OK);
  ASSERT_EQ(host().Destroy(), QORA_OK);

  qora::alloc::Reset();
  ASSERT_EQ(host().Start(0), QORA_OK);
  if (qora::alloc::Available()) {
    EXPECT_EQ(qora::alloc::Allocations(), 3u) << "the record and one list buffer per participant";
    EXPECT_EQ(qora::alloc::Live(), 1) << "the record";
  }
  host().ClearRecords();
  EXPECT_EQ(Get("NTPP"), QORA_E_INVALID_REQUEST_TYPE) << "the power source was kept";
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAreArray({"execute 139 for 68", "register 84 for 68"}))
      << "the binding was kept";
  ASSERT_EQ(host().Destroy(), QORA_OK);
  if (qora::alloc::Available()) {
    EXPECT_EQ(qora::alloc::Live(), 0) << "the record given back";
  }
}

}  // namespace
