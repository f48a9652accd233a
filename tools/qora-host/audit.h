// The contract audit: holds the module to the host contract in two ways.
//
// As each service call arrives it checks the call's form: the records the
// module hands the host (their types, buffers and lengths, the request and
// response of every primitive, the participant-create records, the trace
// line's record and format), the domain and the action type. When a call
// into the module returns, it asks its model of the contract (model.h) what
// the call had to do, given what the host answered, and reports every
// difference: a host call out of place or with other arguments, a trace line
// missing, extra or different (level, function, message, place), the status,
// the host's record afterwards. Where the module left the contract's host
// calls, the rest of the call is held to what holds on any path: the status
// among those the call may return, the bytes of a successful answer as the
// host's service wrote them, no line above the trace level.
//
// The audit follows the module from the host's side only: what the host gave
// it, what it called, what the host answered. The simulator tells it when
// each call into the module begins and ends and passes it every service call
// as it arrives; every finding goes to the sink at once, with the call it
// came from.
//
// Not thread-safe: the simulator calls into the module from one thread, and
// the module calls the host's services on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kor_iface_cpp.h"
#include "qora/model.h"
#include "qora/host.h"
#include "qora/trace_format.h"

namespace qorahost {

// The contract model lives in the host core, shared with the fuzz targets.
using qora::CallInput;
using qora::ExpectedLine;
using qora::ContractModel;
using qora::HostAnswer;
using qora::HostCall;
using qora::ObservedCall;
using qora::OpKind;
using qora::Operation;
using qora::Outcome;
using qora::RecordState;

struct Violation {
  std::string where;  // the operation and the service call
  std::string what;
  // For a difference from the model: what it concerns ("status", "response
  // bytes", "trace line", "host call", ...), what the module did and what the
  // contract gives (empty where there is nothing: a line missing, a call the
  // contract does not make). All empty for a check of a call's form.
  std::string aspect;
  std::string found;
  std::string expected;
};

// A line of the checked build on the host's side of the contract (its
// message begins "Error: host:" or "Warning: host:"). It says what the host
// did, not what the module does: the model never sees it, and it is no
// violation.
struct HostFinding {
  std::string where;  // the operation under way
  int32_t level = 0;
  std::string function;
  std::string source;
  int64_t line = 0;
  std::string text;  // the message, without its newline
  std::string traceLine;  // the whole line as the module wrote it
};

class ContractAudit {
 public:
  using Sink = std::function<void(const Violation&)>;
  using HostFindingSink = std::function<void(const HostFinding&)>;

  void SetSink(Sink sink) { sink_ = std::move(sink); }
  void SetHostFindingSink(HostFindingSink sink) { hostFindingSink_ = std::move(sink); }

  // The interface record after GetActionInterface.
  void CheckInterface(const ActionInterface& record, int32_t status, const std::string& label);
  // Whether a host may call through the record at all, asked after
  // CheckInterface and before any call: the version and size the module
  // wrote, and each operation in the module's code (`inCode`). The first
  // problem ("get 0x55d0c0a1b2c0 is not in the module's code"), or nullopt;
  // an operation outside the code is a violation of its own.
  std::optional<std::string> CheckCallable(const ActionInterface& record,
                                           const std::function<bool(const void*)>& inCode);

  // The records the operation points to must live until End.
  void Begin(Operation op);
  // `contextSlot` is the action-context slot after a create (ignored otherwise).
  void End(int32_t status, const void* contextSlot = nullptr);

  // A host finding goes to the host-finding sink, and only there; it is not
  // numbered among the service calls, so that the findings of the two builds
  // name the same calls.
  void OnTrace(const qora::TraceLine& line);
  // At the primitive's entry, with the records as the module passed them.
  void OnPrimitive(const qora::ServiceCall& call, const QoraData* request, const QoraData* response);
  // After the host answered it.
  void OnPrimitiveAnswered(const qora::ServiceCall& call, int32_t status, const QoraData* response);
  // With what the host answers.
  void OnSendEvent(const qora::ServiceCall& call, const QoraData* data, int32_t status);
  void OnRegisterEvent(const qora::ServiceCall& call, int32_t status);

  size_t count() const { return violations_.size(); }
  const std::vector<Violation>& violations() const { return violations_; }

  // The module's state as the contract gives it.
  int32_t traceLevel() const { return model_.traceLevel(); }
  int32_t powerSource() const { return model_.powerSource(); }
  uint64_t bound() const { return model_.bound(); }
  bool selfExists() const { return model_.selfExists(); }

 private:
  // A trace line as the host received it, read for the model.
  struct ObservedLine {
    size_t number = 0;       // the service call's number in the session
    size_t callsBefore = 0;  // host calls of the operation before it
    int32_t level = 0;
    std::optional<qora::TraceLineParts> parts;  // none: not in the line format (reported as it came)
  };

  void Report(const std::string& where, std::string what);
  void Differs(const std::string& where, std::string aspect, std::string found, std::string expected,
               std::string what);
  std::string Where(const qora::ServiceCall* call) const;
  std::string Where(const ObservedCall& call) const;
  void Observe(HostCall call, int32_t status);
  void CheckGetPrimitive(const qora::ServiceCall& call, const QoraData* request, const QoraData* response);
  void CheckSetPrimitive(const qora::ServiceCall& call, const QoraData* request, const QoraData* response);

  // The differences between the outcome and what the host saw.
  bool CompareCalls(const Outcome& outcome);  // false when the module left the contract's calls
  void CompareLines(const Outcome& outcome, bool byPlace);
  void CompareRecord(const RecordState& expected, const RecordState& found);
  void CheckAfterDivergence(const Outcome& outcome, int32_t status, int32_t traceLevel);

  Sink sink_;
  HostFindingSink hostFindingSink_;
  std::vector<Violation> violations_;
  ContractModel model_;
  Operation op_;
  CallInput input_;
  std::vector<ObservedCall> calls_;  // of the current operation
  std::vector<ObservedLine> lines_;
  std::optional<uint32_t> autoEnumNeeded_;  // the size the host asked for with 1300
  size_t serviceCalls_ = 0;                 // numbers the calls in findings, from 1
};

}  // namespace qorahost
