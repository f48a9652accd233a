// The contract audit: checks every record the module hands the host, and the
// choices it makes on the host's behalf, against the host contract.
//
// The audit follows the module from the host's side only (what the host gave
// it, what it called, what the host answered) and keeps its own view of the
// module's state: trace level, cached power source, bound participant. The
// simulator tells it when each call into the module begins and ends, and
// passes it every service call as it arrives; every finding goes to the sink
// at once, with the call it came from.
//
// Not thread-safe: the simulator calls into the module from one thread, and
// the module calls the host's services on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kor_iface.h"
#include "qora/host.h"

namespace qorahost {

enum class OpKind : uint8_t { kNone, kNegotiate, kCreate, kDestroy, kGet, kSet, kEvent };

// One call into the module, as the host made it.
struct Operation {
  OpKind kind = OpKind::kNone;
  std::string label;             // for findings: "GET NTMP (script.qs:7)"
  uint64_t participant = 0;      // GET/SET: the requesting participant; event: its participant
  uint32_t code = 0;             // GET/SET: the action code
  uint32_t eventType = 0;        // event
  int32_t eventValue = 0;        // events 34 and 44
  bool eventHasValue = false;
  int32_t createTraceLevel = 0;  // create: the level in the host's record
  QoraData* hostRecord = nullptr;      // SET: the host's request; GET: the host's response
  std::vector<uint8_t> responseBefore; // GET: the response buffer before the call
};

struct Violation {
  std::string where;  // the operation and the service call
  std::string what;
};

class ContractAudit {
 public:
  using Sink = std::function<void(const Violation&)>;

  void SetSink(Sink sink) { sink_ = std::move(sink); }

  // The interface record after GetActionInterface.
  void CheckInterface(const ActionInterface& record, int32_t status, const std::string& label);

  void Begin(Operation op);
  // `contextSlot` is the action-context slot after a create (ignored otherwise).
  void End(int32_t status, const void* contextSlot = nullptr);

  void OnTrace(const qora::TraceLine& line);
  // At the primitive's entry, with the records as the module passed them.
  void OnPrimitive(const qora::ServiceCall& call, const QoraData* request, const QoraData* response);
  // After the host answered it.
  void OnPrimitiveAnswered(const qora::ServiceCall& call, int32_t status, const QoraData* response);
  void OnSendEvent(const qora::ServiceCall& call, const QoraData* data);
  void OnRegisterEvent(const qora::ServiceCall& call);

  size_t count() const { return violations_.size(); }
  const std::vector<Violation>& violations() const { return violations_; }

  // The module's state as the host sees it.
  int32_t traceLevel() const { return traceLevel_; }
  int32_t powerSource() const { return powerSource_; }
  uint64_t bound() const { return bound_; }
  bool selfExists() const { return selfExists_; }

 private:
  struct Executed {
    uint16_t id;
    int32_t status;
    std::vector<uint8_t> answer;  // the response buffer as the host left it
    uint32_t answerLength;
  };

  void Report(const std::string& where, std::string what);
  std::string Where(const qora::ServiceCall* call) const;
  void CheckSurrogate(const qora::ServiceCall& call, const std::string& where, const char* direction);
  void CheckGetPrimitive(const qora::ServiceCall& call, const QoraData* request, const QoraData* response);
  void CheckSetPrimitive(const qora::ServiceCall& call, const QoraData* request, const QoraData* response);
  void EndGet(int32_t status);
  void EndSet(int32_t status);
  // The surrogate primitive the current GET/SET must execute, or 0 for none;
  // `known` is false for codes outside the direction's table.
  uint16_t ExpectedSurrogate(bool* known, uint8_t* instance) const;

  Sink sink_;
  std::vector<Violation> violations_;
  Operation op_;
  std::vector<Executed> executed_;     // surrogate primitives of the current operation
  std::optional<uint32_t> autoEnumNeeded_;  // the size the host asked for with 1300
  size_t serviceCalls_ = 0;            // numbers the calls in findings, from 1
  bool typeAnswered44_ = false;        // GET_PARTICIPANT_TYPE answered 44 in this operation
  int registeredMask_ = 0;             // a bit per followed event (un)registered in this operation
  bool disabledNvapi_ = false;         // 809 executed in this operation
  size_t announcements_ = 0;
  size_t primitivesInOperation_ = 0;

  int32_t traceLevel_ = 1;
  int32_t pendingTraceLevel_ = 1;
  int32_t powerSource_ = -1;
  uint64_t bound_ = kQoraNoParticipant;
  bool nvapiFlag_ = false;
  bool selfExists_ = false;
  bool servicesStored_ = false;  // by a create, until the next destroy
};

}  // namespace qorahost
