// The action codes the module serves, held against the contract from the
// module's side: every four-character code over [0-9A-Z] (36^4 in each
// direction) goes to a bound module through its export, and exactly the
// contract's codes are served; every other one is refused with
// QORA_E_NOT_IMPLEMENTED before the module asks the host anything. A row
// that the module has and the contract lacks shows here, even when it reuses
// a primitive of another row.
//
// The sweep makes 3.4 million calls, so the host answers them through its
// direct services (nothing recorded or copied) at trace level 1, where a
// refused code traces nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "kor_test_support.h"

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t kLetters = sizeof kAlphabet - 1;
constexpr size_t kCodeSpace = kLetters * kLetters * kLetters * kLetters;
constexpr uint64_t kGpu = 0x10;
constexpr uint8_t kUntouched = 0xEE;
constexpr uint32_t kHostDataLength = 0xDDDD;

// What the module asked of the host since the last Reset, counted without a
// copy or an allocation.
struct Calls {
  size_t services = 0;  // of every kind
  size_t primitives = 0;
  uint16_t lastPrimitive = 0;

  void Reset() { *this = Calls{}; }
};

int32_t CountTrace(void* context, QoraData*, int32_t) {
  ++static_cast<Calls*>(context)->services;
  return QORA_OK;
}
int32_t CountSend(void* context, uint64_t, uint32_t, uint16_t, QoraData*) {
  ++static_cast<Calls*>(context)->services;
  return QORA_OK;
}
int32_t CountRegister(void* context, uint64_t, uint16_t, uint32_t, uint32_t, uint8_t) {
  ++static_cast<Calls*>(context)->services;
  return QORA_OK;
}
// Every primitive succeeds without writing: the module's zeroed answer is
// what it copies back.
int32_t CountPrimitive(void* context, uint64_t, uint16_t primitiveId, uint16_t, uint8_t, QoraData*,
                       QoraData*) {
  auto& calls = *static_cast<Calls*>(context);
  ++calls.services;
  ++calls.primitives;
  calls.lastPrimitive = primitiveId;
  return QORA_OK;
}

uint32_t CodeAt(size_t index) {
  uint32_t code = 0;
  for (int position = 0; position < 4; ++position, index /= kLetters)
    code |= uint32_t(uint8_t(kAlphabet[index % kLetters])) << (8 * position);
  return code;
}

std::string CodeText(uint32_t code) {
  char text[5] = {};
  std::memcpy(text, &code, 4);
  return text;
}

bool InAlphabet(const char* code) {
  for (int i = 0; i < 4; ++i)
    if (std::strchr(kAlphabet, code[i]) == nullptr || code[i] == '\0') return false;
  return true;
}

class CodeSpaceTest : public kortest::ModuleTest {
 protected:
  // Creates, binds kGpu and reports AC through the recording host, then
  // answers through the counting services (the destroy at the end too).
  void SetUp() override {
    ModuleTest::SetUp();
    StartAction(kTraceLevel);
    ASSERT_EQ(GetTemperature(kGpu), QORA_OK);
    ValueRecord<int32_t> ac(QORA_DATA_UINT32, qora::kPowerSourceAc);
    ASSERT_EQ(host().ReceiveEvent(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED, &ac.record),
              QORA_OK);
    host().SetDirectServices(&services_);
  }

  static constexpr int32_t kTraceLevel = 1;
  Calls calls_;
  qora::DirectServices services_{&calls_, CountTrace, CountSend, CountRegister, CountPrimitive};
};

// The primitive a served row must have executed at AC, if any.
template <typename Row>
void ExpectServed(const Row& row, int32_t status, const Calls& calls) {
  EXPECT_EQ(status, QORA_OK) << row.code;
  const std::optional<uint16_t> primitive = qora::PrimitiveFor(row, qora::kPowerSourceAc);
  EXPECT_EQ(calls.primitives, primitive ? 1u : 0u) << row.code;
  if (primitive) {
    EXPECT_EQ(calls.lastPrimitive, *primitive) << row.code;
  }
}

TEST_F(CodeSpaceTest, GetServesExactlyTheContractsCodes) {
  for (const qora::GetCodeRow& row : qora::GetCodes()) ASSERT_TRUE(InAlphabet(row.code)) << row.code;
  std::set<uint32_t> served;
  size_t refusedWrongly = 0;
  uint32_t code = 0;
  uint8_t bytes[16];
  QoraData p1{QORA_DATA_UINT32, &code, sizeof code, sizeof code};
  for (size_t index = 0; index < kCodeSpace; ++index) {
    code = CodeAt(index);
    std::memset(bytes, kUntouched, sizeof bytes);
    QoraData response{QORA_DATA_BINARY, bytes, sizeof bytes, kHostDataLength};
    calls_.Reset();
    const int32_t status = host().Get(kGpu, &p1, &response);
    if (const qora::GetCodeRow* row = qora::FindGetCode(code)) {
      served.insert(code);
      ExpectServed(*row, status, calls_);
      continue;
    }
    if (status == QORA_E_NOT_IMPLEMENTED && calls_.services == 0 && response.dataLength == kHostDataLength &&
        bytes[0] == kUntouched && bytes[15] == kUntouched)
      continue;
    served.insert(code);
    if (++refusedWrongly <= 10)
      ADD_FAILURE() << "GET \"" << CodeText(code) << "\" is not in the contract, yet answered " << status
                    << " after " << calls_.services << " host calls";
  }
  EXPECT_EQ(refusedWrongly, 0u);
  EXPECT_EQ(served.size(), qora::GetCodes().size());
  EXPECT_EQ(served.size(), 23u);
}

TEST_F(CodeSpaceTest, SetServesExactlyTheContractsCodes) {
  for (const qora::SetCodeRow& row : qora::SetCodes()) ASSERT_TRUE(InAlphabet(row.code)) << row.code;
  std::set<uint32_t> served;
  size_t refusedWrongly = 0;
  uint32_t code = 0;
  uint32_t value = 1;
  QoraData p1{QORA_DATA_UINT32, &code, sizeof code, sizeof code};
  QoraData request{QORA_DATA_UINT32, &value, sizeof value, sizeof value};
  for (size_t index = 0; index < kCodeSpace; ++index) {
    code = CodeAt(index);
    calls_.Reset();
    const int32_t status = host().Set(kGpu, &p1, &request);
    if (const qora::SetCodeRow* row = qora::FindSetCode(code)) {
      served.insert(code);
      ExpectServed(*row, status, calls_);
      continue;
    }
    if (status == QORA_E_NOT_IMPLEMENTED && calls_.services == 0) continue;
    served.insert(code);
    if (++refusedWrongly <= 10)
      ADD_FAILURE() << "SET \"" << CodeText(code) << "\" is not in the contract, yet answered " << status
                    << " after " << calls_.services << " host calls";
  }
  EXPECT_EQ(refusedWrongly, 0u);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(served.size(), qora::SetCodes().size());
  EXPECT_EQ(served.size(), 18u);
}

}  // namespace
