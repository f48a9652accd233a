// The session fuzzer's oracle: the host core's contract model (qora/model.h)
// run beside the module. The fuzz host writes down what it sees of each call
// into the module (a Frame: its host calls with their answers, its trace
// lines, the calls back into the module made from inside its services, its
// status and the host's record afterwards); when a call made by the driver
// returns, the model predicts it and every difference is a finding, printed
// with the call, the prediction and what the module did.
//
// The model's state is the module's: a fresh model per input, with the trace
// level the input starts with (the one piece of module state that outlives
// ActionDestroy; the input sets it before anything else).
//
// Threading: single-threaded, like the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qora/model.h"

namespace korfuzz {

// A trace line; its function name and message are kept in LineText(),
// which every frame of the driver's call shares, so that writing a line down
// allocates nothing once the fuzzer runs.
struct ObservedLine {
  int32_t level = 0;
  uint32_t function = 0, functionLength = 0;  // in LineText()
  uint32_t message = 0, messageLength = 0;
  size_t callsBefore = 0;  // host calls of the call into the module before it

  std::string_view Function() const;
  std::string_view Message() const;
};
// Emptied when the driver's call has been checked.
std::string& LineText();

// What the host saw of one call into the module.
struct Frame {
  char label[96] = {};  // "GET NTMP for 0x100", for findings
  qora::CallInput input;
  std::vector<qora::ObservedCall> calls;
  std::vector<ObservedLine> lines;
  // Calls back into the module from inside this call's services, in order,
  // with their places (qora::CallBack's inLine and at).
  struct Nested {
    bool inLine = false;
    size_t at = 0;
    std::unique_ptr<Frame> frame;
  };
  std::vector<Nested> nested;
  int32_t status = 0;
  qora::RecordState after;  // the host's record once the call returned
};

// Starts the model for an input whose module runs at `traceLevel`.
void StartOracle(int32_t traceLevel);
// Predicts a call the driver made and aborts at its first difference.
void CheckWithOracle(const Frame& frame);

// Actions checked, and of them those the model predicted fully (the others
// were held to the host-visible invariants only).
struct OracleCounts {
  uint64_t actions = 0;
  uint64_t predicted = 0;
};
const OracleCounts& Counts();

}  // namespace korfuzz
