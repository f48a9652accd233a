// Session fuzzer: one input is one action's life. It is decoded into a
// create, then up to 64 host actions (GET and SET with any code, record type,
// buffer and data length, null records and buffers; events of any type and
// record; further creates and destroys), then a destroy. The host's answers to
// the module's service calls (statuses, bytes written, reported data lengths,
// the size asked for with QORA_E_NEED_LARGER_BUFFER, the auto-enumeration
// list, and now and then a call back into the module) are read as they are
// needed.
//
// Input layout: a 16-bit little-endian length A, then A bytes of actions, then
// the answers; an exhausted answer stream answers like a well-behaved host
// (QORA_OK, zeros, GET_PARTICIPANT_TYPE 44). The actions: one byte for the
// trace level the input starts with ((value % 6) - 1), the create, then for
// each action one byte that picks it (value % 16: 0-5 GET, 6-9 SET, 10-12
// event, 13-14 create, 15 destroy) followed by its arguments.
// fuzz/make_seeds.py writes the seeds in this layout.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "fuzz_host.h"
#include "qora_vocabulary.h"

namespace {

using korfuzz::DecodeRecord;
using korfuzz::HeapBuffer;
using korfuzz::Host;
using korfuzz::HostRecord;
using korfuzz::ModuleRecord;
using korfuzz::Reader;
using korfuzz::Require;

constexpr char kGetCodes[][5] = {"NTMP", "NGUT", "NGPS", "GEC0", "GEC1", "GEU0", "NPLH", "NPLL",
                                 "NTPP", "NPSH", "NPSL", "NRPA", "NRPD", "NRTG", "NGSR", "NGSM",
                                 "NRAC", "NGOA", "NGOD", "NCOA", "NCOD", "NOBM", "NGDB"};
constexpr char kSetCodes[][5] = {"NGOA", "NGOD", "NCOA", "NCOD", "NGOC", "NCOC",
                                 "NSDB", "NPLH", "NPLL", "NPHC", "NPLC", "NTPP",
                                 "NTPC", "NTCS", "NSSR", "NSRC", "NSSM", "NSMC"};
static_assert(std::size(kGetCodes) == 23 && std::size(kSetCodes) == 18);

constexpr uint64_t kKoraxParticipant = 0x100;
constexpr uint64_t kOtherKoraxParticipant = 0x101;
constexpr uint64_t kMcpParticipant = 0x200;

// What the module's state must be, from the calls this input made.
struct Model {
  bool servicesStored = false;  // a create got past its checks since the last destroy
  bool selfExists = false;      // ActionSelf was made since the last destroy
};
Model g_model;

// Marks a call into the module, so that services know how deep they run.
struct ModuleCall {
  ModuleCall() { ++Host().depth; }
  ~ModuleCall() { --Host().depth; }
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;
};

template <size_t N>
uint32_t CodeOf(const char (&text)[N]) {
  uint32_t code;
  std::memcpy(&code, text, sizeof code);
  return code;
}

template <size_t N>
bool InTable(const char (&table)[N][5], uint32_t code) {
  for (const auto& text : table)
    if (CodeOf(text) == code) return true;
  return false;
}

uint64_t DecodeParticipant(Reader& in) {
  const uint8_t choice = in.Byte();
  if (choice < 160) return kKoraxParticipant;
  if (choice < 200) return kOtherKoraxParticipant;
  if (choice < 230) return kMcpParticipant;
  return in.U64();
}

uint32_t DecodeCode(Reader& in, bool get) {
  const uint8_t choice = in.Byte();
  if (choice < 200) return get ? CodeOf(kGetCodes[choice % 23]) : CodeOf(kSetCodes[choice % 18]);
  if (choice < 230) return get ? CodeOf(kSetCodes[choice % 18]) : CodeOf(kGetCodes[choice % 23]);
  return in.U32();
}

void DecodeP1(Reader& in, HostRecord& p1, uint32_t code) {
  DecodeRecord(in, p1, QORA_DATA_UINT32, 4);
  if (p1.buffer != nullptr) {
    std::memcpy(p1.buffer->data(), &code, std::min<size_t>(sizeof code, p1.buffer->size()));
    p1.Snapshot();
  }
}

// A 32-bit event value the module acts on: mostly a small trace level or
// power source, sometimes what the input holds.
void DecodeEventValue(Reader& in, HostRecord& data, uint32_t eventType) {
  const uint8_t choice = in.Byte();
  if (data.buffer == nullptr || data.buffer->size() < 4 || choice >= 200) return;
  int32_t value = eventType == QORA_EVENT_LOG_VERBOSITY_CHANGED ? int32_t(choice % 7) - 1
                                                                 : int32_t(choice % 3);
  std::memcpy(data.buffer->data(), &value, sizeof value);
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
    Require(Host().conversationCalls == callsBefore, "a service was called while none is stored");
}

void RunGet(Reader& in) {
  const uint64_t participantId = DecodeParticipant(in);
  const uint32_t code = DecodeCode(in, true);
  const bool known = InTable(kGetCodes, code);
  const uint32_t answerSize = code == CodeOf("GEC1") ? 16 : 4;
  HostRecord p1;
  DecodeP1(in, p1, code);
  HostRecord response;
  DecodeRecord(in, response, QORA_DATA_UINT32, answerSize);

  const uint64_t callsBefore = Host().conversationCalls;
  int32_t status;
  {
    ModuleCall call;
    status = ModuleRecord().get(nullptr, participantId, nullptr, p1.pointer(), nullptr, nullptr,
                                nullptr, nullptr, nullptr, response.pointer());
  }
  korfuzz::Note("GET %.4s for 0x%llx -> %d", reinterpret_cast<const char*>(&code),
                static_cast<unsigned long long>(participantId), status);
  RequireUntouched(p1, "GET changed its P1 record");
  if (response.present) {
    response.RequireFieldsKept("GET changed the response's type, buffer or buffer length");
    Require(response.record.dataLength == response.before.dataLength ||
                (known && response.record.dataLength == answerSize),
            "GET set a data length other than the answer size");
    if (status != QORA_OK) {
      response.RequireBytesKept("a failing GET wrote the response buffer", 0, SIZE_MAX);
    } else {
      response.RequireBytesKept("GET wrote behind its answer", answerSize, SIZE_MAX);
    }
  }
  RequireRequestModel(status, callsBefore);
}

void RunSet(Reader& in) {
  const uint64_t participantId = DecodeParticipant(in);
  const uint32_t code = DecodeCode(in, false);
  HostRecord p1;
  DecodeP1(in, p1, code);
  HostRecord request;
  DecodeRecord(in, request, QORA_DATA_UINT32, 4);

  const uint64_t callsBefore = Host().conversationCalls;
  int32_t status;
  {
    ModuleCall call;
    status = ModuleRecord().set(nullptr, participantId, nullptr, p1.pointer(), nullptr, nullptr,
                                nullptr, nullptr, request.pointer());
  }
  korfuzz::Note("SET %.4s for 0x%llx -> %d", reinterpret_cast<const char*>(&code),
                static_cast<unsigned long long>(participantId), status);
  RequireUntouched(p1, "SET changed its P1 record");
  RequireUntouched(request, "SET changed its request record");
  RequireRequestModel(status, callsBefore);
}

void RunEvent(Reader& in) {
  const uint64_t participantId = DecodeParticipant(in);
  const uint8_t choice = in.Byte();
  uint32_t eventType;
  if (choice < 80) {
    eventType = QORA_EVENT_LOG_VERBOSITY_CHANGED;
  } else if (choice < 150) {
    eventType = QORA_EVENT_OS_POWER_SOURCE_CHANGED;
  } else if (choice < 220) {
    eventType = QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE;
  } else if (choice < 240) {
    eventType = choice % 200u;
  } else {
    eventType = in.U32();
  }
  HostRecord data;
  DecodeRecord(in, data, QORA_DATA_UINT32, 4);
  DecodeEventValue(in, data, eventType);

  const uint64_t callsBefore = Host().conversationCalls;
  int32_t status;
  {
    ModuleCall call;
    status = ModuleRecord().receiveEvent(nullptr, participantId, eventType, nullptr,
                                         data.pointer());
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
    Require(Host().conversationCalls == callsBefore, "a service was called while none is stored");
}

void RunNegotiate(Reader& in) {
  HeapBuffer memory(sizeof(ActionInterface));
  ActionInterface record{};
  record.interfaceType = in.Byte() < 224 ? kQoraInterfaceType : in.U32();
  const uint8_t size = in.Byte();
  record.recordSize = size < 160 ? kQoraInterfaceSize : size < 224 ? uint16_t(200 + size % 40) : in.U16();
  record.interfaceVersion = in.U16();
  std::memcpy(memory.data(), &record, sizeof record);
  auto* iface = reinterpret_cast<ActionInterface*>(memory.data());
  const int32_t status = GetActionInterface(iface);
  if (status != QORA_OK) {
    Require(std::memcmp(iface, &record, sizeof record) == 0,
            "a refused GetActionInterface changed the record");
    return;
  }
  const ActionInterface& module = ModuleRecord();
  Require(iface->interfaceVersion == kQoraInterfaceVersion &&
              iface->recordSize == kQoraInterfaceSize && iface->actionType == kQoraActionType &&
              iface->create == module.create && iface->get == module.get,
          "GetActionInterface filled the record differently");
}

void RunCreate(Reader& in) {
  const uint8_t flags = in.Byte();
  if ((flags & 1) != 0) RunNegotiate(in);

  const uint8_t levelChoice = in.Byte();
  const int32_t level = levelChoice < 224 ? int32_t(levelChoice % 7) - 1 : int32_t(in.U32());
  ActionInterface record = korfuzz::HostInterface(level);
  if (in.Byte() >= 240) record.interfaceType = in.U32();
  if (in.Byte() >= 240) record.recordSize = in.U16();
  if (in.Byte() >= 240) record.interfaceVersion = in.U16();
  const uint8_t services = in.Byte();
  if (services >= 192) {
    if ((services & 1) == 0) record.traceWrite = nullptr;
    if ((services & 2) == 0) record.sendEvent = nullptr;
    if ((services & 4) == 0) record.registerEvent = nullptr;
    if ((services & 8) == 0) record.executePrimitive = nullptr;
  }
  const bool nullRecord = (flags & 0xF0) == 0xF0;
  const bool nullSlot = (flags & 0x0E) == 0x0E;

  HeapBuffer memory(sizeof(ActionInterface));
  std::memcpy(memory.data(), &record, sizeof record);
  auto* iface = nullRecord ? nullptr : reinterpret_cast<ActionInterface*>(memory.data());
  HeapBuffer slotMemory(sizeof(void*));
  void* const sentinel = &g_model;
  std::memcpy(slotMemory.data(), &sentinel, sizeof sentinel);
  auto* slot = nullSlot ? nullptr : reinterpret_cast<void**>(slotMemory.data());

  const bool passesChecks =
      iface != nullptr && record.interfaceType == kQoraInterfaceType &&
      record.recordSize >= kQoraInterfaceSize && record.interfaceVersion == kQoraInterfaceVersion &&
      slot != nullptr && record.sendEvent != nullptr && record.registerEvent != nullptr &&
      record.executePrimitive != nullptr;
  // Set before the call: services may call back into the module meanwhile.
  if (passesChecks) g_model = Model{true, true};

  int32_t status;
  {
    ModuleCall call;
    status = ModuleRecord().create(iface, slot);
  }
  korfuzz::Note("create (level %d) -> %d", level, status);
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
}

// The host never calls the module alongside ActionDestroy, not even from
// inside one of the services that ActionDestroy calls.
void RunDestroy() {
  int32_t status;
  Host().nestingAllowed = false;
  {
    ModuleCall call;
    status = ModuleRecord().destroy(nullptr);
  }
  Host().nestingAllowed = true;
  korfuzz::Note("destroy -> %d", status);
  Require(status == QORA_OK, "ActionDestroy failed");
  g_model = Model{};
}

void NestedCall(Reader& in) {
  switch (in.Byte() % 3) {
    case 0:
      RunGet(in);
      break;
    case 1:
      RunSet(in);
      break;
    default:
      RunEvent(in);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t actionLength = 0;
  if (size >= 2) actionLength = std::min<size_t>(size_t(data[0] | data[1] << 8), size - 2);
  Reader actions(size >= 2 ? data + 2 : data, actionLength);
  Reader answers(size >= 2 ? data + 2 + actionLength : data, size >= 2 ? size - 2 - actionLength : 0);

  korfuzz::FuzzHost& host = Host();
  host = korfuzz::FuzzHost{};
  g_model = Model{};
  korfuzz::SetModuleTraceLevel(int32_t(actions.Byte() % 6) - 1);

  host.in = &answers;
  host.nestedCall = NestedCall;
  RunCreate(actions);
  for (int action = 0; action < 64 && !actions.empty(); ++action) {
    const uint8_t choice = actions.Byte() % 16;
    if (choice < 6) {
      RunGet(actions);
    } else if (choice < 10) {
      RunSet(actions);
    } else if (choice < 13) {
      RunEvent(actions);
    } else if (choice < 15) {
      RunCreate(actions);
    } else {
      RunDestroy();
    }
  }
  RunDestroy();
  host.in = nullptr;
  host.nestedCall = nullptr;
  return 0;
}
