// What docs/integrators.md tells someone who writes a host from it and the
// header alone, held through the export: the P1 record a request needs, the
// action-context slot, an empty auto-enumeration answer, the data of event
// 84, and the data length of a failed GET. Every test gets a freshly loaded
// module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kor_test_support.h"

namespace {

constexpr uint64_t kGpu = 0x0123456789ABCDEFull;
constexpr uint32_t kHostDataLength = 0xDDDD;
constexpr uint8_t kUntouched = 0xEE;

class HostWriterTest : public ModuleTest {};

// P1: only its buffer and buffer length are read. Any data type and any data
// length do; a buffer of at least 4 bytes is needed, longer ones are fine.
TEST_F(HostWriterTest, P1NeedsFourBytesOfBufferAndNothingElse) {
  StartAction(4);
  ASSERT_EQ(GetTemperature(kGpu), QORA_OK);
  struct P1Case {
    const char* name;
    uint32_t type;
    uint32_t bufferLength;
    uint32_t dataLength;
    int32_t status;
  } kCases[] = {
      {"string 4/4", QORA_DATA_STRING, 4, 4, QORA_OK},
      {"void, data length 0", QORA_DATA_VOID, 4, 0, QORA_OK},
      {"binary 8/0", QORA_DATA_BINARY, 8, 0, QORA_OK},
      {"a type no host uses", 0xFFFF, 4, 0xFFFFFFFF, QORA_OK},
      {"3 bytes", QORA_DATA_STRING, 3, 3, QORA_E_REQ_SIZE_TYPE_MISTMATCH},
  };
  for (const P1Case& c : kCases) {
    SCOPED_TRACE(c.name);
    char code[8] = {'N', 'T', 'M', 'P', 'x', 'x', 'x', 'x'};
    QoraData p1{c.type, code, c.bufferLength, c.dataLength};
    ValueRecord<uint32_t> response(QORA_DATA_UINT32);
    host().Script(GET_TEMPERATURE_SUR, PrimitiveAnswer::Value32(52));
    EXPECT_EQ(host().Get(kGpu, &p1, &response.record), c.status);
    if (c.status == QORA_OK) {
      EXPECT_EQ(response.value, 52u);
    }
    EXPECT_EQ(p1.type, c.type) << "P1 is the host's: the module writes nothing into it";
    EXPECT_EQ(p1.dataLength, c.dataLength);
  }
  // SET reads P1 the same way.
  char code[4] = {'N', 'G', 'O', 'A'};
  QoraData p1{QORA_DATA_VOID, code, 4, 0};
  ValueRecord<uint32_t> request(QORA_DATA_UINT32, 1);
  EXPECT_EQ(host().Set(kGpu, &p1, &request.record), QORA_OK);
}

// ActionCreate writes null into the slot whenever it gets as far as the
// start-up, a refused second ActionCreate included: the module keeps its
// state itself and hands the host no context.
TEST_F(HostWriterTest, ActionCreateWritesNullIntoTheContextSlot) {
  int sentinel = 0;
  ASSERT_EQ(host().Negotiate(4), QORA_OK);
  void* slot = &sentinel;
  EXPECT_EQ(host().CallCreate(&host().record(), &slot), QORA_OK);
  EXPECT_EQ(slot, nullptr);
  slot = &sentinel;
  EXPECT_EQ(host().CallCreate(&host().record(), &slot), QORA_E_UNSPECIFIED);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(host().Destroy(), QORA_OK);
}

// An empty auto-enumeration answer is status 0 with data length 0, or text
// whose first byte is NUL: both participants are announced.
TEST_F(HostWriterTest, AnEmptyAutoEnumerationAnswerAnnouncesBoth) {
  struct ListCase {
    const char* name;
    PrimitiveAnswer answer;
  } const kCases[] = {
      {"data length 0", PrimitiveAnswer::Zeros()},
      {"a NUL first", PrimitiveAnswer::Bytes({0, 'K', 'O', 'R', 'A', 'X'})},
      {"separators only", PrimitiveAnswer::Text("||")},
  };
  for (const ListCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Reload();
    host().Script(GET_AUTO_ENUM_LIST, c.answer);
    StartAction(0);
    EXPECT_EQ(host().Calls(ServiceKind::kSendEvent).size(), 2u);
  }
}

// Event 84's data is not read: a null record and an empty VOID record both
// unbind. A record whose buffer is shorter than its type's minimum is refused
// with 1302 before any event is looked at, 84 included.
TEST_F(HostWriterTest, Event84TakesANullOrAnEmptyRecord) {
  struct DataCase {
    const char* name;
    bool present;
    QoraData record;
    int32_t status;
  } const kCases[] = {
      {"null", false, {}, QORA_OK},
      {"empty VOID", true, QoraData{QORA_DATA_VOID, nullptr, 0, 0}, QORA_OK},
      {"empty UINT32", true, QoraData{QORA_DATA_UINT32, nullptr, 0, 0}, QORA_E_REQ_SIZE_TYPE_MISTMATCH},
  };
  for (const DataCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Reload();
    StartAction(4);
    ASSERT_EQ(GetTemperature(kGpu), QORA_OK);
    QoraData data = c.record;
    EXPECT_EQ(host().ReceiveEvent(kGpu, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, c.present ? &data : nullptr),
              c.status);
    EXPECT_EQ(host().Registrations().count({kGpu, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE}),
              c.status == QORA_OK ? 0u : 1u)
        << "unbinding unregisters 84";
  }
}

// A failed GET may still set the response's data length: 1205 (no power
// source yet) and a failing primitive set 4, and leave the buffer as it was.
// A host reads the status first.
TEST_F(HostWriterTest, AFailedGetMaySetTheDataLength) {
  StartAction(4);
  ASSERT_EQ(GetTemperature(kGpu), QORA_OK);
  struct GetCase {
    const char* name;
    const char (&code)[5];
    int32_t hostStatus;  // the primitive's answer (0: not reached)
    int32_t status;
  } const kCases[] = {
      {"no power source yet", "NPLH", 0, QORA_E_INVALID_REQUEST_TYPE},
      {"the primitive fails", "NTMP", QORA_E_NOT_SUPPORTED, QORA_E_NOT_SUPPORTED},
  };
  for (const GetCase& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.hostStatus != 0) host().Script(GET_TEMPERATURE_SUR, PrimitiveAnswer::Untouched(c.hostStatus));
    CodeRecord p1(c.code);
    uint8_t buffer[4];
    std::memset(buffer, kUntouched, sizeof buffer);
    QoraData response{QORA_DATA_UINT32, buffer, sizeof buffer, kHostDataLength};
    EXPECT_EQ(host().Get(kGpu, &p1.record, &response), c.status);
    EXPECT_EQ(response.dataLength, 4u);
    EXPECT_THAT(buffer, testing::Each(kUntouched));
  }
}

}  // namespace
