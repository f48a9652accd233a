// Session fuzzer: one input is one action's life. It is decoded into a
// create, then up to 64 host actions (GET and SET with any code, record type,
// buffer and data length, null records and buffers; events of any type and
// record; further creates and destroys), then a destroy. The host's answers to
// the module's service calls (statuses, bytes written, reported data lengths,
// the size asked for with QORA_E_NEED_LARGER_BUFFER, the auto-enumeration
// list, and now and then a call back into the module) are read as they are
// needed.
//
// Input layout (fuzz_input.h): a 16-bit little-endian length A, then A bytes
// of actions, then the answers; an exhausted answer stream answers like a
// well-behaved host (QORA_OK, zeros, GET_PARTICIPANT_TYPE 44). The actions:
// the trace level the input starts with, the create, then for each action
// one byte that picks it followed by its arguments.
//
// Every call into the module is held to the contract model (oracle.h): its
// host calls, trace lines, calls back, status and the host's record. The
// checks here are those that hold whatever the model says (the host-visible
// invariants), which alone guard a call the model cannot predict fully.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_host.h"
#include "qora/contract.h"
#include "qora_vocabulary.h"

namespace {

using korfuzz::Current;
using korfuzz::DecodeRecord;
using korfuzz::HeapBuffer;
using korfuzz::HostRecord;
using korfuzz::Reader;
using korfuzz::Require;

// The two facts of the module's state the invariants need, from the calls
// this input made.
struct Model {
  bool servicesStored = false;  // a create got past its checks since the last destroy
  bool selfExists = false;      // ActionSelf was made since the last destroy
};
Model g_model;

// Marks a call into the module, so that services know how deep they run and
// where to write what they see.
struct ModuleCall {
  explicit ModuleCall(korfuzz::Frame& frame) {
    frame.calls.reserve(8);  // most calls make fewer host calls and lines
    frame.lines.reserve(16);
    ++Current().depth;
    Current().frames.push_back(&frame);
  }
  ~ModuleCall() {
    --Current().depth;
    Current().frames.pop_back();
  }
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;
};

// The frame of a request or an event, with what the model reads of it.
korfuzz::Frame FrameOf(qora::OpKind kind, const char* what, uint32_t value, uint64_t participantId,
                       const HostRecord* p1, const HostRecord& record) {
  korfuzz::Frame frame;
  char* label = frame.label;
  constexpr size_t kLabel = sizeof frame.label;
  if (kind == qora::OpKind::kEvent) {
    std::snprintf(label, kLabel, "%s %u for 0x%llx", what, value, static_cast<unsigned long long>(participantId));
  } else {
    char code[5] = {};
    std::memcpy(code, &value, 4);
    for (char& c : code)
      if (c != 0 && (c < 0x20 || c > 0x7E)) c = '?';
    std::snprintf(label, kLabel, "%s %s (0x%08X) for 0x%llx", what, code, value,
                  static_cast<unsigned long long>(participantId));
  }
  frame.input.kind = kind;
  frame.input.participant = participantId;
  frame.input.eventType = kind == qora::OpKind::kEvent ? value : 0;
  if (p1 != nullptr) frame.input.p1 = qora::RecordState::Of(p1->present ? &p1->record : nullptr);
  frame.input.record = qora::RecordState::Of(record.present ? &record.record : nullptr);
  return frame;
}

void Finish(korfuzz::Frame& frame, int32_t status, const HostRecord* record) {
  frame.status = status;
  if (record != nullptr) frame.after = qora::RecordState::Of(record->present ? &record->record : nullptr);
  Current().Finish(std::move(frame));
}

void DecodeP1(Reader& in, HostRecord& p1, uint32_t code) {
  DecodeRecord(in, p1, QORA_DATA_UINT32, 4);
  if (p1.buffer != nullptr) {
    std::memcpy(p1.buffer->data(), &code, std::min<size_t>(sizeof code, p1.buffer->size()));
    p1.Snapshot();
  }
}

void DecodeEventValue(Reader& in, HostRecord& data, uint32_t eventType) {
  const std::optional<int32_t> value = korfuzz::DecodeEventValue(in, eventType);
  if (data.buffer == nullptr || data.buffer->size() < 4 || !value) return;
  std::memcpy(data.buffer->data(), &*value, sizeof *value);
  data.Snapshot();
}

void RequireUntouched(const HostRecord& record, const char* what) {
  if (!record.present) return;
  record.RequireFieldsKept(what);
  record.RequireDataLengthKept(what);
  record.RequireBytesKept(what, 0, SIZE_MAX);
}

// Without ActionSelf a request goes no further than binding.
void RequireRequestModel(int32_t status, uint64_t callsBefore) {
  if (!g_model.selfExists)
    Require(status == QORA_E_PARAMETER_IS_NULL || status == QORA_E_REQ_SIZE_TYPE_MISTMATCH ||
                status == QORA_E_UNSPECIFIED,
            "a request without ActionSelf got past binding");
  if (!g_model.servicesStored)
    Require(Current().conversationCalls == callsBefore, "a service was called while none is stored");
}

void RunGet(Reader& in) {
  const uint64_t participantId = korfuzz::DecodeParticipant(in);
  const uint32_t code = korfuzz::DecodeCode(in, true);
  const qora::GetCodeRow* row = qora::FindGetCode(code);
  const uint32_t answerSize = row != nullptr ? row->answerSize : 4;
  HostRecord p1;
  DecodeP1(in, p1, code);
  HostRecord response;
  DecodeRecord(in, response, QORA_DATA_UINT32, answerSize);

  korfuzz::Frame frame = FrameOf(qora::OpKind::kGet, "GET", code, participantId, &p1, response);
  const uint64_t callsBefore = Current().conversationCalls;
  int32_t status;
  {
    ModuleCall call(frame);
    status = Current().host.Get(participantId, p1.pointer(), response.pointer());
  }
  korfuzz::Note("GET %.4s for 0x%llx -> %d", reinterpret_cast<const char*>(&code),
                static_cast<unsigned long long>(participantId), status);
  RequireUntouched(p1, "GET changed its P1 record");
  if (response.present) {
    response.RequireFieldsKept("GET changed the response's type, buffer or buffer length");
    Require(response.record.dataLength == response.before.dataLength ||
                (row != nullptr && response.record.dataLength == answerSize),
            "GET set a data length other than the answer size");
    if (status != QORA_OK) {
      response.RequireBytesKept("a failing GET wrote the response buffer", 0, SIZE_MAX);
    } else {
      response.RequireBytesKept("GET wrote behind its answer", answerSize, SIZE_MAX);
    }
  }
  RequireRequestModel(status, callsBefore);
  Finish(frame, status, &response);
}

void RunSet(Reader& in) {
  const uint64_t participantId = korfuzz::DecodeParticipant(in);
  const uint32_t code = korfuzz::DecodeCode(in, false);
  HostRecord p1;
  DecodeP1(in, p1, code);
  HostRecord request;
  DecodeRecord(in, request, QORA_DATA_UINT32, 4);

  korfuzz::Frame frame = FrameOf(qora::OpKind::kSet, "SET", code, participantId, &p1, request);
  const uint64_t callsBefore = Current().conversationCalls;
  int32_t status;
  {
    ModuleCall call(frame);
    status = Current().host.Set(participantId, p1.pointer(), request.pointer());
  }
  korfuzz::Note("SET %.4s for 0x%llx -> %d", reinterpret_cast<const char*>(&code),
                static_cast<unsigned long long>(participantId), status);
  RequireUntouched(p1, "SET changed its P1 record");
  RequireUntouched(request, "SET changed its request record");
  RequireRequestModel(status, callsBefore);
  Finish(frame, status, &request);
}

void RunEvent(Reader& in) {
  const uint64_t participantId = korfuzz::DecodeParticipant(in);
  const uint32_t eventType = korfuzz::DecodeEventType(in);
  HostRecord data;
  DecodeRecord(in, data, QORA_DATA_UINT32, 4);
  DecodeEventValue(in, data, eventType);

  korfuzz::Frame frame = FrameOf(qora::OpKind::kEvent, "event", eventType, participantId, nullptr, data);
  const uint64_t callsBefore = Current().conversationCalls;
  int32_t status;
  {
    ModuleCall call(frame);
    status = Current().host.ReceiveEvent(participantId, eventType, data.pointer());
  }
  korfuzz::Note("event %u for 0x%llx -> %d", eventType,
                static_cast<unsigned long long>(participantId), status);
  if (data.present) {
    data.RequireFieldsKept("an event changed its record's type, buffer or buffer length");
    data.RequireBytesKept("an event wrote its data buffer", 0, SIZE_MAX);
    const bool mayAskForMore = eventType == QORA_EVENT_OS_POWER_SOURCE_CHANGED &&
                               status == QORA_E_NEED_LARGER_BUFFER;
    Require(data.record.dataLength == data.before.dataLength ||
                (mayAskForMore && data.record.dataLength == 4),
            "an event changed its record's data length");
  }
  if (!g_model.selfExists && eventType == QORA_EVENT_OS_POWER_SOURCE_CHANGED &&
      status == QORA_OK)
    Require(false, "a power source was accepted without ActionSelf");
  if (!g_model.servicesStored)
    Require(Current().conversationCalls == callsBefore, "a service was called while none is stored");
  Finish(frame, status, &data);
}

void RunNegotiate(Reader& in) {
  const korfuzz::NegotiateChoice choice = korfuzz::DecodeNegotiate(in);
  HeapBuffer memory(sizeof(ActionInterface));
  ActionInterface record{};
  record.interfaceType = choice.interfaceType;
  record.recordSize = choice.recordSize;
  record.interfaceVersion = choice.interfaceVersion;
  std::memcpy(memory.data(), &record, sizeof record);
  auto* iface = reinterpret_cast<ActionInterface*>(memory.data());
  const int32_t status = Current().host.CallGetActionInterface(iface);
  if (status != QORA_OK) {
    Require(std::memcmp(iface, &record, sizeof record) == 0,
            "a refused GetActionInterface changed the record");
    return;
  }
  const ActionInterface& module = Current().host.record();
  Require(iface->interfaceVersion == kQoraInterfaceVersion &&
              iface->recordSize == kQoraInterfaceSize && iface->actionType == kQoraActionType &&
              iface->create == module.create && iface->get == module.get,
          "GetActionInterface filled the record differently");
}

void RunCreate(Reader& in) {
  korfuzz::CreateChoice choice = korfuzz::DecodeCreateStart(in);
  if (choice.negotiateFirst) RunNegotiate(in);
  korfuzz::DecodeCreateRecord(in, choice);

  ActionInterface record = Current().Interface(choice.traceLevel);
  if (choice.interfaceType) record.interfaceType = *choice.interfaceType;
  if (choice.recordSize) record.recordSize = *choice.recordSize;
  if (choice.interfaceVersion) record.interfaceVersion = *choice.interfaceVersion;
  if (choice.services) {
    if ((*choice.services & korfuzz::kTraceWriteService) == 0) record.traceWrite = nullptr;
    if ((*choice.services & korfuzz::kSendEventService) == 0) record.sendEvent = nullptr;
    if ((*choice.services & korfuzz::kRegisterEventService) == 0) record.registerEvent = nullptr;
    if ((*choice.services & korfuzz::kExecutePrimitiveService) == 0)
      record.executePrimitive = nullptr;
  }

  HeapBuffer memory(sizeof(ActionInterface));
  std::memcpy(memory.data(), &record, sizeof record);
  auto* iface = choice.nullRecord ? nullptr : reinterpret_cast<ActionInterface*>(memory.data());
  HeapBuffer slotMemory(sizeof(void*));
  void* const sentinel = &g_model;
  std::memcpy(slotMemory.data(), &sentinel, sizeof sentinel);
  auto* slot = choice.nullSlot ? nullptr : reinterpret_cast<void**>(slotMemory.data());

  const bool passesChecks =
      iface != nullptr && record.interfaceType == kQoraInterfaceType &&
      record.recordSize >= kQoraInterfaceSize && record.interfaceVersion == kQoraInterfaceVersion &&
      slot != nullptr && record.sendEvent != nullptr && record.registerEvent != nullptr &&
      record.executePrimitive != nullptr;
  // Set before the call: services may call back into the module meanwhile.
  if (passesChecks) g_model = Model{true, true};

  korfuzz::Frame frame;
  std::snprintf(frame.label, sizeof frame.label, "create (trace level %d)", choice.traceLevel);
  frame.input.kind = qora::OpKind::kCreate;
  frame.input.iface = record;
  frame.input.ifacePresent = iface != nullptr;
  frame.input.slotPresent = slot != nullptr;
  int32_t status;
  {
    ModuleCall call(frame);
    status = Current().host.CallCreate(iface, slot);
  }
  korfuzz::Note("create (level %d) -> %d", choice.traceLevel, status);
  if (iface != nullptr)
    Require(std::memcmp(iface, &record, sizeof record) == 0, "ActionCreate changed the record");
  void* slotValue;
  std::memcpy(&slotValue, slotMemory.data(), sizeof slotValue);
  if (passesChecks) {
    Require(slotValue == nullptr, "ActionCreate left a context in the slot");
  } else {
    Require(status == QORA_E_PARAMETER_IS_NULL || status == QORA_E_NOT_SUPPORTED ||
                status == QORA_E_CALLBACK_IS_NULL,
            "ActionCreate refused with an unexpected status");
    Require(slotValue == sentinel, "a refused ActionCreate wrote the slot");
  }
  Finish(frame, status, nullptr);
}

// The host never calls the module alongside ActionDestroy, not even from
// inside one of the services that ActionDestroy calls.
void RunDestroy() {
  korfuzz::Frame frame;
  std::snprintf(frame.label, sizeof frame.label, "destroy");
  frame.input.kind = qora::OpKind::kDestroy;
  int32_t status;
  Current().nestingAllowed = false;
  {
    ModuleCall call(frame);
    status = Current().host.Destroy();
  }
  Current().nestingAllowed = true;
  korfuzz::Note("destroy -> %d", status);
  Require(status == QORA_OK, "ActionDestroy failed");
  g_model = Model{};
  Finish(frame, status, nullptr);
}

void Run(korfuzz::Action action, Reader& in) {
  switch (action) {
    case korfuzz::Action::kGet:
      RunGet(in);
      break;
    case korfuzz::Action::kSet:
      RunSet(in);
      break;
    case korfuzz::Action::kEvent:
      RunEvent(in);
      break;
    case korfuzz::Action::kCreate:
      RunCreate(in);
      break;
    case korfuzz::Action::kDestroy:
      RunDestroy();
      break;
  }
}

void NestedCall(Reader& in) { Run(korfuzz::DecodeNestedAction(in), in); }

// The oracle's share, printed when the fuzzer ends (scripts/fuzz.sh reads it).
void PrintOracleShare() {
  const korfuzz::OracleCounts& counts = korfuzz::Counts();
  std::fprintf(stderr, "oracle: %llu actions, %llu predicted fully\n",
               static_cast<unsigned long long>(counts.actions), static_cast<unsigned long long>(counts.predicted));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(PrintOracleShare);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korfuzz::SessionInput input = korfuzz::SplitSession(data, size);
  Reader& actions = input.actions;
  g_model = Model{};
  korfuzz::FuzzHost host(nullptr, nullptr, NestedCall);
  const int32_t startLevel = korfuzz::DecodeStartLevel(actions);
  host.SetModuleTraceLevel(startLevel);
  korfuzz::StartOracle(startLevel);

  host.in = &input.answers;
  RunCreate(actions);
  for (int action = 0; action < 64 && !actions.empty(); ++action)
    Run(korfuzz::DecodeAction(actions), actions);
  RunDestroy();
  return 0;
}
