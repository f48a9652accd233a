/*
 * Predicts what one call into the module should do under a contract: the trace lines, the calls it
 * makes to the host, the status and the final record. Each call gets a Prediction, which walks the
 * contract's steps, updates the shared state and takes the host's answers from the observed calls
 * while these match its own. Calls that the host makes in the middle are predicted at their place,
 * on the same state. Because the state carries over, calls must be passed to Predict in the order
 * they ran. Recycle returns an outcome's memory for later predictions.
 */
#include "qora/model.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "qora_vocabulary.h"

namespace qora {
namespace {

using qora::FormatMessage;
using qora::kTraceInfo;
using qora::kTraceWarning;
using qora::ServiceKind;
using qora::TraceSite;

// Limit on the bytes a snapshot keeps, 65536. Get marks its outcome as unpredicted when a response
// buffer is longer than that.
constexpr size_t kMaxRecordBytes = 1u << 16;

// The event the module follows for an effect.
const qora::FollowedEvent& EventFor(qora::EventEffect effect) {
  const auto events = qora::FollowedEvents();
  return *std::find_if(events.begin(), events.end(),
                       [effect](const qora::FollowedEvent& e) { return e.effect == effect; });
}

// Whether the module's call stands where the contract's does: the same
// service, and the same primitive or event. The other arguments are compared
// afterwards, as differences of a call made in its place.
bool SamePlace(const HostCall& made, const HostCall& given) {
  if (made.kind != given.kind) return false;
  switch (given.kind) {
    case ServiceKind::kExecutePrimitive: return made.primitive == given.primitive;
    // Registering and unregistering the same event are different places, so enable counts here.
    case ServiceKind::kRegisterEvent: return made.event == given.event && made.enable == given.enable;
    default: return true;
  }
}

// One prediction: the contract's steps for a call, writing the outcome and
// moving the state on.
class Prediction {
 public:
  Prediction(ContractModel::State& state, std::vector<std::string>& spare,
             std::span<const ObservedCall> observed, std::span<const CallBack> callBacks, Outcome& out)
      : s_(state), spare_(spare), observed_(observed), callBacks_(callBacks), out_(out) {}

  void Run(const CallInput& call);
  void Create(const CallInput& call);
  void Destroy();
  void Get(const CallInput& call);
  void Set(const CallInput& call);
  void Event(const CallInput& call);

 private:
  // A line, if the trace level in force lets its site write it.
  void Line(int32_t level, const char* function, qora::FormattedMessage message);
  // Formatted only if written, into a string the model has spare.
  void Line(const TraceSite& site, std::initializer_list<qora::MessageArg> args = {}) {
    // Checked before formatting, so a line that the level drops uses no spare string.
    if (!Writes(site.level)) return;
    qora::FormattedMessage message;
    if (!spare_.empty()) {
      message.text = std::move(spare_.back());
      spare_.pop_back();
    }
    qora::FormatMessageInto(message, site.format, args);
    Line(site.level, site.function, std::move(message));
  }
  // With the level at 3, lines of level 1 to 3 are written and a line of level 4 is not. Nothing
  // is written without a stored trace service.
  bool Writes(int32_t level) const { return s_.traceWriteStored && s_.traceLevel >= level; }
  void Warning(const char* function, std::string message) {
    Line(kTraceWarning, function, {std::move(message), true});
  }
  HostAnswer Call(HostCall given);
  // Predicts the next call back if the host made it at this place.
  void CallBackAt(bool inLine, size_t at);

  // The service wrappers.
  HostAnswer Execute(uint64_t participant, const qora::Primitive& primitive, uint8_t instance);
  HostAnswer Execute(uint64_t participant, uint16_t primitive, uint8_t instance);
  int32_t Register(uint64_t participant, uint32_t event, bool enable);
  int32_t Send(int32_t domainType);

  int32_t Start(const ActionInterface& record);
  int32_t StartUp();
  int32_t NvapiOff();
  int32_t NvapiOn();
  int32_t Announce(const qora::ParticipantFacts& participant);
  bool MayAnnounce(const qora::ParticipantFacts& participant);

  // ActionGet and ActionSet: the checks, the binding and the row.
  template <typename Serve>
  int32_t Request(const qora::RequestSites& sites, const CallInput& call, Serve serve);
  int32_t Bind(uint64_t requesting);
  int32_t LoadParticipant(uint64_t requesting);
  int32_t GetRow(const qora::GetCodeRow& row, RecordState& response);
  int32_t SetRow(const qora::SetCodeRow& row, const RecordState& request);

  int32_t TraceLevelEvent(const RecordState& data);
  int32_t PowerSourceEvent(RecordState& data);
  int32_t UnbindEvent(uint64_t participant);

  ContractModel::State& s_;
  std::vector<std::string>& spare_;
  std::span<const ObservedCall> observed_;
  // In the order they happened, as only the next one is ever considered.
  std::span<const CallBack> callBacks_;
  size_t nextCallBack_ = 0;
  Outcome& out_;
};

void Prediction::Run(const CallInput& call) {
  switch (call.kind) {
    case OpKind::kCreate: Create(call); break;
    case OpKind::kDestroy: Destroy(); break;
    case OpKind::kGet: Get(call); break;
    case OpKind::kSet: Set(call); break;
    case OpKind::kEvent: Event(call); break;
    case OpKind::kNone:
    case OpKind::kNegotiate: break;
  }
}

// A place is the index of a trace line or of a host call, whichever inLine says. If the next call
// back belongs elsewhere, it waits.
void Prediction::CallBackAt(bool inLine, size_t at) {
  if (nextCallBack_ >= callBacks_.size()) return;
  const CallBack& next = callBacks_[nextCallBack_];
  if (next.inLine != inLine || next.at != at) return;
  ++nextCallBack_;
  // The reference stays valid because the nested prediction adds to its own outcome and not to
  // out_.nested.
  Outcome& nested = out_.nested.emplace_back();
  // It shares s_, so its effects show in the rest of the outer call. It gets no call backs of its
  // own.
  Prediction(s_, spare_, next.calls, {}, nested).Run(*next.input);
}

void Prediction::Line(int32_t level, const char* function, qora::FormattedMessage message) {
  if (!Writes(level)) return;
  // The number of calls so far fixes the line's place among them: 2 means after the second call
  // and before the third.
  out_.lines.push_back({level, function, std::move(message), out_.calls.size()});
  CallBackAt(true, out_.lines.size() - 1);
}

HostAnswer Prediction::Call(HostCall given) {
  const size_t at = out_.calls.size();
  out_.calls.push_back(given);
  // The host calls back before it answers, so this runs after the call is listed and before the
  // answer is used.
  CallBackAt(false, at);
  // Once a call fails to match, leftAt keeps that first index and each later call gets
  // QORA_E_UNSPECIFIED with an empty response. With three observed calls, a fourth predicted one
  // sets leftAt to 3.
  if (!out_.leftAt && at < observed_.size() && SamePlace(observed_[at].call, given)) return observed_[at].answer;
  if (!out_.leftAt) out_.leftAt = at;
  return {QORA_E_UNSPECIFIED, {}};
}

HostAnswer Prediction::Execute(uint64_t participant, uint16_t primitive, uint8_t instance) {
  HostAnswer answer{QORA_E_UNSPECIFIED, {}};
  if (!s_.servicesStored) {
    Line(qora::kExecuteMissing);
  } else {
    Line(qora::kExecuting, {participant, primitive, instance});
    answer = Call({ServiceKind::kExecutePrimitive, participant, primitive, instance, 0, false, std::nullopt});
  }
  Line(qora::kExecuteExit, {StatusName(answer.status), answer.status});
  return answer;
}

HostAnswer Prediction::Execute(uint64_t participant, const qora::Primitive& primitive, uint8_t instance) {
  return Execute(participant, primitive.id, instance);
}

int32_t Prediction::Register(uint64_t participant, uint32_t event, bool enable) {
  if (!s_.servicesStored) {
    Line(enable ? qora::kRegisterMissing : qora::kUnregisterMissing);
    return QORA_E_UNSPECIFIED;
  }
  Line(enable ? qora::kRegistering : qora::kUnregistering, {EventName(event)});
  return Call({ServiceKind::kRegisterEvent, participant, 0, 0, event, enable, std::nullopt}).status;
}

int32_t Prediction::Send(int32_t domainType) {
  int32_t status = QORA_E_IFACE_DISABLED;
  if (!s_.servicesStored) {
    Line(qora::kSendMissing);
  } else {
    Line(qora::kSending, {EventName(QORA_EVENT_PARTICIPANT_CREATE)});
    status = Call({ServiceKind::kSendEvent, kQoraHostParticipant, 0, 0, QORA_EVENT_PARTICIPANT_CREATE, false,
                   domainType})
                 .status;
  }
  Line(qora::kSendExit, {StatusName(status), status});
  return status;
}

// ---------------------------------------------------------------------------
// ActionCreate and ActionDestroy.

void Prediction::Create(const CallInput& call) {
  // An unaccepted record is reported before a missing slot: with both wrong, Start runs and
  // returns QORA_E_NOT_SUPPORTED. Start writes its own entry line, so the other two branches write
  // theirs here.
  if (!call.ifacePresent) {
    Line(qora::kCreateEntry);
    Line(qora::kCreateNullRecord);
    out_.status = QORA_E_PARAMETER_IS_NULL;
  } else if (!call.slotPresent && qora::InterfaceAccepted(call.iface)) {
    Line(qora::kCreateEntry);
    out_.status = QORA_E_PARAMETER_IS_NULL;
  } else {
    out_.status = Start(call.iface);
  }
  Line(qora::kCreateExit, {StatusName(out_.status), out_.status});
}

int32_t Prediction::Start(const ActionInterface& record) {
  Line(qora::kCreateEntry);
  if (!qora::InterfaceAccepted(record)) {
    Line(qora::kCreateNotSupported, {record.interfaceType, record.recordSize, record.interfaceVersion,
                                     kQoraInterfaceType, kQoraInterfaceSize, kQoraInterfaceVersion});
    return QORA_E_NOT_SUPPORTED;
  }
  // Both lines go through the trace service stored before this call.
  Line(qora::kCreateChangingLevel, {record.traceLevel});
  // The level changes between the two lines, so going from 1 to 4 filters the first line by 1 and
  // the second by 4.
  s_.traceLevel = record.traceLevel;
  Line(qora::kCreateChangedLevel, {record.traceLevel});
  s_.traceWriteStored = record.traceWrite != nullptr;
  if (record.sendEvent == nullptr || record.executePrimitive == nullptr || record.registerEvent == nullptr) {
    Line(qora::kCreateServiceNull);
    return QORA_E_CALLBACK_IS_NULL;
  }
  s_.servicesStored = true;
  const int32_t status = StartUp();
  // Registration waits for a successful start, and its statuses are ignored. kCreateCreated below
  // is written whatever the status.
  if (status == QORA_OK) {
    for (const qora::FollowedEvent& event : qora::FollowedEvents())
      if (event.registeredAtCreate) Register(event.participant, event.type, true);
  }
  Line(qora::kCreateCreated);
  return status;
}

int32_t Prediction::StartUp() {
  // A second Create without a Destroy fails here, after Start has already taken over the new level
  // and services.
  if (s_.self) {
    Line(qora::kCreateSelfExists);
    return QORA_E_UNSPECIFIED;
  }
  s_.self = true;
  s_.participant = kQoraNoParticipant;
  s_.nvapiEnabled = false;
  s_.powerSource = qora::kPowerSourceNone;
  // Held during start-up so that a GET or SET arriving through a call back is refused by Bind
  // instead of binding half-way.
  s_.locked = true;
  int32_t status = NvapiOff();
  // Each step runs only if the one before succeeded; the first failure becomes the result. self
  // stays true even then, so a retry needs a Destroy first.
  if (status == QORA_OK) status = NvapiOn();
  for (const qora::ParticipantFacts& participant : qora::Participants())
    if (status == QORA_OK) status = Announce(participant);
  if (status != QORA_OK) Line(qora::kCreateFailed);
  s_.locked = false;
  return status;
}

int32_t Prediction::NvapiOff() {
  const int32_t status = Execute(kQoraHostParticipant, qora::kNvapiOffPrimitive, kQoraNoInstance).status;
  if (status != QORA_OK) Line(qora::kNvapiOffFailed);
  // Marked off even if the host refused, so the next binding turns it on again.
  s_.nvapiEnabled = false;
  return status;
}

int32_t Prediction::NvapiOn() {
  const int32_t status = Execute(kQoraHostParticipant, qora::kNvapiOnPrimitive, kQoraNoInstance).status;
  Line(status == QORA_OK ? qora::kNvapiOn : qora::kNvapiOnFailed);
  s_.nvapiEnabled = status == QORA_OK;
  return status;
}

int32_t Prediction::Announce(const qora::ParticipantFacts& participant) {
  if (!MayAnnounce(participant)) {
    Line({qora::kTraceDebug, participant.function, qora::kNotAnnouncedFormat});
    // Not announcing is no failure, so StartUp carries on. A list that could not be read also ends
    // up here.
    return QORA_OK;
  }
  return Send(participant.domainType);
}

bool Prediction::MayAnnounce(const qora::ParticipantFacts& participant) {
  uint32_t size = qora::kAutoEnumFirstSize;
  HostAnswer answer = Execute(kQoraHostParticipant, qora::kAutoEnumPrimitive, kQoraNoInstance);
  // Asks again just once, with the size the host named. If the first size is too small and the
  // host needs 300, size becomes 300; a second refusal counts as failure.
  if (answer.status == QORA_E_NEED_LARGER_BUFFER) {
    const uint32_t needed = answer.response.dataLength;
    Line(qora::kAutoEnumLarger, {size, needed});
    size = needed;
    answer = Execute(kQoraHostParticipant, qora::kAutoEnumPrimitive, kQoraNoInstance);
  }
  const RecordState& list = answer.response;
  if (answer.status != QORA_OK || list.buffer == nullptr) {
    Line(qora::kAutoEnumFailed);
    return false;
  }
  // Takes the smallest of the reported length, the size asked for and the bytes on hand, so a
  // reported 500 with 300 asked for reads at most 300.
  const size_t length = std::min<size_t>({list.dataLength, size, list.bytes.size()});
  const std::string_view text(reinterpret_cast<const char*>(list.bytes.data()), length);
  if (text.substr(0, text.find('\0')).empty()) {
    Line(qora::kAutoEnumEmpty);
    return true;
  }
  return !qora::ListNames(text, participant);
}

void Prediction::Destroy() {
  Line(qora::kDestroyEntry);
  if (s_.self) {
    // Keeps an unbind event that arrives during NvapiOff from being handled in the middle;
    // UnbindEvent refuses it while locked is set.
    s_.locked = true;
    if (s_.Bound() != kQoraNoParticipant) NvapiOff();
    s_.locked = false;
    s_.self = false;
    s_.participant = kQoraNoParticipant;
  }
  for (const qora::FollowedEvent& event : qora::FollowedEvents())
    if (event.registeredAtCreate) Register(event.participant, event.type, false);
  out_.status = QORA_OK;
  Line(qora::kDestroyExit, {StatusName(QORA_OK), int32_t{QORA_OK}});
  // Cleared last: the unregister calls need the services, and the exit line needs the trace
  // service.
  s_.traceWriteStored = false;
  s_.servicesStored = false;
}

// ---------------------------------------------------------------------------
// GET and SET.

template <typename Serve>
int32_t Prediction::Request(const qora::RequestSites& sites, const CallInput& call, Serve serve) {
  // The checks run in a fixed order and the first failure decides the status. Binding comes before
  // the code is looked up, so even an unknown code binds the participant.
  const RecordState& record = call.record;
  int32_t status = QORA_OK;
  if (!record.present || record.buffer == nullptr || !call.p1.present || call.p1.buffer == nullptr) {
    Line(sites.missing);
    status = QORA_E_PARAMETER_IS_NULL;
  } else if (record.bufferLength < DataTypeMinSize(record.type)) {
    Line(sites.sizeMismatch, {int32_t(record.bufferLength), DataTypeName(record.type)});
    status = QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  } else if (call.p1.bufferLength < sizeof(uint32_t)) {
    Line(sites.p1TooSmall, {int32_t(call.p1.bufferLength)});
    status = QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  } else {
    const uint32_t code = call.p1.Word();
    Line(sites.executing, {code});
    status = Bind(call.participant);
    if (status != QORA_OK) Line(sites.bindFailed);
    else status = serve(code);
  }
  Line(sites.exit, {StatusName(status), status});
  return status;
}

int32_t Prediction::Bind(uint64_t requesting) {
  if (!s_.self) {
    Line(qora::kBindNoSelf);
    return QORA_E_UNSPECIFIED;
  }
  // An existing binding wins over requesting, so another participant's request is served for the
  // bound one. This test comes before the lock test, so a nested request can succeed while bound.
  if (s_.Bound() != kQoraNoParticipant) {
    Line(qora::kBindAlready, {s_.Bound()});
    return QORA_OK;
  }
  if (s_.locked) {
    Line(qora::kBindReentryRefused);
    return QORA_E_UNSPECIFIED;
  }
  s_.locked = true;
  const int32_t status = LoadParticipant(requesting);
  if (status != QORA_OK) Line(qora::kBindFailed);
  s_.locked = false;
  return status;
}

int32_t Prediction::LoadParticipant(uint64_t requesting) {
  const HostAnswer type = Execute(requesting, qora::kParticipantTypePrimitive, kQoraNoInstance);
  if (type.status != QORA_OK || type.response.Word() != uint32_t(qora::GpuParticipant().domainType)) {
    Line(qora::kBindNotKorax);
    return QORA_E_INVALID_PARTICIPANT_ID;
  }
  // After a successful Create this is already on; after an unbind it is off, and a new binding has
  // to turn it on.
  if (!s_.nvapiEnabled && NvapiOn() != QORA_OK) return QORA_E_NOT_INITIALIZED;
  Line(qora::kBindLoaded, {requesting});
  Register(requesting, EventFor(qora::EventEffect::kUnbind).type, true);
  s_.participant = requesting;
  return QORA_OK;
}

void Prediction::Get(const CallInput& call) {
  out_.record = call.record;
  // The copy stops at kMaxRecordBytes: a buffer of 70000 bytes is held as 65536, so the rest could
  // not be checked.
  if (call.record.buffer != nullptr && call.record.bytes.size() < call.record.bufferLength) out_.unpredicted = "a response longer than the model holds";
  out_.status = Request(qora::kGetSites, call, [&](uint32_t code) {
    const qora::GetCodeRow* row = qora::FindGetCode(code);
    const int32_t status = row != nullptr ? GetRow(*row, out_.record) : QORA_E_NOT_IMPLEMENTED;
    Line(qora::kGetResponseLength, {int32_t(out_.record.dataLength)});
    return status;
  });
}

// Writes `bytes` at the start of the record's buffer, within its length.
void WriteAnswer(RecordState& record, const std::vector<uint8_t>& bytes, size_t size) {
  for (size_t i = 0; i < size && i < record.bytes.size(); ++i) record.bytes[i] = i < bytes.size() ? bytes[i] : 0;
}

int32_t Prediction::GetRow(const qora::GetCodeRow& row, RecordState& response) {
  const uint64_t bound = s_.Bound();
  // These rows make no host call: a large enough buffer gets answerSize zero bytes, and dataLength
  // changes only when the buffer is too small.
  if (row.pick == qora::PrimitivePick::kAnswersItself) {
    if (bound == kQoraNoParticipant) {
      Warning(row.function, qora::kUnitNotReadyFormat);
      return QORA_E_NOT_INITIALIZED;
    }
    if (response.bufferLength < row.answerSize) {
      response.dataLength = row.answerSize;
      return QORA_E_NEED_LARGER_BUFFER;
    }
    WriteAnswer(response, {}, row.answerSize);
    return QORA_OK;
  }
  if (bound == kQoraNoParticipant) {
    Line(qora::kNotReady);
    return QORA_E_NOT_INITIALIZED;
  }
  // The needed length is reported before the size check: with an answer of 16 and a buffer of 8,
  // dataLength becomes 16, nothing is asked of the host and no warning is written.
  response.dataLength = row.answerSize;
  if (response.bufferLength < row.answerSize) return QORA_E_NEED_LARGER_BUFFER;
  int32_t status = QORA_E_INVALID_REQUEST_TYPE;
  if (const std::optional<uint16_t> primitive = qora::PrimitiveFor(row, s_.powerSource)) {
    const HostAnswer answer = Execute(bound, *primitive, row.instance);
    status = answer.status;
    // A short reply is padded with zeros: 5 bytes for an answerSize of 8 leave 3 zero bytes. On
    // failure the buffer is left alone.
    if (status == QORA_OK) WriteAnswer(response, answer.response.bytes, row.answerSize);
  } else {
    Warning(row.function, qora::PowerSourceWarning(row, s_.powerSource));
  }
  if (status != QORA_OK) Warning(row.function, row.failureWarning);
  return status;
}

void Prediction::Set(const CallInput& call) {
  out_.record = call.record;
  out_.status = Request(qora::kSetSites, call, [&](uint32_t code) {
    const qora::SetCodeRow* row = qora::FindSetCode(code);
    return row != nullptr ? SetRow(*row, call.record) : QORA_E_NOT_IMPLEMENTED;
  });
}

int32_t Prediction::SetRow(const qora::SetCodeRow& row, const RecordState& request) {
  const uint64_t bound = s_.Bound();
  if (bound == kQoraNoParticipant) {
    Line(qora::kNotReady);
    return QORA_E_NOT_INITIALIZED;
  }
  // Read once before the call, because a power source event may arrive during Execute; the warning
  // then still names the value the primitive was chosen by.
  const int32_t powerSource = s_.powerSource;
  const int32_t value = int32_t(request.Word());  // 0 from a buffer of less than 4 bytes
  const bool clear = qora::RequestOf(row) == qora::SetRequest::kPowerSource;
  const std::optional<uint16_t> primitive = qora::PrimitiveFor(row, powerSource);
  if (!primitive) {
    Warning(row.function, qora::PowerSourceWarning(row));
    if (!clear) Warning(row.function, qora::FailureWarning(row, value, powerSource));
    return QORA_E_INVALID_REQUEST_TYPE;
  }
  const int32_t status = Execute(bound, *primitive, row.instance).status;
  if (status != QORA_OK) Warning(row.function, qora::FailureWarning(row, value, powerSource));
  else if (row.successInfo != nullptr) Line(kTraceInfo, row.function, {qora::SuccessInfo(row), true});
  return status;
}

// ---------------------------------------------------------------------------
// Events.

void Prediction::Event(const CallInput& call) {
  out_.record = call.record;
  RecordState& data = out_.record;
  int32_t status = QORA_E_NOT_SUPPORTED;
  // A missing record passes this check, as the unbind effect does not need one; the effects that
  // do test for it themselves.
  if (data.present && data.bufferLength < DataTypeMinSize(data.type)) {
    Line(qora::kEventSizeMismatch, {int32_t(data.bufferLength), DataTypeName(data.type)});
    status = QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  } else {
    Line(qora::kEventReceived, {EventName(call.eventType)});
    if (const qora::FollowedEvent* event = qora::FindFollowedEvent(call.eventType)) {
      switch (event->effect) {
        case qora::EventEffect::kTraceLevel: status = TraceLevelEvent(data); break;
        case qora::EventEffect::kPowerSource: status = PowerSourceEvent(data); break;
        case qora::EventEffect::kUnbind: status = UnbindEvent(call.participant); break;
      }
    }
  }
  out_.status = status;
  // If the event changed the trace level, this line is filtered by the new level, while the
  // received line was filtered by the old one.
  Line(qora::kEventExit, {StatusName(status), status});
}

int32_t Prediction::TraceLevelEvent(const RecordState& data) {
  if (!data.present || data.buffer == nullptr) {
    Line(qora::kEventMissing);
    return QORA_E_PARAMETER_IS_NULL;
  }
  if (data.bufferLength < sizeof(int32_t)) {
    Line(qora::kEventTooSmall, {int32_t(data.bufferLength)});
    return QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  }
  s_.traceLevel = int32_t(data.Word());
  Line(qora::kEventLevelChanged, {s_.traceLevel});
  return QORA_OK;
}

int32_t Prediction::PowerSourceEvent(RecordState& data) {
  if (!data.present || data.buffer == nullptr) {
    Line(qora::kEventMissing);
    return QORA_E_PARAMETER_IS_NULL;
  }
  // Both lengths must reach 4. With dataLength 0 and bufferLength 8, the line reports 8, and the
  // record goes back with dataLength 4.
  if (data.dataLength < sizeof(int32_t) || data.bufferLength < sizeof(int32_t)) {
    Line(qora::kEventTooSmall, {int32_t(data.bufferLength)});
    data.dataLength = sizeof(int32_t);
    return QORA_E_NEED_LARGER_BUFFER;
  }
  const int32_t powerSource = int32_t(data.Word());
  if (!s_.self) {
    Line(qora::kPowerSourceNoSelf);
    return QORA_E_NOT_INITIALIZED;
  }
  // Stored even when nothing is bound, although the status then is QORA_E_NOT_INITIALIZED; later
  // requests choose their primitive by it.
  s_.powerSource = powerSource;
  if (s_.Bound() == kQoraNoParticipant) {
    Line(qora::kPowerSourceCached, {powerSource});
    return QORA_E_NOT_INITIALIZED;
  }
  return QORA_OK;
}

int32_t Prediction::UnbindEvent(uint64_t participant) {
  Line(qora::kUnbindRemoved);
  const uint64_t bound = s_.Bound();
  if (bound == kQoraNoParticipant) {
    Line(qora::kUnbindNotBound);
    return QORA_E_NOT_INITIALIZED;
  }
  if (participant != bound) {
    Line(qora::kUnbindOther);
    return QORA_E_INVALID_PARTICIPANT_ID;
  }
  if (s_.locked) {
    Line(qora::kUnbindReentryRefused);
    return QORA_E_UNSPECIFIED;
  }
  // Keeps a nested request from binding again after participant is cleared and before NvapiOff
  // returns.
  s_.locked = true;
  if (Register(bound, EventFor(qora::EventEffect::kUnbind).type, false) != QORA_OK)
    Line(qora::kUnbindUnregisterFailed);
  // Cleared even if the host refused to unregister; only NvapiOff decides the status.
  s_.participant = kQoraNoParticipant;
  const int32_t status = NvapiOff();
  s_.locked = false;
  return status;
}

}  // namespace

RecordState RecordState::Of(const QoraData* record) {
  RecordState state;
  if (record == nullptr) return state;
  state.present = true;
  state.type = record->type;
  state.buffer = record->buffer;
  state.bufferLength = record->bufferLength;
  state.dataLength = record->dataLength;
  if (record->buffer != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(record->buffer);
    state.bytes.assign(bytes, bytes + std::min<size_t>(record->bufferLength, kMaxRecordBytes));
  }
  return state;
}

uint32_t RecordState::Word() const {
  uint32_t value = 0;
  // Copied rather than cast, as the bytes may not be aligned. Fewer than 4 bytes give 0, which
  // looks the same as a real 0.
  if (bytes.size() >= sizeof value) std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

CallInput CallInput::Of(const Operation& op) {
  CallInput call;
  call.kind = op.kind;
  call.participant = op.participant;
  call.eventType = op.eventType;
  if (op.iface != nullptr) call.iface = *op.iface;
  call.ifacePresent = op.kind != OpKind::kCreate || op.iface != nullptr;
  call.p1 = RecordState::Of(op.p1);
  call.record = RecordState::Of(op.hostRecord);
  return call;
}

Outcome ContractModel::Predict(const CallInput& call, std::span<const ObservedCall> observed,
                               std::span<const CallBack> callBacks) {
  // Reuses the vectors of a recycled outcome. What is left after an earlier move is unspecified,
  // so the fields are reset.
  Outcome out = std::move(spareOutcome_);
  out.calls.clear();
  out.lines.clear();
  out.status = 0;
  out.record = RecordState{};
  out.leftAt.reset();
  out.nested.clear();
  out.unpredicted = nullptr;
  Prediction(state_, spare_, observed, callBacks, out).Run(call);
  return out;
}

void ContractModel::Recycle(Outcome&& outcome) {
  // The strings go back first; nested outcomes follow the same way, and the outcome with the
  // larger line capacity is kept for Predict.
  for (ExpectedLine& line : outcome.lines) spare_.push_back(std::move(line.message.text));
  for (Outcome& nested : outcome.nested) Recycle(std::move(nested));
  if (spareOutcome_.lines.capacity() < outcome.lines.capacity()) spareOutcome_ = std::move(outcome);
}

}  // namespace qora
