// GET and SET requests end to end: every row of both action tables at each
// power source, with a succeeding and a failing primitive, and the checks that
// come before and after a row (presence, sizes, unknown codes, a participant
// unbound in between). Every test gets a freshly loaded module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kor_test_support.h"

namespace {

// A participant id that needs all 64 bits.
constexpr uint64_t kGpu = 0x0123456789ABCDEFull;
// Fill byte for the response buffers: a byte that still reads 0xEE after a call was not written.
// The table tests' scripted answers start at 0x70 or lower, and 0x70 plus the last offset of a
// 24-byte buffer is 0x87, so no answer byte can pass for an untouched one.
constexpr uint8_t kUntouched = 0xEE;
// Data length the response records hold before a call. It is larger than the 24-byte buffer and
// than the lengths expected after a write, so finding it afterwards shows that the module left the
// field alone. An unknown GET code therefore traces it back as the response length.
constexpr uint32_t kHostDataLength = 0xDDDD;

// The line a request traces when the participant is already bound. It has level 3, so Shown drops
// it for the quiet path, and its presence at level 3 shows that the request did not bind again.
ExpectedLine AlreadyLoaded() {
  return {3, "InitializeNvapi", kAction,
          "Info: NV Participant instance already loaded as: [" + std::to_string(kGpu) + "]"};
}

// Warnings have level 2, so they are expected at both table levels; Shown never filters them out
// at 3 or at 2.
ExpectedLine Warning(const std::string& function, const std::string& message) {
  return {2, function, kAction, message};
}

// One power source the module may have cached: none reported yet, or the
// value of an event 44.
struct PowerStep {
  const char* name;
  // When false, no event is sent and the value is merely what the expectations are computed from.
  bool event;
  int32_t value;
};

// The step without an event has to stay first: the cached source lasts as long as the action, and
// nothing in these tests returns it to the unreported state. The value 5 is still accepted by the
// event with QORA_OK; it shows up later, when a row that chooses its primitive by power source
// finds none for it.
constexpr PowerStep kPowerSteps[] = {{"NoEventYet", false, qora::kPowerSourceNone},
                                     {"AC", true, qora::kPowerSourceAc},
                                     {"DC", true, qora::kPowerSourceDc},
                                     {"Unusable", true, 5}};

// Where a request meets its checks: before binding, or bound at a trace
// level (at level 2 a bound request that passes them writes no line).
struct CheckPhase {
  const char* name;
  // Decides two things in StartAt: whether a GET binds the participant first, and whether the
  // power source event must succeed or be refused as not initialized.
  bool bound;
  int32_t level;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the phase name where it
// would otherwise dump the bytes of the struct.
void PrintTo(const CheckPhase& phase, std::ostream* out) { *out << phase.name; }

// The module's side of the boundary, as the host sees it.
class BridgeTest : public kortest::ModuleTest {
 protected:
  // Starts the action at `level` and binds kGpu with a GET "NTMP"; the
  // records start empty afterwards.
  void StartBound(int32_t level) {
    StartAction(level);
    // Shown filters with this copy of the level, so it has to be set together with the level the
    // action is started at.
    level_ = level;
    ASSERT_EQ(GetTemperature(kGpu), QORA_OK);
    // The binding GET leaves its own service calls, trace lines and possibly scripted answers.
    // Both are cleared so that a test which expects exactly one call, or none, sees just what its
    // own request caused.
    host().ClearRecords();
    host().ClearScript();
  }

  // Event 34: `level` is the trace level from now on.
  void SetTraceLevel(int32_t level) {
    ValueRecord<int32_t> data(QORA_DATA_UINT32, level);
    ASSERT_EQ(host().ReceiveEvent(kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED,
                                  &data.record),
              QORA_OK);
    // Copied only after the event was accepted. If the module kept its old level, the filter in
    // Shown would otherwise expect lines for a level that is not in force.
    level_ = level;
  }

  // Those of `lines` that the trace level lets through.
  std::vector<ExpectedLine> Shown(std::vector<ExpectedLine> lines) const {
    // A line is dropped when its level number is above the current one. With level_ at 2,
    // AlreadyLoaded (3) goes and a Warning (2) stays; with level_ at 3 both stay. The parameter is
    // taken by value, so the caller's list is left as it was.
    std::erase_if(lines, [this](const ExpectedLine& line) { return line.level > level_; });
    return lines;
  }

  // Returns the status instead of checking it, because the right answer depends on the binding:
  // QORA_OK when bound, QORA_E_NOT_INITIALIZED when not.
  int32_t PowerSourceEvent(int32_t value) {
    ValueRecord<int32_t> data(QORA_DATA_UINT32, value);
    return host().ReceiveEvent(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED,
                               &data.record);
  }

  // An action started as the phase has it, with AC cached as the power
  // source, so that a row chosen by it would run; the records start empty.
  void StartAt(const CheckPhase& phase) {
    if (phase.bound) {
      StartBound(phase.level);
    } else {
      StartAction(phase.level);
      level_ = phase.level;
    }
    ASSERT_EQ(PowerSourceEvent(qora::kPowerSourceAc),
              phase.bound ? QORA_OK : QORA_E_NOT_INITIALIZED);
    // The power source event may have traced lines of its own; without this, tests that expect a
    // single Error line would count them too.
    host().ClearRecords();
  }

 private:
  // The trace level the expectations assume. StartBound, StartAt and SetTraceLevel keep it in step
  // with the module. A test that calls StartAction or sends event 34 directly leaves it stale, and
  // must then compare traces without Shown.
  int32_t level_ = 0;
};

// The table tests run at trace level 3, where a request takes every step with
// its lines, and at level 2, where a bound request that succeeds writes none;
// both must come to the same, but for the lines level 2 leaves out.
constexpr int32_t kTableLevels[] = {3, 2};

// The checks do not stop at the first mismatch, so one run reports each wrong field. The domain is
// the same for GET and SET rows; the primitive and the instance are what a row determines.
void ExpectPrimitiveCall(const ServiceCall& call, uint16_t primitive, uint8_t instance) {
  EXPECT_EQ(call.participantId, kGpu);
  EXPECT_EQ(call.primitiveId, primitive);
  EXPECT_EQ(call.domain, 0x3044);
  EXPECT_EQ(call.instance, instance);
}

// A host response record over a buffer larger than any answer, so that a
// write past the answer shows.
struct HostResponse {
  // `length` is what the module is told, not what exists: the storage stays 24 bytes. A response
  // declared as 4 bytes thus has 20 more behind it that must still read 0xEE afterwards, and an
  // overrun up to there shows as a failed comparison instead of undefined behaviour.
  explicit HostResponse(uint32_t type = QORA_DATA_BINARY, uint32_t length = sizeof bytes) {
    std::memset(bytes, kUntouched, sizeof bytes);
    record = QoraData{type, bytes, length, kHostDataLength};
  }
  // The record points into this object's own array, so a copy would carry a pointer to the
  // original's bytes. Copying is forbidden for that reason.
  HostResponse(const HostResponse&) = delete;
  HostResponse& operator=(const HostResponse&) = delete;

  // Returns the whole array and ignores the declared buffer length, so comparisons cover the bytes
  // behind the declared end as well.
  std::vector<uint8_t> Bytes() const { return {bytes, bytes + sizeof bytes}; }

  uint8_t bytes[24];
  QoraData record;
};

// Consecutive values, so that a shifted or shortened copy does not compare equal: Pattern(0x61, 4)
// gives 61 62 63 64. The cast makes the values wrap after 0xFF.
std::vector<uint8_t> Pattern(uint8_t first, size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(first + i);
  return bytes;
}

// ---------------------------------------------------------------------------
// The GET table

using qora::GetCodeRow;
using qora::PrimitivePick;
using qora::SetCodeRow;

// Copies exactly four characters into a zeroed array of five, which leaves the text terminated.
// `code` must have at least four characters, since the copy does not look for an earlier end.
CodeRecord MakeP1(const char* code) {
  char text[5] = {};
  std::memcpy(text, code, 4);
  return CodeRecord(text);
}

// The expectations are computed from the row itself, through PrimitiveFor and the row's sizes,
// instance and warning texts. A new row in the table is therefore tested without a change here,
// provided its answer fits the 24 bytes of HostResponse.
class GetTableTest : public BridgeTest, public testing::WithParamInterface<GetCodeRow> {
 protected:
  // One GET of the row's code at the power source now cached; checks the
  // conversation, the response and the trace. `fail` makes the primitive
  // answer 1002 (with bytes the module must not copy).
  void CheckOnce(int32_t powerSource, uint8_t patternStart, bool fail) {
    const GetCodeRow& row = GetParam();
    host().ClearRecords();
    // Drops an answer that an earlier check queued but the module did not consume; it would
    // otherwise be served to this request.
    host().ClearScript();
    // Empty when the row has no primitive for this power source. That one value selects the branch
    // below: refusal without a host call, or exactly one call to this primitive.
    const std::optional<uint16_t> primitive = qora::PrimitiveFor(row, powerSource);
    const std::vector<uint8_t> answer = Pattern(patternStart, row.answerSize);
    if (primitive) {
      PrimitiveAnswer scripted = PrimitiveAnswer::Bytes(answer);
      scripted.dataLength = 1;  // the module copies its answer size whatever the host reports
      // The failing answer still carries its bytes and differs from the good one in the status
      // alone, so the status must be what keeps the module from copying.
      scripted.status = fail ? int32_t{QORA_E_NOT_SUPPORTED} : int32_t{QORA_OK};
      host().Queue(*primitive, scripted);
    }

    CodeRecord p1 = MakeP1(row.code);
    HostResponse response;
    const int32_t status = host().Get(kGpu, &p1.record, &response.record);
    const std::vector<ServiceCall> calls = host().Conversation();
    std::vector<uint8_t> expectedBytes = response.Bytes();
    // The vector took its size from the response; refilled with 0xEE it now describes a response
    // nobody wrote to. The branches below overwrite just the part they expect to change.
    std::fill(expectedBytes.begin(), expectedBytes.end(), kUntouched);

    // A row that answers itself makes no host call, so neither the power source nor `fail`
    // matters. It writes a zero word, leaves the remaining 20 bytes alone and, unlike the other
    // rows, does not touch the data length.
    if (row.pick == PrimitivePick::kAnswersItself) {
      EXPECT_EQ(status, QORA_OK);
      EXPECT_THAT(calls, IsEmpty()) << testing::PrintToString(Describe(calls));
      std::fill(expectedBytes.begin(), expectedBytes.begin() + 4, 0);
      EXPECT_EQ(response.Bytes(), expectedBytes);
      EXPECT_EQ(response.record.dataLength, kHostDataLength);
      ExpectTrace(host().Trace(), Shown({AlreadyLoaded()}));
      return;
    }

    // Checked before the cases split, because the module stores the answer size even when the
    // request is then refused for its power source or the primitive fails. The caller cannot tell
    // success from this field; the status decides.
    EXPECT_EQ(response.record.dataLength, row.answerSize);
    // No primitive for this source: two warnings in this order, the one about the power source and
    // then the row's general failure warning. Both have level 2, so the quiet path writes them
    // too.
    if (!primitive) {
      EXPECT_EQ(status, QORA_E_INVALID_REQUEST_TYPE);
      EXPECT_THAT(calls, IsEmpty()) << testing::PrintToString(Describe(calls));
      EXPECT_EQ(response.Bytes(), expectedBytes);
      ExpectTrace(host().Trace(),
                  Shown({AlreadyLoaded(),
                         Warning(row.function, qora::PowerSourceWarning(row, powerSource)),
                         Warning(row.function, row.failureWarning)}));
      return;
    }

    // Stops the check here if the count is wrong, since calls[0] is read next.
    ASSERT_EQ(calls.size(), 1u) << testing::PrintToString(Describe(calls));
    const ServiceCall& call = calls[0];
    ExpectPrimitiveCall(call, *primitive, row.instance);
    // A GET primitive takes no input, yet it receives a request record: present, of type void,
    // with no buffer and zero lengths. A null record pointer would fail here.
    ASSERT_TRUE(call.request.present());
    EXPECT_EQ(call.request.type, uint32_t{QORA_DATA_VOID});
    EXPECT_EQ(call.request.buffer, nullptr);
    EXPECT_EQ(call.request.bufferLength, 0u);
    EXPECT_EQ(call.request.dataLength, 0u);
    // The primitive gets a separate record over a zeroed buffer, and the host's buffer is filled
    // from it only after success. That is why a failing primitive that did write bytes cannot leak
    // them into the response.
    ASSERT_TRUE(call.response.present());
    EXPECT_NE(call.response.pointer, &response.record) << "the host's record went to the primitive";
    EXPECT_EQ(call.response.type, row.responseType);
    EXPECT_EQ(call.response.bufferLength, row.answerSize);
    EXPECT_EQ(call.response.dataLength, row.answerSize);
    EXPECT_EQ(call.response.bytes, std::vector<uint8_t>(row.answerSize, 0))
        << "the local answer was not zeroed";

    if (fail) {
      EXPECT_EQ(status, QORA_E_NOT_SUPPORTED);
      EXPECT_EQ(response.Bytes(), expectedBytes) << "a failed answer was copied";
      ExpectTrace(host().Trace(),
                  Shown({AlreadyLoaded(), Warning(row.function, row.failureWarning)}));
    } else {
      EXPECT_EQ(status, QORA_OK);
      // The answer replaces the first answerSize bytes and the rest must remain 0xEE. For a 4-byte
      // answer starting at 0x10 the expected buffer is 10 11 12 13 followed by twenty EE.
      std::copy(answer.begin(), answer.end(), expectedBytes.begin());
      EXPECT_EQ(response.Bytes(), expectedBytes);
      ExpectTrace(host().Trace(), Shown({AlreadyLoaded()}));
    }
  }

  // CheckOnce at every power step, the first before any event 44.
  void ServeAtEveryPowerSource() {
    // Starts the answers at 0x10, 0x30, 0x50 and 0x70 in turn. The bytes differ from step to step,
    // so an answer kept from the previous power source would not match.
    uint8_t pattern = 0x10;
    for (const PowerStep& step : kPowerSteps) {
      SCOPED_TRACE(step.name);
      if (step.event) {
        ASSERT_EQ(PowerSourceEvent(step.value), QORA_OK);
      }
      CheckOnce(step.value, pattern, false);
      pattern = uint8_t(pattern + 0x20);
    }
  }
};

TEST_P(GetTableTest, ServesTheRowAtEveryPowerSource) {
  StartBound(3);
  ServeAtEveryPowerSource();
}

// Same steps as the level 3 test on a freshly loaded module of its own, so that here the source is
// still unreported at the first step.
TEST_P(GetTableTest, ServesTheRowQuietlyAtEveryPowerSource) {
  StartBound(2);
  ServeAtEveryPowerSource();
}

// Creates each test once per row and names it after the code. GoogleTest demands unique names made
// of letters, digits and underscores, so a duplicate code in the table would be rejected at
// start-up.
INSTANTIATE_TEST_SUITE_P(Codes, GetTableTest, testing::ValuesIn(qora::GetCodes()),
                         [](const testing::TestParamInfo<GetCodeRow>& p) {
                           return std::string(p.param.code);
                         });

// The rows that execute a primitive ("GEU0" answers itself).
std::vector<GetCodeRow> RowsWithPrimitive() {
  // Rows that answer themselves are left out because there is no primitive whose failure could be
  // passed on; CheckOnce would run their success branch and prove nothing about failures.
  std::vector<GetCodeRow> rows;
  for (const GetCodeRow& row : qora::GetCodes())
    if (row.pick != PrimitivePick::kAnswersItself) rows.push_back(row);
  return rows;
}

// Inherits the helpers but not the tests: TEST_P registers against the named suite, so the two
// power source tests above do not run again here. The separate class is what allows a different
// list of rows.
class GetFailureTest : public GetTableTest {};

TEST_P(GetFailureTest, PassesAFailingPrimitivesStatusOn) {
  StartBound(3);
  // A usable source is reported first, so that rows which choose by power source reach their
  // primitive. Without it they would be refused earlier and the failure would not be exercised.
  ASSERT_EQ(PowerSourceEvent(0), QORA_OK);
  for (const int32_t level : kTableLevels) {
    SCOPED_TRACE(testing::Message() << "trace level " << level);
    // The level changes on the running action, so both passes use the same binding and the same
    // cached power source.
    SetTraceLevel(level);
    CheckOnce(0, 0x40, true);
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, GetFailureTest, testing::ValuesIn(RowsWithPrimitive()),
                         [](const testing::TestParamInfo<GetCodeRow>& p) {
                           return std::string(p.param.code);
                         });

// ---------------------------------------------------------------------------
// The SET table

// The host's value; negative, so that the failure warnings show it signed.
constexpr int32_t kRequestValue = -7;

class SetTableTest : public BridgeTest, public testing::WithParamInterface<SetCodeRow> {
 protected:
  void CheckOnce(int32_t powerSource, bool fail) {
    // Like its GET counterpart, this derives the expected conversation and trace from the row. The
    // difference lies in the request: most of the checks below depend on whether the row passes on
    // the host's value or sends the power source instead.
    const SetCodeRow& row = GetParam();
    host().ClearRecords();
    host().ClearScript();
    const std::optional<uint16_t> primitive = qora::PrimitiveFor(row, powerSource);
    // Only a failure has to be scripted. With nothing queued, the test host's own answer must be a
    // success, which the last branch relies on.
    if (primitive && fail)
      host().Queue(*primitive, PrimitiveAnswer::Untouched(QORA_E_NOT_SUPPORTED));

    CodeRecord p1 = MakeP1(row.code);
    ValueRecord<int32_t> request(QORA_DATA_UINT32, kRequestValue);
    const int32_t status = host().Set(kGpu, &p1.record, &request.record);
    const std::vector<ServiceCall> calls = host().Conversation();
    // True for rows that send the cached power source and ignore the host's value. They differ in
    // three ways: the record that is sent, the warnings on a refusal, and an extra line on
    // success.
    const bool clear = qora::RequestOf(row) == qora::SetRequest::kPowerSource;

    // The host's record is never changed.
    EXPECT_EQ(request.value, kRequestValue);
    EXPECT_EQ(request.record.dataLength, 4u);

    if (!primitive) {
      EXPECT_EQ(status, QORA_E_INVALID_REQUEST_TYPE);
      EXPECT_THAT(calls, IsEmpty()) << testing::PrintToString(Describe(calls));
      std::vector<ExpectedLine> lines = {AlreadyLoaded(),
                                         Warning(row.function, qora::PowerSourceWarning(row))};
      // A refused clear stops after the power source warning; a row with the host's value adds its
      // failure warning, which prints -7 as the value.
      if (!clear)
        lines.push_back(
            Warning(row.function, qora::FailureWarning(row, kRequestValue, powerSource)));
      ExpectTrace(host().Trace(), Shown(lines));
      return;
    }

    ASSERT_EQ(calls.size(), 1u) << testing::PrintToString(Describe(calls));
    const ServiceCall& call = calls[0];
    ExpectPrimitiveCall(call, *primitive, row.instance);
    ASSERT_TRUE(call.request.present());
    // A clear must build its own record, so its pointer differs from the host's. It holds one
    // 32-bit word with the low byte first: for power source 1 the bytes are 01 00 00 00, and the
    // -7 from the host appears nowhere.
    if (clear) {
      EXPECT_NE(call.request.pointer, &request.record) << "a clear sent the host's record";
      EXPECT_EQ(call.request.type, uint32_t{QORA_DATA_UINT32});
      EXPECT_EQ(call.request.bufferLength, 4u);
      EXPECT_EQ(call.request.dataLength, 4u);
      EXPECT_THAT(call.request.bytes, ElementsAre(uint8_t(powerSource), 0, 0, 0));
    } else {
      // Otherwise the host's record goes through by pointer, buffer included, and no copy is made.
      // The primitive thus sees the type and length the host declared.
      EXPECT_EQ(call.request.pointer, &request.record) << "not the host's record itself";
      EXPECT_EQ(call.request.buffer, static_cast<void*>(&request.value));
      EXPECT_EQ(call.request.type, uint32_t{QORA_DATA_UINT32});
      EXPECT_EQ(call.request.bufferLength, 4u);
    }
    // SET primitives return no data, but they still receive a response record, of type void and
    // without a buffer.
    ASSERT_TRUE(call.response.present());
    EXPECT_EQ(call.response.type, uint32_t{QORA_DATA_VOID});
    EXPECT_EQ(call.response.buffer, nullptr);
    EXPECT_EQ(call.response.bufferLength, 0u);
    EXPECT_EQ(call.response.dataLength, 0u);

    // When the primitive itself fails, clears write the failure warning as well, unlike in the
    // refusal above, and the primitive's status reaches the host unchanged.
    if (fail) {
      EXPECT_EQ(status, QORA_E_NOT_SUPPORTED);
      ExpectTrace(host().Trace(),
                  Shown({AlreadyLoaded(), Warning(row.function, qora::FailureWarning(
                                                              row, kRequestValue, powerSource))}));
    } else {
      EXPECT_EQ(status, QORA_OK);
      std::vector<ExpectedLine> lines = {AlreadyLoaded()};
      // A successful clear reports itself with a level 3 line, which the quiet path leaves out.
      // Other rows add nothing on success.
      if (clear) lines.push_back({3, row.function, kAction, qora::SuccessInfo(row)});
      ExpectTrace(host().Trace(), Shown(lines));
    }
  }

  // CheckOnce at every power step, the first before any event 44.
  void ServeAtEveryPowerSource() {
    for (const PowerStep& step : kPowerSteps) {
      SCOPED_TRACE(step.name);
      if (step.event) {
        ASSERT_EQ(PowerSourceEvent(step.value), QORA_OK);
      }
      CheckOnce(step.value, false);
    }
  }
};

TEST_P(SetTableTest, ServesTheRowAtEveryPowerSource) {
  StartBound(3);
  ServeAtEveryPowerSource();
}

TEST_P(SetTableTest, ServesTheRowQuietlyAtEveryPowerSource) {
  StartBound(2);
  ServeAtEveryPowerSource();
}

TEST_P(SetTableTest, PassesAFailingPrimitivesStatusOn) {
  StartBound(3);
  // Source 1 must have a primitive in the rows tested here, clears included, or CheckOnce would
  // end in the refusal branch instead of at the scripted failure.
  ASSERT_EQ(PowerSourceEvent(1), QORA_OK);
  for (const int32_t level : kTableLevels) {
    SCOPED_TRACE(testing::Message() << "trace level " << level);
    SetTraceLevel(level);
    CheckOnce(1, true);
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, SetTableTest, testing::ValuesIn(qora::SetCodes()),
                         [](const testing::TestParamInfo<SetCodeRow>& p) {
                           return std::string(p.param.code);
                         });

// ---------------------------------------------------------------------------
// Checks before binding: presence and sizes

constexpr CheckPhase kCheckPhases[] = {
    {"Unbound", false, 3}, {"Bound", true, 3}, {"BoundQuiet", true, 2}};

// The pointer that is taken away. The record is the response for a GET and the request for a SET;
// for both P1 and the record, either the record pointer or the buffer pointer inside it is null.
enum class Missing : uint8_t { kRecord, kRecordBuffer, kP1, kP1Buffer };
constexpr Missing kMissing[] = {Missing::kRecord, Missing::kRecordBuffer, Missing::kP1,
                                Missing::kP1Buffer};

class MissingPointersTest : public BridgeTest, public testing::WithParamInterface<CheckPhase> {};

// Each GET and SET code with each pointer missing: 2300, one Error line,
// nothing asked of the host, the host's records unchanged.
TEST_P(MissingPointersTest, Give2300ForEveryCode) {
  StartAt(GetParam());
  std::vector<const char*> getCodes, setCodes;
  for (const GetCodeRow& row : qora::GetCodes()) getCodes.push_back(row.code);
  for (const SetCodeRow& row : qora::SetCodes()) setCodes.push_back(row.code);

  for (const bool isGet : {true, false}) {
    for (const char* code : isGet ? getCodes : setCodes) {
      for (const Missing missing : kMissing) {
        SCOPED_TRACE(testing::Message()
                     << (isGet ? "GET " : "SET ") << code << " missing " << int(missing));
        host().ClearRecords();
        CodeRecord p1 = MakeP1(code);
        ValueRecord<uint32_t> record(QORA_DATA_UINT32, 0x55);
        // Separate pointers let a case pass null while the records themselves stay intact, so the
        // checks after the call can still read them.
        QoraData* p1Pointer = &p1.record;
        QoraData* recordPointer = &record.record;
        switch (missing) {
          case Missing::kRecord:
            recordPointer = nullptr;
            break;
          case Missing::kRecordBuffer:
            record.record.buffer = nullptr;
            break;
          case Missing::kP1:
            p1Pointer = nullptr;
            break;
          case Missing::kP1Buffer:
            p1.record.buffer = nullptr;
            break;
        }
        const int32_t status = isGet ? host().Get(kGpu, p1Pointer, recordPointer)
                                     : host().Set(kGpu, p1Pointer, recordPointer);
        EXPECT_EQ(status, QORA_E_PARAMETER_IS_NULL);
        EXPECT_THAT(host().Conversation(), IsEmpty());
        EXPECT_EQ(record.value, 0x55u);
        EXPECT_EQ(record.record.dataLength, 4u);
        // Compared without Shown: an Error line has level 1 and appears in all three phases. The
        // source differs by direction, since ActionGet writes its lines under kIface and ActionSet
        // under kAction.
        ExpectTrace(host().Trace(), {{1, isGet ? "ActionGet" : "ActionSet", isGet ? kIface : kAction,
                                      "Error: Required input parameter is NULL"}});
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, MissingPointersTest, testing::ValuesIn(kCheckPhases),
                         [](const testing::TestParamInfo<CheckPhase>& p) { return p.param.name; });

struct SizeRefusal {
  const char* name;
  bool isGet;
  uint32_t recordType;
  // Declared length of a buffer that really has 24 bytes; the module has to refuse on the declared
  // number alone.
  uint32_t recordLength;
  // The code takes 4 bytes, so 3 and 0 are too short, although the four characters are in memory
  // in either case.
  uint32_t p1Length;
  std::string message;
};

void PrintTo(const SizeRefusal& c, std::ostream* out) { *out << c.name; }

// Ten refusals in three phases make thirty tests. The expected message is identical in each phase,
// which shows that the size checks come before binding and are also kept on the quiet path.
class SizeRefusalTest
    : public BridgeTest,
      public testing::WithParamInterface<std::tuple<SizeRefusal, CheckPhase>> {};

// Refused with 1302 before binding (and once bound): nothing asked of the
// host, the data length unchanged.
TEST_P(SizeRefusalTest, Refuses1302BeforeBinding) {
  const SizeRefusal& c = std::get<0>(GetParam());
  StartAt(std::get<1>(GetParam()));
  host().ClearRecords();
  CodeRecord p1("NTPP");
  p1.record.bufferLength = c.p1Length;
  // The code used is a known one in both tables, so the refusal cannot come from the lookup.
  HostResponse record(c.recordType, c.recordLength);
  const int32_t status = c.isGet ? host().Get(kGpu, &p1.record, &record.record)
                                 : host().Set(kGpu, &p1.record, &record.record);
  EXPECT_EQ(status, QORA_E_REQ_SIZE_TYPE_MISTMATCH);
  EXPECT_THAT(host().Conversation(), IsEmpty());
  EXPECT_EQ(record.record.dataLength, kHostDataLength);
  // All 24 bytes are compared, which also covers those behind the short declared length.
  EXPECT_EQ(record.Bytes(), std::vector<uint8_t>(sizeof record.bytes, kUntouched));
  ExpectTrace(host().Trace(),
              {{1, c.isGet ? "ActionGet" : "ActionSet", c.isGet ? kIface : kAction, c.message}});
}

INSTANTIATE_TEST_SUITE_P(
    Records, SizeRefusalTest,
    testing::Combine(testing::Values(
        SizeRefusal{"GetUint32Of2", true, QORA_DATA_UINT32, 2, 4,
                    "Error: Response buffer size/type mismatch: Len = 2, Type = QORA_DATA_UINT32"},
        SizeRefusal{"GetUint32Of3", true, QORA_DATA_UINT32, 3, 4,
                    "Error: Response buffer size/type mismatch: Len = 3, Type = QORA_DATA_UINT32"},
        SizeRefusal{"GetGuidOf8", true, QORA_DATA_GUID, 8, 4,
                    "Error: Response buffer size/type mismatch: Len = 8, Type = QORA_DATA_GUID"},
        // Long enough for the answer, one byte short of its type.
        SizeRefusal{"GetGuidOf15", true, QORA_DATA_GUID, 15, 4,
                    "Error: Response buffer size/type mismatch: Len = 15, Type = QORA_DATA_GUID"},
        SizeRefusal{"GetP1Of3", true, QORA_DATA_UINT32, 4, 3, "Error: P1 buffer too small: 3"},
        // The response is tested before P1.
        SizeRefusal{"GetBothShort", true, QORA_DATA_UINT64, 4, 0,
                    "Error: Response buffer size/type mismatch: Len = 4, Type = QORA_DATA_UINT64"},
        SizeRefusal{"SetUint32Of2", false, QORA_DATA_UINT32, 2, 4,
                    "Error: Request buffer size/type mismatch: Len = 2, Type = QORA_DATA_UINT32"},
        SizeRefusal{"SetUint32Of3", false, QORA_DATA_UINT32, 3, 4,
                    "Error: Request buffer size/type mismatch: Len = 3, Type = QORA_DATA_UINT32"},
        SizeRefusal{"SetInt16Of1", false, QORA_DATA_INT16, 1, 4,
                    "Error: Request buffer size/type mismatch: Len = 1, Type = QORA_DATA_INT16"},
        SizeRefusal{"SetP1Of3", false, QORA_DATA_UINT32, 4, 3, "Error: P1 buffer too small: 3"}),
        testing::ValuesIn(kCheckPhases)),
    [](const testing::TestParamInfo<std::tuple<SizeRefusal, CheckPhase>>& p) {
      return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
    });

// A type above the last has no minimum size, whatever type its low bits name:
// 64 + GUID is not a GUID. A bound GET, SET and event 44 accept a 4-byte
// record of it at a quiet trace level as at a talkative one.
TEST_F(BridgeTest, TypesAboveTheLastHaveNoMinimumSize) {
  // A GUID needs 16 bytes, as the refusal of 15 above shows. A check that kept only the low six
  // bits of the type would take this value for a GUID and refuse the 4-byte records below.
  constexpr uint32_t kAboveGuid = 64 + QORA_DATA_GUID;
  StartBound(3);
  for (const int32_t level : kTableLevels) {
    SCOPED_TRACE(testing::Message() << "trace level " << level);
    SetTraceLevel(level);
    ValueRecord<int32_t> power(kAboveGuid, qora::kPowerSourceAc);
    EXPECT_EQ(host().ReceiveEvent(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED,
                                  &power.record),
              QORA_OK);
    // Removes what the event and the level change recorded, so that the conversation holds exactly
    // the GET and the SET.
    host().ClearRecords();

    CodeRecord ntmp("NTMP");
    HostResponse response(kAboveGuid, 4);
    EXPECT_EQ(host().Get(kGpu, &ntmp.record, &response.record), QORA_OK);
    EXPECT_EQ(response.record.dataLength, 4u);
    CodeRecord nplh("NPLH");
    ValueRecord<int32_t> request(kAboveGuid, kRequestValue);
    EXPECT_EQ(host().Set(kGpu, &nplh.record, &request.record), QORA_OK);

    const std::vector<ServiceCall> calls = host().Conversation();
    ASSERT_EQ(calls.size(), 2u) << testing::PrintToString(Describe(calls));
    // The lookups are dereferenced directly, so both codes have to exist in their tables.
    const GetCodeRow& temperature = *qora::FindGetCode(QoraCode("NTMP"));
    const SetCodeRow& powerLimit = *qora::FindSetCode(QoraCode("NPLH"));
    ExpectPrimitiveCall(calls[0], *qora::PrimitiveFor(temperature, 0), temperature.instance);
    ExpectPrimitiveCall(calls[1], *qora::PrimitiveFor(powerLimit, 0), powerLimit.instance);
    // One line for each of the two requests at level 3 and none at level 2; no warning may appear
    // at either level.
    ExpectTrace(host().Trace(), Shown({AlreadyLoaded(), AlreadyLoaded()}));
  }
}

// ---------------------------------------------------------------------------
// The GET response buffer

struct ShortResponse {
  const char* name;
  const char* code;
  // Chosen so that the length satisfies the type and only the answer does not fit. GEC1 with 15
  // bytes as a 32-bit integer passes the type's minimum of 4 but lacks one byte of 16; declared as
  // a GUID, the same length would give 1302 instead of 1300.
  uint32_t type;
  uint32_t bufferLength;
  uint32_t neededLength;
};

void PrintTo(const ShortResponse& c, std::ostream* out) { *out << c.name; }

class ShortResponseTest
    : public BridgeTest,
      public testing::WithParamInterface<std::tuple<ShortResponse, int32_t>> {};

// A response that passes the size/type test but cannot hold the answer: the
// needed size as data length, 1300, nothing executed or written, at each
// table level. "GEU0" refuses likewise rather than writing past a short
// buffer.
TEST_P(ShortResponseTest, TellsTheSizeNeededAndExecutesNothing) {
  const ShortResponse& c = std::get<0>(GetParam());
  StartBound(std::get<1>(GetParam()));
  // Reports a usable source, so that the short buffer is the only reason left to refuse.
  ASSERT_EQ(PowerSourceEvent(0), QORA_OK);
  host().ClearRecords();
  CodeRecord p1 = MakeP1(c.code);
  HostResponse response(c.type, c.bufferLength);
  EXPECT_EQ(host().Get(kGpu, &p1.record, &response.record), QORA_E_NEED_LARGER_BUFFER);
  // The needed size is reported here for GEU0 as well, although that row leaves the data length
  // alone when it succeeds.
  EXPECT_EQ(response.record.dataLength, c.neededLength);
  EXPECT_EQ(response.Bytes(), std::vector<uint8_t>(sizeof response.bytes, kUntouched));
  EXPECT_THAT(host().Conversation(), IsEmpty());
  // The refusal writes no warning: at level 3 the sole line is the one from binding, and at level
  // 2 the trace is empty.
  ExpectTrace(host().Trace(), Shown({AlreadyLoaded()}));
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, ShortResponseTest,
    testing::Combine(testing::Values(ShortResponse{"NtmpVoidOf2", "NTMP", QORA_DATA_VOID, 2, 4},
                    ShortResponse{"NtmpVoidOf0", "NTMP", QORA_DATA_VOID, 0, 4},
                    ShortResponse{"NplhBinaryOf3", "NPLH", QORA_DATA_BINARY, 3, 4},
                    ShortResponse{"Gec1BinaryOf8", "GEC1", QORA_DATA_BINARY, 8, 16},
                    ShortResponse{"Gec1Uint32Of15", "GEC1", QORA_DATA_UINT32, 15, 16},
                    ShortResponse{"Geu0VoidOf2", "GEU0", QORA_DATA_VOID, 2, 4},
                    ShortResponse{"Geu0VoidOf3", "GEU0", QORA_DATA_VOID, 3, 4}),
                     testing::ValuesIn(kTableLevels)),
    [](const testing::TestParamInfo<std::tuple<ShortResponse, int32_t>>& p) {
      return std::string(std::get<0>(p.param).name) + "_Level" +
             std::to_string(std::get<1>(p.param));
    });

// The boundary next to the 15-byte refusal. Bytes 0x61 to 0x70 fill the declared 16, and the 8
// bytes behind them must still read 0xEE.
TEST_F(BridgeTest, Gec1FillsABufferOfExactly16Bytes) {
  StartBound(1);
  host().Script(938, PrimitiveAnswer::Bytes(Pattern(0x61, 16)));
  CodeRecord p1("GEC1");
  HostResponse response(QORA_DATA_BINARY, 16);
  EXPECT_EQ(host().Get(kGpu, &p1.record, &response.record), QORA_OK);
  EXPECT_EQ(response.record.dataLength, 16u);
  std::vector<uint8_t> expected(sizeof response.bytes, kUntouched);
  const std::vector<uint8_t> answer = Pattern(0x61, 16);
  std::copy(answer.begin(), answer.end(), expected.begin());
  EXPECT_EQ(response.Bytes(), expected);
}

// ---------------------------------------------------------------------------
// The operations' own lines, and unknown codes

struct OwnLines {
  const char* name;
  bool isGet;
  // The module traces the code as a hexadecimal word whose low byte is the first character: "NTMP"
  // is 4E 54 4D 50 in memory and is printed as 0x504D544E.
  const char* code;
  std::optional<int32_t> typeAnswer;  // GET_PARTICIPANT_TYPE's answer; none: already bound
  uint32_t p1Length;
  int32_t status;
  std::vector<std::string> messages;  // of ActionGet or ActionSet, in order
  // False merely skips the check. It does not require the record to have changed, as the
  // successful SET shows.
  bool responseUntouched;
};

class OwnLinesTest : public BridgeTest, public testing::WithParamInterface<OwnLines> {};

// At trace level 4: what ActionGet and ActionSet trace themselves. The code
// is looked up only after binding; "Response length" follows only a lookup.
TEST_P(OwnLinesTest, TraceTheirStepsAndLookUpOnlyAfterBinding) {
  const OwnLines& c = GetParam();
  if (c.typeAnswer) {
    // Starts without a binding, so the request has to ask for the participant type itself. The
    // queued answer decides whether it can bind: KORAX leads on to the code lookup, DGFXMCP ends
    // in 3601 before it.
    StartAction(4);
    host().Queue(GET_PARTICIPANT_TYPE, PrimitiveAnswer::Value32(uint32_t(*c.typeAnswer)));
  } else {
    StartBound(4);
  }
  // Clears the recorded calls and lines but must leave the queued type answer in place, so
  // ClearScript is not called here.
  host().ClearRecords();
  CodeRecord p1 = MakeP1(c.code);
  p1.record.bufferLength = c.p1Length;
  HostResponse record(QORA_DATA_UINT32, 4);
  const int32_t status = c.isGet ? host().Get(kGpu, &p1.record, &record.record)
                                 : host().Set(kGpu, &p1.record, &record.record);
  EXPECT_EQ(status, c.status);
  if (c.responseUntouched) {
    EXPECT_EQ(record.record.dataLength, kHostDataLength);
    EXPECT_EQ(record.Bytes(), std::vector<uint8_t>(sizeof record.bytes, kUntouched));
  }

  const std::string function = c.isGet ? "ActionGet" : "ActionSet";
  std::vector<std::string> own;
  for (const qora::TraceLine& line : host().Trace()) {
    const qora::TraceLineParts parts = kortest::CheckLineShape(line);
    // Lines of other functions, such as the one from InitializeNvapi, are skipped, but only after
    // their shape was checked.
    if (parts.function != function) continue;
    EXPECT_EQ(parts.source, c.isGet ? kIface : kAction);
    own.push_back(parts.message);
  }
  std::vector<std::string> expected;
  // Adds the line end where the table omits it, so that entries may be written either way. The
  // messages must not be empty, because back() has no defined result on an empty string.
  for (const std::string& message : c.messages)
    expected.push_back(message.back() == '\n' ? message : message + "\n");
  EXPECT_THAT(own, ElementsAreArray(expected));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Requests, OwnLinesTest,
    testing::Values(
        OwnLines{"GetNtmp", true, "NTMP", std::nullopt, 4, QORA_OK,
                 {"Debug: Executing KOR GET Action: 0x504D544E", "Debug: Response length: 4\n",
                  "Debug: Exit status = QORA_OK(0)"},
                 false},
        OwnLines{"GetUnknownBound", true, "XYZW", std::nullopt, 4, QORA_E_NOT_IMPLEMENTED,
                 {"Debug: Executing KOR GET Action: 0x575A5958",
                  "Debug: Response length: " + std::to_string(kHostDataLength) + "\n",
                  "Debug: Exit status = QORA_E_NOT_IMPLEMENTED(1000)"},
                 true},
        OwnLines{"GetUnknownUnbindable", true, "XYZW", QORA_DOMAIN_TYPE_DGFXMCP, 4,
                 QORA_E_INVALID_PARTICIPANT_ID,
                 {"Debug: Executing KOR GET Action: 0x575A5958",
                  "Debug: Failed to initialize NVAPI",
                  "Debug: Exit status = QORA_E_INVALID_PARTICIPANT_ID(3601)"},
                 true},
        OwnLines{"GetUnknownBindsFirst", true, "XYZW", QORA_DOMAIN_TYPE_KORAX, 4,
                 QORA_E_NOT_IMPLEMENTED,
                 {"Debug: Executing KOR GET Action: 0x575A5958",
                  "Debug: Response length: " + std::to_string(kHostDataLength) + "\n",
                  "Debug: Exit status = QORA_E_NOT_IMPLEMENTED(1000)"},
                 true},
        OwnLines{"GetP1Of3", true, "NTMP", std::nullopt, 3, QORA_E_REQ_SIZE_TYPE_MISTMATCH,
                 {"Error: P1 buffer too small: 3",
                  "Debug: Exit status = QORA_E_REQ_SIZE_TYPE_MISTMATCH(1302)"},
                 true},
        OwnLines{"SetNgoa", false, "NGOA", std::nullopt, 4, QORA_OK,
                 {"Debug: Executing KOR SET Action:  0x414F474E",
                  "Debug: Exit status = QORA_OK(0)"},
                 false},
        OwnLines{"SetUnknownBound", false, "XYZW", std::nullopt, 4, QORA_E_NOT_IMPLEMENTED,
                 {"Debug: Executing KOR SET Action:  0x575A5958",
                  "Debug: Exit status = QORA_E_NOT_IMPLEMENTED(1000)"},
                 true},
        OwnLines{"SetUnknownUnbindable", false, "XYZW", QORA_DOMAIN_TYPE_DGFXMCP, 4,
                 QORA_E_INVALID_PARTICIPANT_ID,
                 {"Debug: Executing KOR SET Action:  0x575A5958",
                  "Debug: Failed to initialize NVAPI",
                  "Debug: Exit status = QORA_E_INVALID_PARTICIPANT_ID(3601)"},
                 true}),
    [](const testing::TestParamInfo<OwnLines>& p) { return p.param.name; });
// clang-format on

// An unknown code after a successful binding: binding did happen.
TEST_F(BridgeTest, UnknownCodeBindsBeforeItIsRefused) {
  // Starts without StartBound, so that the binding takes place inside the request under test.
  StartAction(1);
  host().ClearRecords();
  host().Queue(GET_PARTICIPANT_TYPE, PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
  CodeRecord p1("XYZW");
  ValueRecord<uint32_t> request(QORA_DATA_UINT32, 1);
  EXPECT_EQ(host().Set(kGpu, &p1.record, &request.record), QORA_E_NOT_IMPLEMENTED);
  // The type query and the registration for event 84 are the whole conversation: no primitive
  // follows, and the registration is not taken back when the code is refused. Ids are printed as
  // signed numbers in these descriptions, hence the cast.
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAre("execute 139 for " + std::to_string(int64_t(kGpu)),
                          "register 84 for " + std::to_string(int64_t(kGpu))));
}

// ---------------------------------------------------------------------------
// Unbound between binding and the handler

struct UnboundInBetween {
  const char* name;
  bool isGet;
  const char* code;
  // The line the handler itself writes. GEU0 executes no primitive and has its own test for the
  // binding, with another function name and text than the other three.
  ExpectedLine warning;
};

class UnboundInBetweenTest : public BridgeTest,
                             public testing::WithParamInterface<UnboundInBetween> {};

// The bound participant unregisters after binding passed and before the
// handler runs (delivered from inside the "already loaded" trace line): the
// handler's own test refuses with 1011 and executes nothing.
TEST_P(UnboundInBetweenTest, HandlerRefusesWith1011) {
  const UnboundInBetween& c = GetParam();
  // Level 3 is required, because the event is delivered from a line of that level. On the quiet
  // path the line is not written and the hook would not fire.
  StartBound(3);
  ASSERT_EQ(PowerSourceEvent(0), QORA_OK);
  host().ClearRecords();
  bool delivered = false;
  host().SetHook([&](const ServiceCall& call) -> std::optional<int32_t> {
    if (call.kind == ServiceKind::kTraceWrite && !delivered &&
        qora::RecordText(call.data).find("already loaded") != std::string::npos) {
      // Set before the event is sent: handling the event writes trace lines, which enter this hook
      // again while the outer call is still running.
      delivered = true;
      EXPECT_EQ(host().ReceiveEvent(kGpu, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, nullptr),
                QORA_OK);
    }
    // An empty result leaves the call to the test host, so the hook observes and injects but does
    // not replace an answer.
    return std::nullopt;
  });

  CodeRecord p1 = MakeP1(c.code);
  HostResponse record(QORA_DATA_UINT32, 4);
  const int32_t status = c.isGet ? host().Get(kGpu, &p1.record, &record.record)
                                 : host().Set(kGpu, &p1.record, &record.record);
  host().SetHook(nullptr);
  // Without this, a changed wording of the trace line would let an ordinary request through and
  // the checks below would fail for a misleading reason.
  ASSERT_TRUE(delivered);
  EXPECT_EQ(status, QORA_E_NOT_INITIALIZED);
  // The handler tests the binding before it stores an answer size, so even the data length is
  // unchanged.
  EXPECT_EQ(record.record.dataLength, kHostDataLength);
  EXPECT_EQ(record.Bytes(), std::vector<uint8_t>(sizeof record.bytes, kUntouched));
  const std::string gpu = std::to_string(int64_t(kGpu));
  // Both calls belong to the handling of event 84. The primitive of the requested code does not
  // appear, although its power source was valid.
  EXPECT_THAT(Describe(host().Conversation()),
              ElementsAre("unregister 84 for " + gpu, "execute 809 for 1"));
  ExpectTrace(host().Trace(),
              {AlreadyLoaded(),
               {3, "ActionReceiveEvent", kAction, "Info: KORA Participant has been removed"},
               c.warning});
}

INSTANTIATE_TEST_SUITE_P(
    Requests, UnboundInBetweenTest,
    testing::Values(UnboundInBetween{"GetNtmp", true, "NTMP",
                                     Warning("IsReadyToExecute",
                                             "Warning: NVAPI uninitialized, cannot execute.")},
                    UnboundInBetween{
                        "GetGeu0", true, "GEU0",
                        Warning("GetRaplEnergyUnit", "Warning: NVAPI uninitialized for query")},
                    UnboundInBetween{"SetNtpp", false, "NTPP",
                                     Warning("IsReadyToExecute",
                                             "Warning: NVAPI uninitialized, cannot execute.")},
                    UnboundInBetween{"SetNphc", false, "NPHC",
                                     Warning("IsReadyToExecute",
                                             "Warning: NVAPI uninitialized, cannot execute.")}),
    [](const testing::TestParamInfo<UnboundInBetween>& p) { return p.param.name; });

// ---------------------------------------------------------------------------
// A trace level raised from inside a line

class RaisedInsideALineTest : public BridgeTest, public testing::WithParamInterface<bool> {};

// A request at level 2 whose power source does not fit writes its warnings; an
// event 34 delivered from inside the first of them raises the level to 4, so
// the request's own closing lines, tested after that host call, are due.
TEST_P(RaisedInsideALineTest, ClosingLinesFollowTheNewLevel) {
  const bool isGet = GetParam();
  // No power source is reported after binding, so NTPP has no primitive and the quiet request is
  // bound to write a warning, which gives the hook its moment.
  StartBound(2);
  bool delivered = false;
  host().SetHook([&](const ServiceCall& call) -> std::optional<int32_t> {
    if (call.kind == ServiceKind::kTraceWrite && !delivered) {
      // Guards against re-entry: once the level is 4, the event may trace lines itself, and those
      // must not send a further event.
      delivered = true;
      ValueRecord<int32_t> level(QORA_DATA_UINT32, 4);
      // Sent directly and not through SetTraceLevel, so level_ stays at 2. The expectations below
      // are therefore written out and not filtered by Shown.
      EXPECT_EQ(host().ReceiveEvent(kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED,
                                    &level.record),
                QORA_OK);
    }
    return std::nullopt;
  });
  CodeRecord p1 = MakeP1("NTPP");
  HostResponse record(QORA_DATA_UINT32, 4);
  const int32_t status = isGet ? host().Get(kGpu, &p1.record, &record.record)
                               : host().Set(kGpu, &p1.record, &record.record);
  host().SetHook(nullptr);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(status, QORA_E_INVALID_REQUEST_TYPE);
  EXPECT_THAT(host().Conversation(), IsEmpty());

  const char* function = isGet ? "ActionGet" : "ActionSet";
  std::vector<qora::TraceLine> own;
  for (const qora::TraceLine& line : host().Trace())
    if (kortest::CheckLineShape(line).function == function) own.push_back(line);
  std::vector<ExpectedLine> expected;
  // The "Executing" line is absent because it was due while the level was still 2. The length is 4
  // and not the host's 0xDDDD, since the answer size is stored even though the request is refused.
  // A SET has no such line.
  if (isGet) expected.push_back({4, "ActionGet", kIface, "Debug: Response length: 4\n"});
  expected.push_back({4, function, isGet ? kIface : kAction,
                      "Debug: Exit status = QORA_E_INVALID_REQUEST_TYPE(1205)"});
  ExpectTrace(own, expected);
}

INSTANTIATE_TEST_SUITE_P(Requests, RaisedInsideALineTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "Get" : "Set";
                         });

// ---------------------------------------------------------------------------
// The value the SET failure warnings print

struct ShortRequest {
  const char* name;
  uint32_t type;
  // Each length satisfies the minimum of its type, so the request is accepted and gets as far as
  // the warnings instead of ending in 1302.
  uint32_t bufferLength;
};

class ShortRequestTest : public BridgeTest, public testing::WithParamInterface<ShortRequest> {};

// A request buffer shorter than a word: the warnings print 0 and no byte
// past the buffer is read (the bytes behind it would print otherwise).
TEST_P(ShortRequestTest, FailureWarningsPrintZero) {
  const ShortRequest& c = GetParam();
  StartBound(2);
  // Makes a wrong read visible: a whole word would print as 0x7F7F7F05, that is 2139062021, the
  // first two bytes as 32517 and the first alone as 5. The expected 0 matches none of them.
  uint8_t bytes[4] = {0x05, 0x7F, 0x7F, 0x7F};
  QoraData request{c.type, bytes, c.bufferLength, c.bufferLength};

  // Refused for the power source (none reported yet).
  CodeRecord ntpp("NTPP");
  EXPECT_EQ(host().Set(kGpu, &ntpp.record, &request), QORA_E_INVALID_REQUEST_TYPE);
  // Failed by the host.
  host().Script(1136, PrimitiveAnswer::Untouched(QORA_E_NOT_SUPPORTED));
  // This row has a primitive even with no power source reported, so here the failure comes from
  // the host's answer to 1136.
  CodeRecord ngoa("NGOA");
  EXPECT_EQ(host().Set(kGpu, &ngoa.record, &request), QORA_E_NOT_SUPPORTED);

  // The rows are looked up to take the function names and warning texts from the table. The value
  // handed to FailureWarning below is 0, whatever the buffer holds.
  const SetCodeRow& tpp = *qora::FindSetCode(QoraCode("NTPP"));
  const SetCodeRow& gpuOpboost = *qora::FindSetCode(QoraCode("NGOA"));
  ExpectTrace(host().Trace(),
              {Warning(tpp.function, qora::PowerSourceWarning(tpp)),
               Warning(tpp.function, qora::FailureWarning(tpp, 0, qora::kPowerSourceNone)),
               Warning(gpuOpboost.function, qora::FailureWarning(gpuOpboost, 0, 0))});
}

INSTANTIATE_TEST_SUITE_P(Requests, ShortRequestTest,
                         testing::Values(ShortRequest{"Uint8Of1", QORA_DATA_UINT8, 1},
                                         ShortRequest{"Uint16Of2", QORA_DATA_UINT16, 2},
                                         ShortRequest{"VoidOf3", QORA_DATA_VOID, 3},
                                         ShortRequest{"BinaryOf0", QORA_DATA_BINARY, 0}),
                         [](const testing::TestParamInfo<ShortRequest>& p) {
                           return p.param.name;
                         });

}  // namespace
