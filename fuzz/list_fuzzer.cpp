// Auto-enumeration list fuzzer: one input is one start-up of the action in
// which the host answers GET_AUTO_ENUM_LIST (910) with bytes and lengths from
// the input, the same way for both participants' tests. The module's list
// buffer is the module's own heap block; the host writes at most its stated
// length into it and poisons every byte behind the data length it reports, so
// that AddressSanitizer reports a read outside the buffer or outside the list.
// The list as the host wrote it, read by the oracle (list_oracle.h: the
// list's rules read directly, apart from the module's code and vocabulary),
// then says which participants must have been announced, and the host
// compares that with what was sent, for every list.
//
// Input layout (fuzz_input.h, ListAnswer): the trace level, the first
// answer's status, the size asked for with QORA_E_NEED_LARGER_BUFFER, the
// second answer's status, how the data length is reported, then the list
// text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz_host.h"
#include "list_oracle.h"
#include "qora/contract.h"
#include "qora_vocabulary.h"

namespace {

using korfuzz::ListAnswer;
using korfuzz::Reader;
using korfuzz::Require;

ListAnswer g_answer;
uint32_t g_callsInTest = 0;  // 910 calls answered for the current participant's test

uint32_t ReportedLength(const ListAnswer& answer, uint32_t written, uint32_t bufferLength) {
  switch (answer.length) {
    case ListAnswer::Length::kWritten:
      return written;
    case ListAnswer::Length::kOneMore:
      return written + 1;
    case ListAnswer::Length::kBuffer:
      return bufferLength;
    case ListAnswer::Length::kGiven:
      break;
  }
  return answer.reportedLength;
}

// The host's side of 910: a first call with the module's 128 bytes, and
// after a 1300 one more with the size asked for.
int32_t AnswerList(QoraData* response) {
  const bool first = g_callsInTest % 2 == 0 || g_answer.firstStatus != QORA_E_NEED_LARGER_BUFFER;
  ++g_callsInTest;
  if (first) {
    Require(response->bufferLength == 128, "the first list buffer is not 128 bytes");
  } else {
    Require(response->bufferLength == g_answer.neededSize,
            "the enlarged list buffer is not the size asked for");
  }
  const int32_t status = first ? g_answer.firstStatus : g_answer.secondStatus;
  if (status == QORA_E_NEED_LARGER_BUFFER) {
    response->dataLength = g_answer.neededSize;
    return status;
  }
  const uint32_t written =
      uint32_t(std::min<size_t>(g_answer.text.size(), response->bufferLength));
  if (written != 0) std::memcpy(response->buffer, g_answer.text.data(), written);
  response->dataLength = ReportedLength(g_answer, written, response->bufferLength);
  korfuzz::PoisonBehindData(response);
  return status;
}

// --- What the list says ---------------------------------------------------------

// Whether the participant of `domainType` is to be announced after the host
// answered as `answer` says.
bool ExpectAnnounced(const ListAnswer& answer, int32_t domainType) {
  uint32_t bufferLength = 128;
  int32_t status = answer.firstStatus;
  if (status == QORA_E_NEED_LARGER_BUFFER) {
    bufferLength = answer.neededSize;
    status = answer.secondStatus;
  }
  if (status != QORA_OK) return false;
  const uint32_t written = uint32_t(std::min<size_t>(answer.text.size(), bufferLength));
  const size_t listed = std::min(ReportedLength(answer, written, bufferLength), bufferLength);
  // Bytes the host did not write are the zeros the module filled in.
  const std::string_view list(reinterpret_cast<const char*>(answer.text.data()),
                              std::min<size_t>(listed, written));
  return !korfuzz::ListNamesDomainType(list, domainType);
}

uint64_t g_inputs = 0;
uint64_t g_listsCompared = 0;

void PrintOracleShare() {
  std::fprintf(stderr, "oracle: %llu inputs, %llu lists compared\n", static_cast<unsigned long long>(g_inputs),
               static_cast<unsigned long long>(g_listsCompared));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(PrintOracleShare);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ++g_inputs;
  Reader in(data, size);
  g_answer = korfuzz::DecodeListAnswer(in);
  const ListAnswer& answer = g_answer;
  g_callsInTest = 0;
  korfuzz::FuzzHost host(nullptr, AnswerList, nullptr);
  host.SetModuleTraceLevel(answer.traceLevel);

  ActionInterface record = host.Interface(answer.traceLevel);
  void* slot = nullptr;
  Require(host.host.CallCreate(&record, &slot) == QORA_OK,
          "start-up failed although every other answer was QORA_OK");

  std::vector<int32_t> expected;
  for (const qora::ParticipantFacts& participant : qora::Participants())
    if (ExpectAnnounced(answer, participant.domainType)) expected.push_back(participant.domainType);
  Require(host.announced == expected, "the announcements do not follow the list");
  g_listsCompared += qora::Participants().size();
  const uint32_t callsPerTest = answer.firstStatus == QORA_E_NEED_LARGER_BUFFER ? 2 : 1;
  Require(host.listCalls == qora::Participants().size() * callsPerTest,
          "the list was not asked for once per participant");

  Require(host.host.Destroy() == QORA_OK, "ActionDestroy failed");
  return 0;
}
