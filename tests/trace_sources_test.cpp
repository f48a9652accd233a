// Trace positions against the sources: a session at trace level 4 that takes
// the module through its requests, events, refusals and failing primitives,
// every line of which must name the line on which the trace call that wrote
// it begins, whatever compiler built the module. The session must reach every
// call whose statement spans several lines: those are where compilers would
// number a macro call differently.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kor_test_support.h"

namespace {

constexpr uint64_t kGpu = 0x0123456789ABCDEFull;

// The formats of the calls spanning several lines that the session cannot
// reach: the primitive service is missing only outside an action's life,
// where the module refuses a request before it gets that far; a list buffer
// that cannot grow needs an allocation to fail, which only the builds with
// the allocation counter can do (fault_injection_test).
constexpr const char* kUnreachable[] = {
    "\"Error: Primitive execution function pointer not initialized\"",
    "\"Error: Failed to re-allocate larger response buffer\\n\"",
};

class TraceSourcesTest : public ModuleTest {
 protected:
  void GetEach() {
    for (const qora::GetCodeRow& row : qora::GetCodes()) {
      CodeRecord p1(row.code);
      uint8_t buffer[64] = {};
      QoraData response{row.responseType, buffer, sizeof buffer, 0};
      host().Get(kGpu, &p1.record, &response);
    }
  }

  void SetEach() {
    for (const qora::SetCodeRow& row : qora::SetCodes()) {
      CodeRecord p1(row.code);
      ValueRecord<uint32_t> request(QORA_DATA_UINT32, 7);
      host().Set(kGpu, &p1.record, &request.record);
    }
  }

  void Event(uint64_t participant, uint32_t eventType, int32_t value,
             uint32_t type = QORA_DATA_UINT32, uint32_t bufferLength = 4) {
    int32_t buffer = value;
    QoraData data{type, &buffer, bufferLength, bufferLength};
    host().ReceiveEvent(participant, eventType, &data);
  }

  // Requests and events refused before any primitive.
  void Refusals() {
    CodeRecord p1("NTMP");
    ValueRecord<uint32_t> value(QORA_DATA_UINT32);
    host().Get(kGpu, nullptr, &value.record);
    host().Set(kGpu, &p1.record, nullptr);
    QoraData shortP1{QORA_DATA_STRING, p1.text, 2, 2};
    host().Get(kGpu, &shortP1, &value.record);
    host().Set(kGpu, &shortP1, &value.record);
    uint8_t byte = 0;
    QoraData small{QORA_DATA_UINT32, &byte, 1, 1};
    host().Get(kGpu, &p1.record, &small);
    host().Set(kGpu, &p1.record, &small);
    host().ReceiveEvent(kGpu, QORA_EVENT_OS_POWER_SOURCE_CHANGED, nullptr);
    host().ReceiveEvent(kGpu, QORA_EVENT_OS_POWER_SOURCE_CHANGED, &small);
    for (const uint32_t type : {uint32_t{QORA_DATA_UINT32}, uint32_t{QORA_DATA_STRING}}) {
      Event(kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED, 4, type, 2);
      Event(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED, 0, type, 2);
    }
  }

  void Session() {
    ASSERT_EQ(host().Negotiate(4), QORA_OK);
    // A refused ActionCreate stores the trace service; the next ones trace
    // from their first step.
    void* slot = nullptr;
    ActionInterface refused = host().record();
    refused.registerEvent = nullptr;
    ASSERT_EQ(host().CallCreate(&refused, &slot), QORA_E_CALLBACK_IS_NULL);
    refused = host().record();
    refused.interfaceType = 7;
    host().CallCreate(&refused, &slot);
    host().Queue(GET_AUTO_ENUM_LIST,
                 PrimitiveAnswer::StatusWithLength(QORA_E_NEED_LARGER_BUFFER, 300));
    host().Queue(GET_AUTO_ENUM_LIST, PrimitiveAnswer::Text("KORAX"));
    host().Queue(GET_AUTO_ENUM_LIST, PrimitiveAnswer::Untouched(QORA_E_NOT_SUPPORTED));
    ASSERT_EQ(host().Create(), QORA_OK);

    Refusals();
    Event(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED, qora::kPowerSourceAc);
    GetEach();  // before binding
    host().Queue(GET_PARTICIPANT_TYPE, PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_FAN));
    GetEach();  // a participant of another type refused, then bound
    ASSERT_EQ(GetTemperature(kGpu), QORA_OK);
    for (const int32_t power : {qora::kPowerSourceAc, qora::kPowerSourceDc, 5}) {
      Event(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED, power);
      GetEach();
      SetEach();
    }
    for (const qora::Primitive& primitive : qora::UsedPrimitives())
      host().Script(primitive.id, PrimitiveAnswer::Untouched(QORA_E_NOT_SUPPORTED));
    for (const int32_t power : {qora::kPowerSourceAc, qora::kPowerSourceDc}) {
      Event(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED, power);
      GetEach();
      SetEach();
    }
    host().ClearScript();
    Refusals();
    Event(kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED, 4);
    Event(kGpu + 1, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, 0);
    Event(kGpu, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, 0);
    Event(kGpu, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, 0);
    Event(kGpu, QORA_EVENT_PARTICIPANT_UNREGISTER, 0);
    host().SetRegisterEventStatus(QORA_E_UNSPECIFIED);
    ASSERT_EQ(GetTemperature(kGpu), QORA_OK);
    Event(kGpu, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, 0);
    host().SetRegisterEventStatus(QORA_OK);
    ASSERT_EQ(host().Destroy(), QORA_OK);
    SetEach();  // after ActionDestroy

    // A start-up that announces both participants; a request from inside
    // the binding and an ActionDestroy from inside the unbinding, refused.
    ASSERT_EQ(host().Create(), QORA_OK);
    bool inside = false;
    host().SetPrimitiveHandler([&](const ServiceCall& call, QoraData*, QoraData* response) {
      if (!inside && call.primitiveId == GET_PARTICIPANT_TYPE) {
        inside = true;
        GetEach();
        qora::ApplyAnswer(PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX), response);
        return int32_t{QORA_OK};
      }
      if (call.primitiveId == SET_NVAPI_ACTION_STATE_DISABLE) host().Destroy();
      return host().ScriptedPrimitive(call.primitiveId, response);
    });
    GetEach();
    ASSERT_EQ(host().Destroy(), QORA_OK);
    host().SetPrimitiveHandler(nullptr);
  }
};

TEST_F(TraceSourcesTest, EveryLineNamesTheFirstLineOfItsCall) {
  ASSERT_FALSE(kortest::TraceCalls().empty());
  Session();
  const std::vector<qora::TraceLine> lines = host().Trace();
  ASSERT_FALSE(lines.empty());
  std::set<std::pair<std::string, int64_t>> spanning;
  for (const qora::TraceLine& line : lines) {
    const std::optional<qora::TraceLineParts> parts = qora::ParseTraceLine(line.text);
    ASSERT_TRUE(parts.has_value()) << line.text;
    const kortest::TraceCall* call = kortest::CallOfLine(*parts, line.level);
    EXPECT_NE(call, nullptr) << "no trace call of its level and function begins on line "
                             << parts->line << " of " << parts->source << ": " << line.text;
    if (call != nullptr && call->spansLines) spanning.insert({call->unit, call->line});
  }
  // Every trace call of the module's own whose statement spans several lines
  // is reached, but those no session can reach without more than a host
  // gives: the host checks have their own test (checked_build_test).
  for (const kortest::TraceCall& call : kortest::TraceCalls()) {
    if (!call.spansLines || call.level == 0) continue;
    const bool unreachable =
        std::any_of(std::begin(kUnreachable), std::end(kUnreachable),
                    [&](const char* format) { return call.format == format; });
    EXPECT_NE(spanning.count({call.unit, call.line}) == 1, unreachable)
        << call.unit << ":" << call.line << " " << call.format
        << (unreachable ? ": reached, yet listed as out of reach" : ": not reached");
  }
}

}  // namespace
