// The module's contract as a model, for the hosts that check it (the
// simulator's audit, the fuzz targets): the state the contract
// gives the module, and for each call into it what the contract makes it do
// given what the host answered: the host calls in order, the trace lines
// (level, function, message), the status it returns and the host's record
// as it must stand afterwards.
//
// The model reads only the host core's description of the contract
// (qora/contract.h) and the host's vocabulary (names, minimum sizes); it
// shares nothing with the module's code or tables. Where the contract leaves
// a choice open it follows the module's: event 44 takes its value only from
// a buffer of at least 4 bytes; "GEU0" answers QORA_E_NEED_LARGER_BUFFER with
// data length 4 into a buffer of less than 4 bytes; the SET failure warnings
// print 0 for a request buffer of less than 4 bytes; a call back into the
// module from inside a host call made under the context's lock is refused
// where it would take the lock.
//
// A call back into the module from inside a service (the fuzz host makes
// them) is predicted where the outer call's prediction reaches that service,
// on the state as it stands there, and moves the state on from there.
//
// A prediction runs when the call has returned, over what the host saw of
// it: each host call it predicts takes the host's answer to the call in the
// same place. Where the module left the contract's calls, the answers that
// follow are unknown; the prediction goes on with failures for them so that
// the state stays defined, and marks where it left.
//
// Not thread-safe; the audit owns one model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kor_iface_cpp.h"
#include "qora/contract.h"
#include "qora/host.h"

namespace qora {

enum class OpKind : uint8_t { kNone, kNegotiate, kCreate, kDestroy, kGet, kSet, kEvent };

// One call into the module, as the host makes it. The records are the
// host's and must live until the audit has seen the call end.
struct Operation {
  OpKind kind = OpKind::kNone;
  std::string label;                    // for findings: "get NTMP (script.qs:7)"
  uint64_t participant = 0;             // GET/SET: the requesting participant; event: its participant
  uint32_t eventType = 0;               // event
  const ActionInterface* iface = nullptr;  // create: the host's record
  QoraData* p1 = nullptr;               // GET/SET
  QoraData* hostRecord = nullptr;       // GET: the response; SET: the request; event: its data (or null)
};

// A record as it stood at one moment.
struct RecordState {
  bool present = false;
  uint32_t type = 0;
  const void* buffer = nullptr;
  uint32_t bufferLength = 0;
  uint32_t dataLength = 0;
  std::vector<uint8_t> bytes;  // the buffer's bytes, up to its buffer length

  static RecordState Of(const QoraData* record);
  uint32_t Word() const;  // the first four bytes, little-endian; 0 without them
};

// What the model reads of a call when it begins.
struct CallInput {
  OpKind kind = OpKind::kNone;
  uint64_t participant = 0;
  uint32_t eventType = 0;
  ActionInterface iface{};  // create
  bool ifacePresent = true;  // create: false for a null record
  bool slotPresent = true;   // create: false for a null action-context slot
  RecordState p1;
  RecordState record;  // the host's record, before the call

  static CallInput Of(const Operation& op);
};

// A host call: one the module made, or one the contract gives.
struct HostCall {
  qora::ServiceKind kind = qora::ServiceKind::kExecutePrimitive;
  uint64_t participant = 0;
  uint16_t primitive = 0;  // execute
  uint8_t instance = 0;    // execute
  uint32_t event = 0;      // register, send
  bool enable = false;     // register
  std::optional<int32_t> announced;  // send: the domain type of the record (none: unreadable)
};

// The host's answer to a call.
struct HostAnswer {
  int32_t status = 0;
  RecordState response;  // execute: the response as the host left it
};

struct ObservedCall {
  HostCall call;
  HostAnswer answer;
  size_t number = 0;  // the service call's number in the session, for findings
};

// A call back into the module that the host made from inside one of the
// services of a call: inside its `at`-th trace line, or its `at`-th host
// call, before the host answered it. `calls` are those the module made
// during the nested call.
struct CallBack {
  bool inLine = false;
  size_t at = 0;
  const CallInput* input = nullptr;
  std::span<const ObservedCall> calls;
};

struct ExpectedLine {
  int32_t level = 0;
  std::string function;
  qora::FormattedMessage message;
  size_t callsBefore = 0;  // host calls made before the line
};

// What the contract gives for one call.
struct Outcome {
  std::vector<HostCall> calls;
  std::vector<ExpectedLine> lines;
  int32_t status = 0;
  RecordState record;  // the host's record afterwards
  // The first of `calls` that the module did not make in its place.
  std::optional<size_t> leftAt;
  // The calls back into the module, in the order the prediction reached
  // their places (fewer than made when it never reached one).
  std::vector<Outcome> nested;
  // Set where the model cannot predict the call fully: why. The record and
  // the lines are then only as far as the model could tell.
  const char* unpredicted = nullptr;
};

class ContractModel {
 public:
  ContractModel() = default;
  // A module whose trace level outlived an ActionDestroy.
  explicit ContractModel(int32_t traceLevel) { state_.traceLevel = traceLevel; }

  // Predicts the call and moves the model's state on as the contract does.
  Outcome Predict(const CallInput& call, std::span<const ObservedCall> observed,
                  std::span<const CallBack> callBacks = {});
  // Takes an outcome back when its reader is done with it, so that the
  // next predictions reuse its memory (a fuzzer predicts millions).
  void Recycle(Outcome&& outcome);

  int32_t traceLevel() const { return state_.traceLevel; }
  int32_t powerSource() const { return state_.powerSource; }
  bool selfExists() const { return state_.self; }
  // The bound GPU participant, or kQoraNoParticipant.
  uint64_t bound() const { return state_.Bound(); }

  // The module's state as the contract defines it.
  struct State {
    int32_t traceLevel = qora::kTraceError;
    bool traceWriteStored = false;
    bool servicesStored = false;  // send event, register event, execute primitive
    bool self = false;            // the context record exists
    uint64_t participant = kQoraNoParticipant;
    bool nvapiEnabled = false;    // as the host answered the last NVAPI switch
    int32_t powerSource = qora::kPowerSourceNone;
    bool locked = false;          // a call holds the context's lock

    uint64_t Bound() const { return self && nvapiEnabled ? participant : kQoraNoParticipant; }
  };

 private:
  State state_;
  std::vector<std::string> spare_;  // the messages of recycled outcomes
  Outcome spareOutcome_;
};

}  // namespace qora
