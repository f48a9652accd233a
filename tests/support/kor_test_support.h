// What the module tests share: a fixture that gives each test a freshly
// loaded module and a host for it, record builders, the conversations of
// start-up and destruction, checks of trace lines against their expected
// text, and the names every test file uses.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kor_iface_cpp.h"
#include "qora/alloc_hook.h"
#include "qora/contract.h"
#include "qora/host.h"
#include "qora/module_library.h"
#include "qora/trace_format.h"
#include "qora_vocabulary.h"

namespace kortest {

// The module under test: $KOR_MODULE_PATH, else the library this build made.
std::string ModulePath();

// Whether the module under test is the checked build (kor_nvapi_checked),
// told by its file name as a host tells it.
bool CheckedBuild();

// The checked build's reports that a test expects when it commits a breach
// on purpose: `lines` for the checked build, none for the module's own.
std::vector<std::string> HostFindings(std::vector<std::string> lines);

// Tests of allocation accounting skip where the counter is compiled out.
#define KOR_REQUIRE_ALLOC_HOOK()                                                         \
  do {                                                                                   \
    if (!::qora::alloc::Available())                                                     \
      GTEST_SKIP() << "allocation accounting is not available in this build";            \
  } while (0)

// A freshly loaded module and the current host for it, per test.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Drops host and module and loads a fresh copy: module globals start over.
  void Reload();

  qora::Host& host() { return *host_; }

  // Negotiates and creates at `level`; the test fails unless both give 0.
  void StartAction(int32_t level, qora::ServiceSet services = {});

  // A GET "NTMP" from `participantId`, whose GET_PARTICIPANT_TYPE answer is
  // 44 (the KORAX domain type); returns the GET's status.
  int32_t GetTemperature(uint64_t participantId);

 private:
  std::unique_ptr<qora::ModuleLibrary> library_;
  std::unique_ptr<qora::Host> host_;
};

// A QoraData over its own value; not copyable, the record points into it.
template <typename T>
struct ValueRecord {
  explicit ValueRecord(uint32_t type, T initial = T{}) : value(initial) {
    record = QoraData{type, &value, sizeof(T), sizeof(T)};
  }
  ValueRecord(const ValueRecord&) = delete;
  ValueRecord& operator=(const ValueRecord&) = delete;

  T value;
  QoraData record;
};

// A P1 record holding an action code.
struct CodeRecord {
  explicit CodeRecord(const char (&code)[5]);
  CodeRecord(const CodeRecord&) = delete;
  CodeRecord& operator=(const CodeRecord&) = delete;

  char text[4];
  QoraData record;
};

// One call as a short line, for comparing conversations:
//   "execute 809 for 1", "send 18 for 1", "register 34 for -2",
//   "unregister 44 for 1", "trace 4".
std::string Describe(const qora::ServiceCall& call);
std::vector<std::string> Describe(const std::vector<qora::ServiceCall>& calls);

// The conversation of an ActionCreate: the host's NVAPI action switched off
// and on, then `announcements` (the list requests and announcements, as the
// caller describes them), then, when `registers`, the event registrations of
// a successful start-up.
std::vector<std::string> StartupConversation(const std::vector<std::string>& announcements,
                                             bool registers = true);
// The conversation of a successful ActionCreate with the host's default
// answers: both participants announced.
std::vector<std::string> SuccessfulStartup();
// The conversation of an ActionDestroy after a successful start-up: the
// NVAPI action switched off when a participant is bound, then the
// unregistrations.
std::vector<std::string> DestroyConversation(bool bound);
// The parts, one after the other.
std::vector<std::string> Joined(const std::vector<std::vector<std::string>>& parts);

// An expected trace line: the level the host receives, the function and
// source names, and the message as the module formats it (the newline the
// module appends to a message without one is not part of it).
struct ExpectedLine {
  int32_t level;
  std::string function;
  std::string source;
  std::string message;
  bool hostFinding = false;  // the checked build's report: expected only from it
};

// A report of the checked build, as ExpectTrace expects it: in the trace of
// the checked build only. The level is the message's level word's.
ExpectedLine HostFinding(std::string function, std::string source, std::string message);

// The level word of a message ("Error: " 1 ... "Debug: " 4), or 0.
int32_t LevelOfMessage(const std::string& message);

// A trace call of the module's sources, as read from them: its unit, the
// line on which it begins, its level (0 for a KOR_HOST_CHECK call, whose
// report is at 1 or 2), the function it names when it names a literal, the
// text of its arguments after the macro call up to the first line's end, and
// whether the whole statement spans several lines (where compilers differ in
// the line they would number a macro call by).
struct TraceCall {
  std::string unit;
  int64_t line = 0;
  int32_t level = 0;
  std::string function;
  std::string format;
  bool spansLines = false;
};

// Every KOR_TRACE and KOR_HOST_CHECK call in the units that write trace
// lines (kIface, kAction), read once from the sources of this tree. A call
// whose own macro arguments do not close on the line where it begins is a
// test failure: it would be numbered by other lines by other compilers.
const std::vector<TraceCall>& TraceCalls();

// The call that wrote a line: one that begins on the line's line of its
// unit, of its level and, where the call names its function, of its
// function. Null when there is none.
const TraceCall* CallOfLine(const qora::TraceLineParts& parts, int32_t level);

// Checks everything one line has to be, whatever its text: the format, a
// level matching its message's level word, a trace call of the sources that
// begins on the line it names, a STRING record whose buffer
// length and data length both are the size the line was measured for, one
// closing newline, a zero-filled rest. Returns the parsed line (empty parts
// when the format does not hold; the failure is reported).
qora::TraceLineParts CheckLineShape(const qora::TraceLine& line);

// Checks the lines against the expected ones, in order and exactly (line
// numbers and milliseconds by their form only), and that the milliseconds
// never go backwards. Expected host findings count in the checked build
// only.
void ExpectTrace(const std::vector<qora::TraceLine>& lines,
                 const std::vector<ExpectedLine>& expected);

// How this platform's C library prints a null pointer with %p.
std::string NullPointerText();

// The source units named in the module's trace lines.
inline constexpr char kIface[] = "kor_iface.cpp";
inline constexpr char kAction[] = "nvapi_action.cpp";

}  // namespace kortest

// Contract rows print as their code in test names' parameters and messages.
namespace qora {
void PrintTo(const GetCodeRow& row, std::ostream* out);
void PrintTo(const SetCodeRow& row, std::ostream* out);
}  // namespace qora

// The names every module test file uses.
using kortest::CodeRecord;
using kortest::Describe;
using kortest::HostFinding;
using kortest::HostFindings;
using kortest::ExpectedLine;
using kortest::ExpectTrace;
using kortest::kAction;
using kortest::kIface;
using kortest::ModuleTest;
using kortest::ValueRecord;
using qora::PrimitiveAnswer;
using qora::ServiceCall;
using qora::ServiceKind;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
