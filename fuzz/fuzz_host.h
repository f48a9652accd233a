// The host side of the fuzz targets: a QORA host whose every answer comes from
// the fuzzer's input, and whose every buffer sits on the heap at exactly its
// stated length, so that AddressSanitizer reports any byte the module reads or
// writes outside what it was given.
//
// The module is linked into the fuzz targets (a fuzz-only static build of its
// sources with coverage instrumentation), so its globals persist from input to
// input; every input is therefore run as create ... destroy, which takes the
// module back to its loaded state, and the trace level, which survives
// destroy, is set afresh at the start of each input.
//
// Besides the sanitizers, the host checks the boundary contract itself: the
// fixed values of every service call, the shape of every record the module
// passes, and that the module leaves the host's records alone except for the
// fields it may write. A broken check prints what broke and aborts, which the
// fuzzer reports as a finding.
//
// Threading: single-threaded, like libFuzzer's driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kor_iface.h"

namespace korfuzz {

// Reads the input front to back; past its end every read yields zeros.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return position_ >= size_; }
  size_t remaining() const { return empty() ? 0 : size_ - position_; }

  uint8_t Byte();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  // Copies up to `count` input bytes into `out` and zero-fills the rest.
  void Fill(uint8_t* out, size_t count);

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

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
  bool present = true;     // false: the module gets a null record pointer
  bool nullBuffer = false;  // true: the record's buffer pointer is null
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

// Builds a record from the input: presence, null buffer, type, buffer length
// and data length, and the buffer's content. `typicalType` and
// `typicalLength` are what a well-behaved host passes most of the time.
void DecodeRecord(Reader& in, HostRecord& out, uint32_t typicalType, uint32_t typicalLength);

// A status as a host answers: mostly QORA_OK, often one the module treats
// specially, sometimes any 32-bit value.
int32_t DecodeStatus(Reader& in);

// Text for the auto-enumeration list: raw bytes mixed with domain-type names
// in their various spellings, separators and near misses. Writes at most
// `capacity` bytes and returns how many.
size_t DecodeListText(Reader& in, uint8_t* out, size_t capacity);

// How the host answers GET_AUTO_ENUM_LIST (910). Set by the list fuzzer; the
// session fuzzer leaves it null and the host reads the answer from the input.
using ListAnswerFn = int32_t (*)(QoraData* response);

// A call back into the module from inside a service (GET, SET or an event),
// decoded from the input by the session fuzzer.
using NestedCallFn = void (*)(Reader& in);

// The host's state and counters.
struct FuzzHost {
  Reader* in = nullptr;  // the answers' source, while an input runs
  int depth = 0;         // calls into the module in progress on this stack
  ListAnswerFn listAnswer = nullptr;
  NestedCallFn nestedCall = nullptr;  // may run inside a service at depth 1
  bool nestingAllowed = true;         // false while ActionDestroy runs

  // Module calls of the services other than trace write; while no services
  // are stored they must not change.
  uint64_t conversationCalls = 0;
  uint64_t traceLines = 0;
  // Domain types of the participants announced (send event 18) since reset.
  std::vector<int32_t> announced;
  uint32_t listCalls = 0;
};

FuzzHost& Host();

// The module's five operations, from one GetActionInterface at start-up.
const ActionInterface& ModuleRecord();

// An interface record as this host fills it: type 2, size 222, the trace
// level and the four services; the module's half copied from ModuleRecord().
ActionInterface HostInterface(int32_t traceLevel);

// Sets the module's trace level through QORA_EVENT_LOG_VERBOSITY_CHANGED,
// which the module accepts in every state.
void SetModuleTraceLevel(int32_t level);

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
