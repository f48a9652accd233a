// The host side of the fuzz targets: the host core's qora::Host with services
// of its own (qora::DirectServices, so that no record is copied), whose every
// answer comes from the fuzzer's input (fuzz_input.h), and whose every buffer
// sits on the heap at exactly its stated length, so that AddressSanitizer
// reports any byte the module reads or writes outside what it was given.
//
// The module is linked into the fuzz targets (a fuzz-only static build of its
// sources with coverage instrumentation), so its globals persist from input to
// input; every input is therefore run as create ... destroy, which takes the
// module back to its loaded state, and the trace level, which survives
// destroy, is set afresh at the start of each input. The host is made anew
// for each input.
//
// Every call into the module is written down in a Frame (oracle.h) as the
// services see it, and checked against the contract model when the driver's
// call returns.
//
// Besides the sanitizers, the host checks the boundary contract itself: the
// fixed values of every service call, the shape of every record the module
// passes (held against the host core's contract, qora/contract.h), the
// format of every trace line, and that the module leaves the host's records
// alone except for the fields it may write. A broken check prints what broke
// and aborts, which the fuzzer reports as a finding.
//
// Threading: single-threaded, like libFuzzer's driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "kor_iface_cpp.h"
#include "oracle.h"
#include "qora/host.h"

namespace korfuzz {

// A host buffer of exactly `length` bytes on the heap (a unique allocation
// also for length 0, so that any access is out of bounds).
class HeapBuffer {
 public:
  explicit HeapBuffer(size_t length);
  uint8_t* data() { return bytes_.get(); }
  size_t size() const { return length_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t length_;
};

// A QoraData record the host made, with its buffer, and a snapshot of both
// for the checks after the call.
struct HostRecord {
  bool present = true;
  QoraData record{};
  std::unique_ptr<HeapBuffer> buffer;
  QoraData before{};
  std::vector<uint8_t> bytesBefore;

  QoraData* pointer() { return present ? &record : nullptr; }
  void Snapshot();
  // Aborts unless type, buffer pointer and buffer length are as before.
  void RequireFieldsKept(const char* what) const;
  // Aborts unless the data length is as before.
  void RequireDataLengthKept(const char* what) const;
  // Aborts unless the buffer bytes in [from, to) are as before.
  void RequireBytesKept(const char* what, size_t from, size_t to) const;
};

// Builds a record from the input: its header (fuzz_input.h), then the
// buffer's content.
void DecodeRecord(Reader& in, HostRecord& out, uint32_t typicalType, uint32_t typicalLength);

// How the host answers GET_AUTO_ENUM_LIST (910), for the list fuzzer; without
// one the host reads the answer from the input.
using ListAnswerFn = int32_t (*)(QoraData* response);

// A call back into the module from inside a service (GET, SET or an event),
// decoded from the input by the session fuzzer.
using NestedCallFn = void (*)(Reader& in);

// The host of one input, and the current one while it lives (one at a time).
struct FuzzHost {
  // `answers` is the answers' source (null: every service answers as a
  // well-behaved host does, QORA_OK with zeros and GET_PARTICIPANT_TYPE 44).
  // Negotiates the interface once and aborts if the module refuses.
  FuzzHost(Reader* answers, ListAnswerFn listAnswer, NestedCallFn nestedCall);
  ~FuzzHost();
  FuzzHost(const FuzzHost&) = delete;
  FuzzHost& operator=(const FuzzHost&) = delete;

  // An interface record as this host fills it: type 2, size 222, the trace
  // level and the four services, with the module's half as negotiated.
  ActionInterface Interface(int32_t traceLevel);

  // Sets the module's trace level through QORA_EVENT_LOG_VERBOSITY_CHANGED,
  // which the module accepts in every state.
  void SetModuleTraceLevel(int32_t level);

  Reader* in;
  ListAnswerFn listAnswer;
  NestedCallFn nestedCall;     // may run inside a service at depth 1
  int depth = 0;               // calls into the module in progress on this stack
  bool nestingAllowed = true;  // false while ActionDestroy runs

  // Module calls of the services other than trace write; while no services
  // are stored they must not change.
  uint64_t conversationCalls = 0;
  uint64_t traceLines = 0;
  // Domain types of the participants announced (send event 18).
  std::vector<int32_t> announced;
  uint32_t listCalls = 0;

  // The calls into the module in progress, innermost last; the services
  // write what they see into the innermost.
  std::vector<Frame*> frames;
  // Hands a call that has returned to the oracle: a call back goes into the
  // call it came from, at the place it was made; a call of the driver's is
  // checked at once.
  void Finish(Frame&& frame);
  bool callBackInLine = false;
  size_t callBackAt = 0;
  size_t serviceCalls = 0;

  // The host core hands every service call to these, uncopied.
  qora::DirectServices services;
  qora::Host host;
};

FuzzHost& Current();

// Poisons the bytes of a module buffer that lie behind the data length the
// host reports, so that reading them is reported like an overread.
void PoisonBehindData(QoraData* response);

// With KOR_FUZZ_VERBOSE set in the environment, prints a line about what the
// host saw or did (for reading what a crashing input does); otherwise nothing.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints the broken rule and aborts.
[[noreturn]] void Fail(const char* rule);
inline void Require(bool holds, const char* rule) {
  if (!holds) Fail(rule);
}

}  // namespace korfuzz
