// A simulated QORA host session around one loaded kor_nvapi module: it plays
// the host through qora::Host, answers primitives from the simulated GPU
// and the host's own state (participant types, auto-enumeration list, NVAPI
// action switch, injected failures), assigns ids to announced participants,
// runs the contract audit on everything, and reports it all.
//
// One Session at a time per process (qora::Host is process-wide). Used from
// one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audit.h"
#include "gpu_model.h"
#include "host_fault.h"
#include "junit.h"
#include "output.h"
#include "platform.h"
#include "qora/host.h"
#include "script.h"
#include "timeline.h"

namespace qorahost {

struct SessionOptions {
  int32_t traceLevel = 4;               // handed to ActionCreate
  std::string autoEnumList;             // GET_AUTO_ENUM_LIST's answer
  std::map<uint16_t, int32_t> failures; // primitive -> injected status
  uint64_t stepMs = 100;                // simulated time before each call into the module (<= kMaxAdvanceMs)
  bool reportOnly = false;              // violations are reported but do not fail the run
  bool stableTimes = false;             // printed trace lines carry the simulated clock
  bool recordTimeline = false;          // keep what timeline() draws
  std::string name = "demo";            // the script as the run names it, for the report
  // The checked build is loaded: it reports the host's breaches, and the
  // findings the run expects must appear.
  bool checkedBuild = false;
  std::vector<HostFault> faults;        // committed once each, at their points of the session
};

// "GET_TEMPERATURE_SUR=QORA_E_NOT_SUPPORTED" (names or numbers); false with
// a message when either side names nothing or a number outside the host's
// vocabulary.
bool ParseFailure(const std::string& text, uint16_t* primitive, int32_t* status, std::string* error);

class Session {
 public:
  Session(GetActionInterfaceFn entry, Reporter& out, SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // GetActionInterface with the host's record, audited and reported; false
  // when the module refused it, or when the record cannot be called through
  // (recordProblem says why: a version or size other than the contract's, an
  // operation outside the module's code).
  bool Negotiate();
  const std::string& recordProblem() const { return recordProblem_; }

  // Runs one command. False when it is an expectation that failed.
  bool Execute(const Command& cmd);

  bool quitRequested() const { return quit_; }
  size_t failedExpectations() const { return failedExpectations_; }
  size_t violations() const { return audit_.count(); }
  // The checked build's reports on the host; those no expectation or fault
  // accounts for; the faults whose report did not come.
  size_t hostFindings() const { return findings_.size(); }
  size_t unexpectedHostFindings() const;
  size_t missingHostFindings() const;

  // Destroys the action if a create succeeded and no destroy followed, as a
  // host ending the session would; `file` and `line` name the place.
  void End(const std::string& file, int line);

  // Host calls by kind, statuses by name, expectations, violations, and
  // whether violations fail the run; in JSON also "ok" and "exitCode" (this
  // session's).
  void Summary();
  // 1 when an expectation failed, the simulated GPU lacked a primitive the
  // module executed (a 2404 of its own, not one injected with --fail), a
  // host finding was unexpected or missing, or (unless reportOnly) the audit
  // found a violation; else 0.
  int ExitStatus() const;
  const std::set<uint16_t>& unservedPrimitives() const { return unservedPrimitives_; }

  const Timeline& timeline() const { return timeline_; }
  size_t metExpectations() const { return metExpectations_; }
  // Every expectation, and every audited call that had a violation, in
  // order; then each host finding (failed when nothing expected it) and
  // each fault whose report did not come.
  std::vector<ReportCase> reportCases() const;

  const KoraxGpu& gpu() const { return gpu_; }
  const ContractAudit& audit() const { return audit_; }

 private:
  struct Participant {
    uint64_t id = 0;
    int32_t domainType = 0;
    std::string name;
    bool announced = false;
    std::string decoded;  // the record in words
  };

  // The calls into the module.
  void RunCreate(const Command& cmd);
  void RunDestroy(const Command& cmd);
  void RunGet(const Command& cmd);
  void RunSet(const Command& cmd);
  void RunEvent(const Command& cmd, uint32_t eventType, uint64_t participant, std::optional<int32_t> value,
                const std::string& shown);
  Operation BeginCall(const Command& cmd, OpKind kind);
  void FinishCall(const std::string& what, int32_t status, const std::string& answer = "",
                  nlohmann::json fields = nlohmann::json::object());
  // Prints the violations found since the last flush (after the line of the
  // call they concern) and files them as one report case.
  void FlushViolations(const std::string& name, const std::string& file, int line);
  void MarkCall(const Command& cmd, const std::string& where, const std::string& text, int32_t status);

  // Moves the simulated clock on, sampling the way for the timeline.
  void AdvanceClock(uint64_t milliseconds);
  void SampleTimeline(const KoraxGpu& gpu);  // does nothing unless recordTimeline
  void MarkTimeline(MarkKind kind, std::string label, std::string status, std::string where,
                    std::string detail);
  // The trace line as printed: with stableTimes, its milliseconds field
  // holds the simulated clock.
  std::string Printed(const std::string& traceLine) const;

  bool Expect(const Command& cmd);
  void Show(const std::string& topic);
  void Help();

  // Host findings: from the trace service or the debug output.
  void OnHostFinding(const HostFinding& finding, const std::string& printed, bool debugOutput);
  // Runs a call into the module; with the checked build, its debug output
  // is caught meanwhile and read for findings.
  template <typename Call>
  int32_t CallModule(Call call);
  void ReadDebugOutput(const std::string& text);
  // The faults of a kind and variant not yet committed, marked committed.
  std::vector<const HostFault*> TakeFaults(FaultKind kind, const std::string& what = "");
  std::vector<const HostFault*> TakeFaults(FaultKind kind, uint16_t primitive);
  // Runs a command the host fault makes, marked as such.
  void CommitCommand(const HostFault& fault, Command cmd);
  // A GET NTMP, the call a fault out of order makes.
  void CommitGet(const HostFault& fault);
  // The faults due after the first create or destroy are committed before
  // the next call into the module (or the summary), so that the script's
  // expectations on its own call still see that call.
  void CommitPending();
  void CommitAfterCreate();
  void CommitAfterDestroy();
  // A request from a thread of the host's own while `during` runs, started
  // inside the service call where `when` holds; joined after the call.
  using ServicePoint = std::function<bool(const qora::ServiceCall&)>;
  void ArmSideRequest(ServicePoint when, std::chrono::milliseconds hold);
  void JoinSideRequest();
  bool OnSideThread() const { return std::this_thread::get_id() != sessionThread_; }

  // The host's services.
  int32_t OnPrimitive(const qora::ServiceCall& call, QoraData* request, QoraData* response);
  int32_t AnswerPrimitive(const qora::ServiceCall& call, QoraData* request, QoraData* response,
                          std::string* note);
  int32_t OnSendEvent(const qora::ServiceCall& call, QoraData* data);
  int32_t OnRegisterEvent(const qora::ServiceCall& call);
  void OnTrace(const qora::TraceLine& line);

  // The summary's line naming the primitives the simulated GPU lacked, or "".
  std::string UnservedText() const;
  // The summary's lines on host findings and unmet faults, or "".
  std::string HostFindingsText() const;
  Participant& ParticipantFor(int32_t domainType, const std::string& name);
  void CountHostCall(const char* kind) { ++hostCalls_[kind]; }

  Reporter& out_;
  SessionOptions options_;
  qora::Host host_;
  GetActionInterfaceFn entry_ = nullptr;
  std::string recordProblem_;
  KoraxGpu gpu_;
  ContractAudit audit_;

  Timeline timeline_;

  bool nvapiOn_ = true;  // the host's own NVAPI action
  bool created_ = false; // a create succeeded and no destroy followed
  std::map<int32_t, Participant> participants_;  // by domain type
  std::vector<std::string> announced_;           // by the last create
  std::set<std::pair<uint64_t, uint32_t>> registrations_;

  // The call into the module under way, for the timeline.
  const Command* call_ = nullptr;
  bool inCall_ = false;  // a call into the module (or the negotiation) is under way
  std::vector<Violation> pending_;  // found during it, printed after its line
  std::vector<ReportCase> cases_;

  // What the last command did, for expectations.
  std::optional<int32_t> lastStatus_;
  std::string lastCall_;
  std::optional<uint32_t> lastValue_;
  std::vector<std::string> traceSince_;
  std::vector<uint16_t> primitivesSince_;

  std::map<std::string, size_t> hostCalls_;
  std::map<std::string, size_t> moduleCalls_;
  std::map<std::string, size_t> statuses_;
  size_t metExpectations_ = 0;
  size_t failedExpectations_ = 0;
  std::set<uint16_t> unservedPrimitives_;  // executed by the module, answered 2404 by the GPU's absence
  bool quit_ = false;

  struct SeenFinding {
    HostFinding finding;
    bool claimed = false;  // by an expectation or a fault
  };
  struct FaultState {
    HostFault fault;
    bool committed = false;
    bool met = false;
  };
  std::vector<SeenFinding> findings_;
  size_t findingsMark_ = 0;  // findings before the last call into the module
  std::vector<FaultState> faults_;  // fixed after construction: pointers into it hold
  std::vector<const HostFault*> withheldBy_;  // committed in the last create, keeping an announcement from it
  std::unique_ptr<DebugOutputCapture> capture_;  // with the checked build
  bool createdOnce_ = false;
  bool destroyedOnce_ = false;
  bool commitAfterCreate_ = false;
  bool commitAfterDestroy_ = false;
  std::optional<uint32_t> eventDataLength_;  // the next event's data length, in its 4-byte buffer (short-event)
  uint32_t autoEnumAsked_ = 0;               // second-1300: the size asked for the first time
  std::thread::id sessionThread_ = std::this_thread::get_id();
  std::thread side_;
};

}  // namespace qorahost
