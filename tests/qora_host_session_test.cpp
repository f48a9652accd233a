// Sessions against modules that break the contract on purpose, or execute a
// primitive the simulated GPU lacks: what the audit reports, and when the
// run fails; and the shell that drives such a session from a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kor_iface_cpp.h"
#include "output.h"
#include "platform.h"
#include "qora_vocabulary.h"
#include "script.h"
#include "session.h"
#include "shell.h"

namespace {

using qorahost::Command;

TraceWriteFn g_traceWrite = nullptr;
SendEventFn g_sendEvent = nullptr;

int32_t BadCreate(ActionInterface* iface, void** slot) {
  g_traceWrite = iface->traceWrite;
  g_sendEvent = iface->sendEvent;
  *slot = nullptr;
  char line[] = "KOR_NVAPI:[BadCreate@kor_iface.cpp#1]<0 ms>: Info: Entry\n";
  QoraData text{QORA_DATA_STRING, line, sizeof line, sizeof line - 1};  // data length is not the size
  g_traceWrite(&text, 3);
  char noTime[] = "KOR_NVAPI:[BadCreate@kor_iface.cpp#2]<soon ms>: Info: Entry\n";
  QoraData untimed{QORA_DATA_STRING, noTime, sizeof noTime, sizeof noTime};
  g_traceWrite(&untimed, 3);
  ParticipantCreateRecord record{};
  QoraData data{QORA_DATA_STRUCTURE, &record, 626, 626};  // every field zero
  return g_sendEvent(1, QORA_EVENT_PARTICIPANT_CREATE, kQoraDomainD0, &data);
}
int32_t BadDestroy(const void*) { return QORA_OK; }
int32_t BadGet(const void*, uint64_t, const void*, QoraData*, const void*, const void*, const void*,
               const void*, const void*, QoraData*) {
  return QORA_OK;  // claims an answer without asking the host
}
int32_t BadSet(const void*, uint64_t, const void*, QoraData*, const void*, const void*, const void*,
               const void*, QoraData*) {
  return QORA_OK;
}
int32_t BadEvent(const void*, uint64_t, uint32_t, const void*, QoraData*) { return QORA_OK; }

int32_t BadGetActionInterface(ActionInterface* iface) {
  iface->interfaceVersion = 4;
  iface->recordSize = 222;
  iface->actionType = 83;
  std::strcpy(iface->name, "KOR_NVAPI");
  std::strcpy(iface->description, "KORAX Action");
  iface->flags144 = 1;
  iface->create = BadCreate;
  iface->destroy = BadDestroy;
  iface->get = BadGet;
  iface->set = BadSet;
  iface->receiveEvent = BadEvent;
  return QORA_OK;
}

// Negotiates, creates, sends GET "NTMP" and expects `status` of it, then
// prints the summary: the session of the fake modules below.
void RunCreateAndGet(qorahost::Session& session, const std::string& status, const char* name) {
  EXPECT_TRUE(session.Negotiate());
  const qorahost::Script script =
      qorahost::ParseScript("create\nget NTMP\nexpect status " + status + "\n", name);
  EXPECT_FALSE(script.error);
  for (const Command& cmd : script.commands) session.Execute(cmd);
  EXPECT_EQ(session.failedExpectations(), 0u);
  session.Summary();
}

// A session of the contract-breaking module above; what it printed (JSON).
struct BadRun {
  std::vector<std::string> findings;
  std::vector<nlohmann::json> printed;
  int exitStatus = -1;

  bool Found(const char* part) const {
    return std::any_of(findings.begin(), findings.end(),
                       [&](const std::string& f) { return f.find(part) != std::string::npos; });
  }
  std::vector<nlohmann::json> Printed(const char* kind) const {
    std::vector<nlohmann::json> of;
    std::copy_if(printed.begin(), printed.end(), std::back_inserter(of),
                 [&](const nlohmann::json& e) { return e.value("kind", "") == kind; });
    return of;
  }
};

BadRun RunBadModule(qorahost::SessionOptions options) {
  std::ostringstream text;
  qorahost::Reporter out(text, text, /*json=*/true, /*color=*/false);
  BadRun run;
  {
    qorahost::Session session(BadGetActionInterface, out, std::move(options));
    RunCreateAndGet(session, "QORA_OK", "bad.qs");
    for (const qorahost::Violation& v : session.audit().violations()) run.findings.push_back(v.what);
    run.exitStatus = session.ExitStatus();
  }
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) run.printed.push_back(nlohmann::json::parse(line));
  return run;
}

TEST(QoraHostSession, AuditReportsAModuleThatBreaksTheContract) {
  const BadRun run = RunBadModule({});
  EXPECT_TRUE(run.Found("action type is not 82"));
  EXPECT_TRUE(run.Found("both must be the buffer size"));
  EXPECT_TRUE(run.Found("announces domain type 0"));
  EXPECT_TRUE(run.Found("the contract's host call here is execute SET_NVAPI_ACTION_STATE_DISABLE(809) on 0x1"));
  EXPECT_TRUE(run.Found("missing host call: execute GET_PARTICIPANT_TYPE(139) on 0x10, instance 255"));
  // Every finding is printed as one JSON object naming the call it came from;
  // the model's differences say what the module did and what the contract gives.
  bool printedWithCall = false;
  for (const nlohmann::json& entry : run.Printed("violation")) {
    printedWithCall |= entry.value("where", "") == "get NTMP (bad.qs:2)" &&
                       entry.value("violation", "") ==
                           "missing host call: execute GET_PARTICIPANT_TYPE(139) on 0x10, instance 255" &&
                       entry.value("aspect", "") == "host call" && entry.value("found", "x").empty() &&
                       entry.value("expected", "") == "execute GET_PARTICIPANT_TYPE(139) on 0x10, instance 255";
  }
  EXPECT_TRUE(printedWithCall);

  // Each finding prints once, after the result line of the call it concerns.
  size_t result = 0;
  size_t violation = 0;
  for (size_t i = 0; i < run.printed.size(); ++i) {
    const nlohmann::json& entry = run.printed[i];
    if (entry.value("kind", "") == "result" && entry.value("call", "") == "GET NTMP") result = i;
    if (entry.value("kind", "") == "violation" && entry.value("where", "") == "get NTMP (bad.qs:2)") violation = i;
  }
  EXPECT_GT(result, 0u);
  EXPECT_GT(violation, result);
  EXPECT_EQ(run.Printed("violation").size(), run.findings.size());
}

// All expectations met, violations found: the run fails unless report-only,
// and the summary says which rule held.
TEST(QoraHostSession, ViolationsFailTheRunUnlessReportOnly) {
  const BadRun strict = RunBadModule({});
  ASSERT_FALSE(strict.findings.empty());
  EXPECT_EQ(strict.exitStatus, 1);
  ASSERT_EQ(strict.Printed("summary").size(), 1u);
  const nlohmann::json summary = strict.Printed("summary")[0];
  EXPECT_TRUE(summary["violationsFailRun"].get<bool>());
  EXPECT_EQ(summary["violations"].get<size_t>(), strict.findings.size());
  EXPECT_NE(summary["text"].get<std::string>().find("violations: " + std::to_string(strict.findings.size()) +
                                                    " (violations fail the run)"),
            std::string::npos);
  EXPECT_FALSE(summary["ok"].get<bool>());
  EXPECT_EQ(summary["exitCode"].get<int>(), 1);

  qorahost::SessionOptions options;
  options.reportOnly = true;
  const BadRun reportOnly = RunBadModule(options);
  EXPECT_EQ(reportOnly.findings, strict.findings);
  EXPECT_EQ(reportOnly.exitStatus, 0);
  const nlohmann::json relaxed = reportOnly.Printed("summary").at(0);
  EXPECT_FALSE(relaxed["violationsFailRun"].get<bool>());
  EXPECT_TRUE(relaxed["ok"].get<bool>());
  EXPECT_EQ(relaxed["exitCode"].get<int>(), 0);
  EXPECT_NE(relaxed["text"].get<std::string>().find("(report only: violations do not fail the run)"),
            std::string::npos);
}

// --stable-times changes what is printed, never what the audit reads.
TEST(QoraHostSession, StableTimesPrintTheSimulatedClockAndAuditTheRealLine) {
  qorahost::SessionOptions options;
  options.stableTimes = true;
  options.stepMs = 250;
  const BadRun run = RunBadModule(options);
  const std::vector<nlohmann::json> traces = run.Printed("trace");
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0]["text"], "KOR_NVAPI:[BadCreate@kor_iface.cpp#1]<250 ms>: Info: Entry\n");
  EXPECT_EQ(traces[1]["text"], "KOR_NVAPI:[BadCreate@kor_iface.cpp#2]<soon ms>: Info: Entry\n");  // no field to replace
  EXPECT_TRUE(run.Found("both must be the buffer size"));
  EXPECT_TRUE(run.Found("not in the line format"));
  EXPECT_EQ(run.findings, RunBadModule({}).findings);
}

// ---------------------------------------------------------------------------
// A module that executes a primitive the simulated GPU lacks: the GPU's own
// 2404 fails the run whatever the audit's rule; one injected with --fail is
// an answer like any other.

constexpr uint16_t kUnservedPrimitive = 1000;  // in no table of the contract
ExecutePrimitiveFn g_gapExecute = nullptr;

int32_t GapCreate(ActionInterface* iface, void** slot) {
  g_gapExecute = iface->executePrimitive;
  *slot = nullptr;
  return QORA_OK;
}
int32_t GapGet(const void*, uint64_t, const void*, QoraData*, const void*, const void*, const void*,
               const void*, const void*, QoraData* response) {
  QoraData request{QORA_DATA_VOID, nullptr, 0, 0};
  return g_gapExecute(qorahost::kGpuParticipant, kUnservedPrimitive, kQoraDomainD0, kQoraNoInstance, &request,
                      response);
}

int32_t GapGetActionInterface(ActionInterface* iface) {
  BadGetActionInterface(iface);
  iface->create = GapCreate;
  iface->get = GapGet;
  return QORA_OK;
}

struct GapRun {
  int exitStatus = -1;
  std::set<uint16_t> unserved;
  std::string summary;
};

GapRun RunGapModule(qorahost::SessionOptions options) {
  options.reportOnly = true;  // the audit's findings alone fail nothing
  std::ostringstream text;
  qorahost::Reporter out(text, text, /*json=*/false, /*color=*/false);
  GapRun run;
  qorahost::Session session(GapGetActionInterface, out, std::move(options));
  RunCreateAndGet(session, "QORA_E_PRIMITIVE_NOT_FOUND_IN_DSP", "gap.qs");
  run.exitStatus = session.ExitStatus();
  run.unserved = session.unservedPrimitives();
  run.summary = text.str();
  return run;
}

TEST(QoraHostSession, APrimitiveTheSimulatedGpuLacksFailsTheRun) {
  const GapRun lacking = RunGapModule({});
  EXPECT_EQ(lacking.exitStatus, 1);
  EXPECT_EQ(lacking.unserved, std::set<uint16_t>{kUnservedPrimitive});
  EXPECT_NE(lacking.summary.find("the simulated GPU lacks 1000 (QORA_E_PRIMITIVE_NOT_FOUND_IN_DSP(2404) of "
                                 "its own: the run fails)"),
            std::string::npos)
      << lacking.summary;

  qorahost::SessionOptions injected;
  injected.failures[kUnservedPrimitive] = QORA_E_PRIMITIVE_NOT_FOUND_IN_DSP;
  const GapRun asked = RunGapModule(injected);
  EXPECT_EQ(asked.exitStatus, 0);
  EXPECT_TRUE(asked.unserved.empty());
  EXPECT_EQ(asked.summary.find("the simulated GPU lacks"), std::string::npos);
}

// ---------------------------------------------------------------------------
using qorahost::PromptLine;

// `help` lists every command of the language once, in the table's order,
// each line with its usage and the whole of its text, however long.
TEST(QoraHostSession, HelpListsEveryCommandWhole) {
  std::ostringstream text;
  qorahost::Reporter out(text, text, /*json=*/false, /*color=*/false);
  {
    qorahost::Session session(BadGetActionInterface, out, {});
    const qorahost::Script script = qorahost::ParseScript("help\n", "help.qs");
    ASSERT_FALSE(script.error);
    text.str("");
    for (const Command& cmd : script.commands) session.Execute(cmd);
  }
  std::istringstream printed(text.str());
  std::string line;
  while (std::getline(printed, line) && line != "commands:") continue;
  ASSERT_EQ(line, "commands:");
  for (const qorahost::CommandHelp& h : qorahost::CommandList()) {
    ASSERT_TRUE(std::getline(printed, line)) << "no line for " << h.usage;
    const std::string what = std::string(" ") + h.what;
    EXPECT_EQ(line.rfind(std::string("  ") + h.usage + " ", 0), 0u) << line;
    EXPECT_TRUE(line.size() >= what.size() && line.compare(line.size() - what.size(), what.size(), what) == 0)
        << "cut: " << line;
  }
}

// The shell on a terminal, fed by a played terminal: Ctrl-C at an empty
// prompt warns, a second one ends the session (destroying the action); a
// Ctrl-C while a command ran, or one that cancelled typed text, arms the
// ending as well.
class FakeTerminal final : public qorahost::TerminalInput {
 public:
  struct Step {
    PromptLine::Kind kind;
    std::string text;
    bool cancelledText = false;
    bool interruptedCommand = false;  // a Ctrl-C came while this line's command ran
  };
  explicit FakeTerminal(std::vector<Step> steps) : steps_(std::move(steps)) {}

  PromptLine Read() override {
    PromptLine line;
    if (next_ == steps_.size()) return line;
    const Step& step = steps_[next_++];
    line.kind = step.kind;
    line.text = step.text;
    line.cancelledText = step.cancelledText;
    return line;
  }
  void BeginCommand() override { ++commands; }
  bool EndCommand() override { return steps_[next_ - 1].interruptedCommand; }
  bool Remember(const std::string& line) override {
    remembered.push_back(line);
    return false;  // a history that cannot be written
  }
  std::string historyPath() const override { return "/no/such/history"; }
  const char* endKey() const override { return "Ctrl-Z and Enter"; }

  size_t unread() const { return steps_.size() - next_; }

  std::vector<std::string> remembered;
  int commands = 0;

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

TEST(QoraHostShell, CtrlCTwiceAtTheEmptyPromptEndsTheSession) {
  using Kind = PromptLine::Kind;
  FakeTerminal terminal({
      {Kind::kLine, "create"},
      {Kind::kCancelled, ""},                       // warns
      {Kind::kLine, "get NTMP", false, true},       // disarms, then Ctrl-C while it runs arms again
      {Kind::kCancelled, "", /*cancelledText=*/true},  // typed text cancelled: no warning, still armed
      {Kind::kCancelled, ""},                       // ends the session
      {Kind::kLine, "quit"},                        // never read
  });
  std::ostringstream text;
  qorahost::Reporter out(text, text, /*json=*/true, /*color=*/false);
  std::vector<nlohmann::json> printed;
  {
    qorahost::Session session(BadGetActionInterface, out, {});
    ASSERT_TRUE(session.Negotiate());
    text.str("");
    EXPECT_EQ(qorahost::RunTerminal(session, out, terminal).stopped, "");
  }
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) printed.push_back(nlohmann::json::parse(line));

  EXPECT_EQ(terminal.unread(), 1u);
  EXPECT_EQ(terminal.commands, 2);
  EXPECT_EQ(terminal.remembered, (std::vector<std::string>{"create", "get NTMP"}));
  std::vector<std::string> notes;
  std::vector<std::string> commands;
  for (const nlohmann::json& entry : printed) {
    // The shell's notes; the session's own about the bad module's participants aside.
    const std::string said = entry.value("text", "");
    if (entry["kind"] == "note" && said.rfind("participant ", 0) != 0) notes.push_back(said);
    if (entry["kind"] == "command") commands.push_back(entry["command"]);
  }
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "qora-host shell: 'help' lists the commands; 'quit', Ctrl-Z and Enter or Ctrl-C twice ends "
                       "the session.",
                       "the history cannot be written to /no/such/history",
                       "Ctrl-C again or Ctrl-Z and Enter ends the session.",
                       "interrupted: the call into the module had begun and has returned",
                       "end of the session: the host destroys the action",
                   }));
  EXPECT_EQ(commands, (std::vector<std::string>{"create", "get NTMP", "destroy"}));
}

}  // namespace
