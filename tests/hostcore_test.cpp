// The host core itself: loading (fresh and shared, and its errors), the
// scripted answers, the services under many threads, trace line parsing and
// the allocation counter's scopes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "kor_test_support.h"
#include "qora/alloc_scope.h"

namespace {

using qora::LoadMode;
using qora::ModuleLibrary;
using testing::HasSubstr;

// Tells whether the file can be opened for reading, so a file that is present but unreadable also
// counts as absent.
bool Exists(const std::string& path) {
  std::ifstream file(path);
  return file.good();
}

// Builds a path but creates nothing there. The steady clock's tick count at the end keeps repeated
// runs from meeting each other's leftovers. With no directory variable set, "no-such-module"
// becomes "/tmp/no-such-module-" plus the ticks.
std::string TempPath(const char* name) {
  const char* directory = std::getenv("TMPDIR");
#if defined(_WIN32)
  if (directory == nullptr) directory = std::getenv("TEMP");
#endif
  // An empty variable is treated like an unset one here; otherwise the result would be a path
  // directly under the root.
  std::string path = directory != nullptr && directory[0] != '\0' ? directory : "/tmp";
  return path + "/" + name + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// ---------------------------------------------------------------------------
// ModuleLibrary

TEST(ModuleLibraryTest, MissingFileIsNamed) {
  std::string error;
  const std::string path = TempPath("no-such-module");
  EXPECT_EQ(ModuleLibrary::Load(path, LoadMode::kFresh, &error), nullptr);
  EXPECT_THAT(error, HasSubstr("module file not found"));
  EXPECT_THAT(error, HasSubstr(path));
}

TEST(ModuleLibraryTest, FileThatIsNoLibraryIsRefused) {
  const std::string path = TempPath("not-a-library");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Load opens it.
  std::ofstream(path) << "plain text\n";
  std::string error;
  EXPECT_EQ(ModuleLibrary::Load(path, LoadMode::kShared, &error), nullptr);
  EXPECT_THAT(error, HasSubstr("cannot load module " + path));
  std::remove(path.c_str());
}

TEST(ModuleLibraryTest, LibraryWithoutTheExportIsRefused) {
  // Both modes have to look up the export and report its absence in the same words.
  for (LoadMode mode : {LoadMode::kShared, LoadMode::kFresh}) {
    std::string error;
    EXPECT_EQ(ModuleLibrary::Load(KOR_NO_EXPORT_MODULE_PATH, mode, &error), nullptr);
    EXPECT_THAT(error, HasSubstr("has no export GetActionInterface"));
  }
}

TEST(ModuleLibraryTest, FreshLoadsAreSeparateImagesAndCleanUp) {
  std::string error;
  auto first = ModuleLibrary::Load(kortest::ModulePath(), LoadMode::kFresh, &error);
  ASSERT_NE(first, nullptr) << error;
  auto second = ModuleLibrary::Load(kortest::ModulePath(), LoadMode::kFresh, &error);
  ASSERT_NE(second, nullptr) << error;
  EXPECT_NE(first->loadedPath(), second->loadedPath());
  EXPECT_NE(first->loadedPath(), kortest::ModulePath());
  // Different entry addresses show that two images are mapped at once; different file names alone
  // would not prove that. The casts let the function pointers be compared and printed as plain
  // addresses.
  EXPECT_NE(reinterpret_cast<void*>(first->entry()), reinterpret_cast<void*>(second->entry()));
  // The paths are copied out because the objects that report them are gone by the time the files
  // are checked.
  const std::string copies[] = {first->loadedPath(), second->loadedPath()};
  EXPECT_TRUE(Exists(copies[0]));
  // Dropping the last owner has to remove the file behind a fresh load as well, which the checks
  // below confirm for both copies.
  first.reset();
  second.reset();
  EXPECT_FALSE(Exists(copies[0]));
  EXPECT_FALSE(Exists(copies[1]));
}

TEST(ModuleLibraryTest, SharedLoadsShareTheImage) {
  auto first = ModuleLibrary::Load(kortest::ModulePath(), LoadMode::kShared);
  auto second = ModuleLibrary::Load(kortest::ModulePath(), LoadMode::kShared);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // A shared load opens the module's own file, with no copy made, and that is why both loads end
  // up with one entry address.
  EXPECT_EQ(first->loadedPath(), kortest::ModulePath());
  EXPECT_EQ(reinterpret_cast<void*>(first->entry()), reinterpret_cast<void*>(second->entry()));
}

// Module-global state: an action left created in one image is there for a
// second load of the same image, and not for a fresh one.
TEST(ModuleLibraryTest, OnlyAFreshLoadStartsWithoutAnAction) {
  // Held until the end of the test, so the shared image stays loaded and its globals outlive the
  // inner scopes.
  auto original = ModuleLibrary::Load(kortest::ModulePath(), LoadMode::kShared);
  ASSERT_NE(original, nullptr);
  {
    qora::Host host(original->entry());
    // This host goes out of scope without calling Destroy, which deliberately leaves the action
    // behind in the image.
    ASSERT_EQ(host.Start(1), QORA_OK);
  }
  {
    auto again = ModuleLibrary::Load(kortest::ModulePath(), LoadMode::kShared);
    ASSERT_NE(again, nullptr);
    qora::Host host(again->entry());
    EXPECT_EQ(host.Start(1), QORA_E_UNSPECIFIED) << "the shared image keeps its ActionSelf";
    // Destroy is accepted although Start has just failed. A host that has not negotiated would
    // answer QORA_E_NOT_INITIALIZED, so the failed Start must have got past negotiation.
    EXPECT_EQ(host.Destroy(), QORA_OK);
    ASSERT_EQ(host.Start(1), QORA_OK);  // leave it created again
  }
  {
    auto fresh = ModuleLibrary::Load(kortest::ModulePath(), LoadMode::kFresh);
    ASSERT_NE(fresh, nullptr);
    qora::Host host(fresh->entry());
    EXPECT_EQ(host.Start(1), QORA_OK);
    EXPECT_EQ(host.Destroy(), QORA_OK);
  }
  qora::Host host(original->entry());
  // Start would fail here because the action still exists. Negotiating alone is enough to make
  // Destroy usable, and that clears the shared image for whatever loads it next in this process.
  ASSERT_EQ(host.Negotiate(1), QORA_OK);
  EXPECT_EQ(host.Destroy(), QORA_OK);
}

// ---------------------------------------------------------------------------
// Answers and services, without a module

class HostServiceTest : public testing::Test {
 protected:
  // A null entry is enough for these tests, since they call the host's services directly. The
  // service functions find this host as the current one while the fixture lives, and each test
  // gets a new fixture, so no script or recorded call carries over.
  qora::Host host_{nullptr};
};

TEST_F(HostServiceTest, AnswersAreWrittenAsScripted) {
  uint8_t buffer[8];
  QoraData response{QORA_DATA_BINARY, buffer, sizeof buffer, 99};
  // Refills the buffer with 0xEE and the length with 99 before each call, so that bytes and
  // lengths the host left alone can be told from ones it wrote.
  const auto execute = [&](uint16_t primitive) {
    std::memset(buffer, 0xEE, sizeof buffer);
    response.dataLength = 99;
    return qora::HostExecutePrimitive()(1, primitive, kQoraDomainD0, 255, nullptr, &response);
  };

  EXPECT_EQ(execute(5), QORA_OK);  // not scripted: zeros, data length 0
  EXPECT_THAT(buffer, testing::Each(0));
  EXPECT_EQ(response.dataLength, 0u);

  // The scripted answer is the standing one. It is set first here, yet the three queued answers
  // are used up before it, in the order they were queued.
  host_.Script(5, PrimitiveAnswer::Untouched(QORA_E_API_ERROR));
  host_.Queue(5, PrimitiveAnswer::Value32(0x01020304));
  host_.Queue(5, PrimitiveAnswer::StatusWithLength(QORA_E_NEED_LARGER_BUFFER, 300));
  host_.Queue(5, PrimitiveAnswer::Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  EXPECT_EQ(execute(5), QORA_OK);
  // The value is stored lowest byte first: 0x01020304 gives 4, 3, 2, 1. Only those four bytes are
  // written and the rest keep the fill.
  EXPECT_THAT(buffer, ElementsAre(4, 3, 2, 1, 0xEE, 0xEE, 0xEE, 0xEE));
  EXPECT_EQ(response.dataLength, 4u);

  EXPECT_EQ(execute(5), QORA_E_NEED_LARGER_BUFFER);
  EXPECT_THAT(buffer, testing::Each(0xEE));
  EXPECT_EQ(response.dataLength, 300u);

  EXPECT_EQ(execute(5), QORA_OK);  // cut to the buffer length
  EXPECT_THAT(buffer, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
  // The length reports all 10 bytes of the answer even though only 8 fitted, so a caller can see
  // that it was cut.
  EXPECT_EQ(response.dataLength, 10u);

  EXPECT_EQ(execute(5), QORA_E_API_ERROR);  // the standing answer, untouched
  EXPECT_THAT(buffer, testing::Each(0xEE));
  EXPECT_EQ(response.dataLength, 99u);
  // Answers are kept per primitive, so 6 gets the default although 5 has a standing error.
  EXPECT_EQ(execute(6), QORA_OK);

  const std::vector<qora::ServiceCall> calls = host_.Calls();
  // One unscripted call, three queued answers, the standing answer and primitive 6 make six. Index
  // 1 is therefore the first queued answer and index 4 the standing one.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1].response.dataLength, 99u);  // at entry
  EXPECT_EQ(calls[1].responseAfter.dataLength, 4u);
  // The record keeps the caller's address next to copies of the fields. The copies are what let it
  // still show 99 at entry after the call has changed the length to 4.
  EXPECT_EQ(calls[1].response.pointer, &response);
  EXPECT_EQ(calls[1].status, QORA_OK);
  EXPECT_EQ(calls[4].status, QORA_E_API_ERROR);
}

TEST_F(HostServiceTest, StatusQueuesHandlersAndHook) {
  // A queued status serves one call, after which the next send gets QORA_OK again. The register
  // status set below stays in force for both register calls.
  host_.QueueSendEventStatus(QORA_E_UNSPECIFIED);
  host_.SetRegisterEventStatus(QORA_E_EVENT_FILTERED);
  EXPECT_EQ(qora::HostSendEvent()(1, 18, kQoraDomainD0, nullptr), QORA_E_UNSPECIFIED);
  EXPECT_EQ(qora::HostSendEvent()(1, 18, kQoraDomainD0, nullptr), QORA_OK);
  EXPECT_EQ(qora::HostRegisterEvent()(3, kQoraDomainD0, 82, 84, 1), QORA_E_EVENT_FILTERED);
  // The registration is recorded from the first and fourth arguments even though the call returned
  // a filtered status. A last argument of 1 adds the pair and 0 removes it.
  EXPECT_EQ(host_.Registrations(), (std::set<std::pair<uint64_t, uint32_t>>{{3, 84}}));
  EXPECT_EQ(qora::HostRegisterEvent()(3, kQoraDomainD0, 82, 84, 0), QORA_E_EVENT_FILTERED);
  EXPECT_TRUE(host_.Registrations().empty());

  host_.SetPrimitiveHandler([](const qora::ServiceCall& call, QoraData*, QoraData*) {
    return int32_t(call.primitiveId) + 1;
  });
  EXPECT_EQ(qora::HostExecutePrimitive()(1, 41, kQoraDomainD0, 255, nullptr, nullptr), 42);
  // The hook is asked before the handler: a value becomes the answer, so 7 replaces the handler's
  // 42, while nullopt lets the call go on as usual, as the send below shows.
  host_.SetHook([](const qora::ServiceCall& call) -> std::optional<int32_t> {
    if (call.kind == qora::ServiceKind::kExecutePrimitive) return 7;
    return std::nullopt;
  });
  EXPECT_EQ(qora::HostExecutePrimitive()(1, 41, kQoraDomainD0, 255, nullptr, nullptr), 7);
  EXPECT_EQ(qora::HostSendEvent()(1, 18, kQoraDomainD0, nullptr), QORA_OK);
  host_.SetHook(nullptr);
  host_.SetPrimitiveHandler(nullptr);
  EXPECT_EQ(qora::HostExecutePrimitive()(1, 41, kQoraDomainD0, 255, nullptr, nullptr), QORA_OK);
}

// The 8 threads make 250 primitive calls each, 2000 in all, against 500 queued answers. Queued
// values start at 1, so a 0 can only mean the default answer, and 1500 of those are expected.
TEST_F(HostServiceTest, ServicesTakeCallsFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 250;
  constexpr uint32_t kQueued = 500;
  for (uint32_t i = 1; i <= kQueued; ++i) host_.Queue(9, PrimitiveAnswer::Value32(i));

  // Sized before the threads start and never resized after, so each thread can append to its own
  // inner vector without a lock.
  std::vector<std::vector<uint32_t>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which holds only because the threads are joined before those locals
    // go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        uint32_t value = 0;
        QoraData response{QORA_DATA_UINT32, &value, 4, 0};
        qora::HostExecutePrimitive()(uint64_t(t), 9, kQoraDomainD0, 255, nullptr, &response);
        answers[size_t(t)].push_back(value);
        char line[] = "KOR_NVAPI:[F@s.cpp#1]<0 ms>: Debug: x\n";
        QoraData trace{QORA_DATA_STRING, line, sizeof line, sizeof line};
        qora::HostTraceWrite()(&trace, 4);
      }
    });
  }
  // The answers may be read only after every thread has finished writing them.
  for (std::thread& thread : threads) thread.join();

  // Every queued answer went out exactly once; the rest got the default.
  std::multiset<uint32_t> seen;
  for (const auto& perThread : answers) seen.insert(perThread.begin(), perThread.end());
  EXPECT_EQ(seen.count(0), size_t(kThreads * kCalls) - kQueued);
  for (uint32_t i = 1; i <= kQueued; ++i) EXPECT_EQ(seen.count(i), 1u) << i;

  const std::vector<qora::ServiceCall> calls = host_.Calls();
  // Each round makes one primitive call and one trace call, and both are recorded: 2 * 8 * 250 =
  // 4000.
  ASSERT_EQ(calls.size(), size_t(2 * kThreads * kCalls));
  for (size_t i = 0; i < calls.size(); ++i) {
    // An index has to equal its position in the list, so no call was lost, doubled or stored out
    // of order under contention.
    EXPECT_EQ(calls[i].index, i);
    EXPECT_TRUE(calls[i].finished);
  }
  EXPECT_EQ(host_.Trace().size(), size_t(kThreads * kCalls));
}

TEST(HostTest, ServicesWithoutAHostAnswerUnspecified) {
  // The precondition of this test: a host left alive elsewhere would answer the calls below.
  EXPECT_EQ(qora::Host::Current(), nullptr);
  EXPECT_EQ(qora::HostSendEvent()(1, 18, kQoraDomainD0, nullptr), QORA_E_UNSPECIFIED);
  EXPECT_EQ(qora::HostExecutePrimitive()(1, 1, kQoraDomainD0, 255, nullptr, nullptr),
            QORA_E_UNSPECIFIED);
}

// The null entry makes the point: each operation is refused before the host would have to call
// through it.
TEST(HostTest, OperationsBeforeNegotiationDoNotReachTheModule) {
  qora::Host host(nullptr);
  EXPECT_EQ(host.Create(), QORA_E_NOT_INITIALIZED);
  EXPECT_EQ(host.Destroy(), QORA_E_NOT_INITIALIZED);
  EXPECT_EQ(host.ReceiveEvent(1, 34, nullptr), QORA_E_NOT_INITIALIZED);
}

// ---------------------------------------------------------------------------
// Trace lines

TEST(TraceFormatTest, ParsesTheLineFormat) {
  const auto parts = qora::ParseTraceLine("KOR_NVAPI:[ActionCreate@kor_iface.cpp#120]<98765 ms>: Info: \nX\n");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->module, "KOR_NVAPI");
  EXPECT_EQ(parts->function, "ActionCreate");
  EXPECT_EQ(parts->source, "kor_iface.cpp");
  EXPECT_EQ(parts->line, 120);
  EXPECT_EQ(parts->milliseconds, 98765u);
  EXPECT_EQ(parts->message, "Info: \nX\n");
  // The prefix runs through the space after the second colon, 54 characters here, so the message
  // starts at offset 54 and keeps its line breaks.
  EXPECT_EQ(parts->prefixLength, 54u);

  // Each line breaks one part of the format: empty, no line number, a time that is no number, no
  // space before the message, round brackets, and no @ between function and source.
  for (const char* bad : {"", "KOR_NVAPI:[F@s#]<1 ms>: m", "KOR_NVAPI:[F@s#1]<x ms>: m",
                          "KOR_NVAPI:[F@s#1]<1 ms>:m", "KOR_NVAPI:(F@s#1)<1 ms>: m",
                          "KOR_NVAPI:[Fs#1]<1 ms>: m"})
    EXPECT_FALSE(qora::ParseTraceLine(bad).has_value()) << bad;
}

// ---------------------------------------------------------------------------
// Allocation accounting

// Calls through volatile pointers, so that the compiler keeps them.
void* (*volatile g_malloc)(size_t) = std::malloc;
void* (*volatile g_calloc)(size_t, size_t) = std::calloc;
void (*volatile g_free)(void*) = std::free;
int (*volatile g_snprintf)(char*, size_t, const char*, ...) = std::snprintf;

// Scopes nest and the innermost one decides what is counted; with no scope open, code counts as
// the host's. The block allocated in the outer module scope and the formatting in the inner one
// are thus the only work counted.
TEST(AllocHookTest, CountsOnlyModuleCode) {
  KOR_REQUIRE_ALLOC_HOOK();
  qora::alloc::Reset();
  g_free(g_malloc(16));
  EXPECT_EQ(qora::alloc::Allocations(), 0u) << "host code counted";
  {
    qora::ModuleCallScope module;
    void* block = g_malloc(16);
    {
      qora::HostCodeScope host;
      g_free(g_malloc(16));
      char text[8];
      g_snprintf(text, sizeof text, "%d", 5);
      {
        qora::ModuleCallScope again;
        char inner[8];
        g_snprintf(inner, sizeof inner, "%d", 6);
      }
    }
    // The host scope has ended by now, so this free is counted and balances the one counted
    // allocation, leaving nothing live.
    g_free(block);
  }
  EXPECT_EQ(qora::alloc::Allocations(), 1u);
  EXPECT_EQ(qora::alloc::Frees(), 1u);
  EXPECT_EQ(qora::alloc::Live(), 0);
  EXPECT_EQ(qora::alloc::Formats(), 1u);
}

TEST(AllocHookTest, FailsTheNthOrEveryModuleAllocation) {
  KOR_REQUIRE_ALLOC_HOOK();
  qora::alloc::Reset();
  qora::ModuleCallScope module;
  // Counting starts from here and the failure strikes once: the second allocation returns null and
  // the third succeeds. The results are held in locals so that nothing comes between the three
  // calls.
  qora::alloc::FailNth(2);
  void* first = g_malloc(8);
  void* second = g_malloc(8);
  void* third = g_malloc(8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  qora::alloc::FailAll(true);
  EXPECT_EQ(g_malloc(8), nullptr);
  EXPECT_EQ(g_calloc(2, 4), nullptr);
  // The switch is not tied to the scope object, so it is turned off before the test ends.
  qora::alloc::FailAll(false);
  g_free(first);
  g_free(third);
  // Failed attempts count as allocations too: three, then one malloc and one calloc, make 5. Of
  // these the second, the later malloc and the calloc failed, and only the two that succeeded had
  // to be freed to bring the live count to 0.
  EXPECT_EQ(qora::alloc::Allocations(), 5u);
  EXPECT_EQ(qora::alloc::FailedAllocations(), 3u);
  EXPECT_EQ(qora::alloc::Live(), 0);
}

}  // namespace
