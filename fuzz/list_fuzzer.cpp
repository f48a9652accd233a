// Auto-enumeration list fuzzer: one input is one start-up of the action in
// which the host answers GET_AUTO_ENUM_LIST (910) with bytes and lengths from
// the input, the same way for both participants' tests. The module's list
// buffer is the module's own heap block; the host writes at most its stated
// length into it and poisons every byte behind the data length it reports, so
// that AddressSanitizer reports a read outside the buffer or outside the list.
// A second, independent reading of the list then says which participants must
// have been announced, and the host compares that with what was sent.
//
// Input layout: byte 0 the trace level (1 to 4), byte 1 the first answer's
// status (below 160 QORA_OK, below 224 QORA_E_NEED_LARGER_BUFFER, otherwise
// QORA_E_NOT_SUPPORTED), bytes 2-3 the size asked for with 1300 (little-endian,
// modulo 4096), byte 4 the second answer's status (coded as byte 1), byte 5
// how the data length is reported (below 128 the list's length, below 176 one
// more, below 208 the buffer length, otherwise bytes 6-9 as a 32-bit value),
// then the list text (fuzz_host.cpp, DecodeListText).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_host.h"
#include "qora_vocabulary.h"

namespace {

using korfuzz::Host;
using korfuzz::Reader;
using korfuzz::Require;

struct ListAnswer {
  int32_t firstStatus = QORA_OK;
  uint32_t neededSize = 0;
  int32_t secondStatus = QORA_OK;
  uint8_t lengthMode = 0;
  uint32_t reportedLength = 0;
  std::vector<uint8_t> text;
};

ListAnswer g_answer;
uint32_t g_callsInTest = 0;  // 910 calls answered for the current participant's test

int32_t DecodeListStatus(uint8_t choice) {
  if (choice < 160) return QORA_OK;
  if (choice < 224) return QORA_E_NEED_LARGER_BUFFER;
  return QORA_E_NOT_SUPPORTED;
}

uint32_t ReportedLength(const ListAnswer& answer, uint32_t written, uint32_t bufferLength) {
  if (answer.lengthMode < 128) return written;
  if (answer.lengthMode < 176) return written + 1;
  if (answer.lengthMode < 208) return bufferLength;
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

// --- An independent reading of the list -----------------------------------

unsigned char Folded(unsigned char c) {
  if (c == '_') c = ' ';
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

// Below, equal to or above zero as the token sorts before, with or after the
// name, comparing the mapped characters.
int Compare(std::string_view token, std::string_view name) {
  const size_t common = std::min(token.size(), name.size());
  for (size_t i = 0; i < common; ++i) {
    const unsigned char a = Folded(static_cast<unsigned char>(token[i]));
    const unsigned char b = Folded(static_cast<unsigned char>(name[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  if (token.size() == name.size()) return 0;
  return token.size() < name.size() ? -1 : 1;
}

int32_t NamedDomainType(std::string_view token) {
  constexpr std::string_view kPrefix = "QORA_DOMAIN_TYPE_";
  bool prefixed = token.size() >= kPrefix.size();
  for (size_t i = 0; prefixed && i < kPrefix.size(); ++i) {
    const char c = token[i] >= 'a' && token[i] <= 'z' ? char(token[i] - 32) : token[i];
    prefixed = c == kPrefix[i];
  }
  const std::span<const QoraDomainTypeRow> rows = DomainTypeTable();
  int lower = 0;
  int upper = int(rows.size()) - 1;
  int probe = int(rows.size()) / 2;
  while (lower <= upper) {
    std::string_view name = rows[size_t(probe)].name;
    if (!prefixed) name.remove_prefix(kPrefix.size());
    const int order = Compare(token, name);
    if (order == 0) return rows[size_t(probe)].number;
    if (order > 0) {
      lower = probe + 1;
    } else {
      upper = probe - 1;
    }
    probe = lower + (upper - lower) / 2;
  }
  return -1;
}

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
  std::string_view list(reinterpret_cast<const char*>(answer.text.data()),
                        std::min<size_t>(listed, written));
  list = list.substr(0, list.find('\0'));
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find('|', start), list.size());
    if (end > start && NamedDomainType(list.substr(start, end - start)) == domainType)
      return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const int32_t level = 1 + in.Byte() % 4;
  ListAnswer& answer = g_answer;
  answer = ListAnswer{};
  answer.firstStatus = DecodeListStatus(in.Byte());
  answer.neededSize = in.U16() % 4096u;
  answer.secondStatus = DecodeListStatus(in.Byte());
  answer.lengthMode = in.Byte();
  if (answer.lengthMode >= 208) answer.reportedLength = in.U32();
  answer.text.resize(answer.neededSize > 128 ? answer.neededSize : 128);
  answer.text.resize(korfuzz::DecodeListText(in, answer.text.data(), answer.text.size()));

  korfuzz::FuzzHost& host = Host();
  host = korfuzz::FuzzHost{};
  host.listAnswer = AnswerList;
  g_callsInTest = 0;
  korfuzz::SetModuleTraceLevel(level);

  ActionInterface record = korfuzz::HostInterface(level);
  void* slot = nullptr;
  const ActionInterface& module = korfuzz::ModuleRecord();
  const int32_t status = module.create(&record, &slot);
  Require(status == QORA_OK, "start-up failed although every other answer was QORA_OK");

  std::vector<int32_t> expected;
  if (ExpectAnnounced(answer, QORA_DOMAIN_TYPE_KORAX)) expected.push_back(QORA_DOMAIN_TYPE_KORAX);
  if (ExpectAnnounced(answer, QORA_DOMAIN_TYPE_DGFXMCP))
    expected.push_back(QORA_DOMAIN_TYPE_DGFXMCP);
  Require(host.announced == expected, "the announcements do not follow the list");
  const uint32_t callsPerTest = answer.firstStatus == QORA_E_NEED_LARGER_BUFFER ? 2 : 1;
  Require(host.listCalls == 2 * callsPerTest, "the list was not asked for once per participant");

  Require(module.destroy(nullptr) == QORA_OK, "ActionDestroy failed");
  host.listAnswer = nullptr;
  return 0;
}
