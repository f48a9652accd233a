/*
 * Carries out parsed commands against a loaded module, playing its host: it calls the module,
 * answers the services the module asks for meanwhile from a simulated GPU, and has an audit watch
 * both sides. A call goes from Execute to its Run method, then through BeginCall, audit_.Begin,
 * CallModule, audit_.End and FinishCall, in that order. While CallModule runs, the service
 * handlers fill the lists of traces, primitives and announcements that Expect reads afterwards.
 * Configured host faults are committed once each, either inside such a service or as extra
 * commands run around the script's own. Negotiate has to return true before the first command that
 * calls the module.
 */
#include "session.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <utility>

#include "qora/contract.h"
#include "qora/module_library.h"
#include "qora/trace_format.h"
#include "qora_vocabulary.h"
#include "sim_tables.h"

namespace qorahost {
namespace {

using nlohmann::json;

// Should the module report success and leave the buffer alone, the four bytes read back as
// 0xA5A5A5A5, which stands out where a zero would pass for an answer.
constexpr uint8_t kUnwritten = 0xA5;  // fills a GET response before the call
// The participant of the host's other thread's request: one it does not have.
constexpr uint64_t kSideParticipant = 0x99;
// The place a fault's own call is made from, before the fault's text.
constexpr std::string_view kFaultFile = "--host-fault ";

// The longest result is "0x", 16 digits and the NUL, 19 bytes, so the buffer holds any 64-bit
// value; 255 gives "0xFF".
std::string Hex(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(value));
  return buffer;
}

// `width` is the size of the fixed field. The text ends at the first NUL or at `width`, so a field
// filled to its last byte without a NUL is not read beyond its end.
std::string Quoted(const char* text, size_t width) {
  return "\"" + std::string(text, strnlen(text, width)) + "\"";
}

// The first three groups are stored low byte first, hence the reversed indexes 3..0, 5..4 and
// 7..6; the last eight bytes are printed as they lie. The text has 32 digits, 4 dashes and 2
// braces, so 39 bytes with its NUL.
std::string GuidText(const uint8_t (&g)[16]) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
                g[14], g[15]);
  return buffer;
}

// A missing or short buffer gives 0, the same as a stored 0. A caller that must tell them apart
// checks the record first, as OnPrimitive does with carriesValue.
uint32_t Word(const QoraData* r) {
  uint32_t value = 0;
  if (r != nullptr && r->buffer != nullptr && r->bufferLength >= 4) std::memcpy(&value, r->buffer, 4);
  return value;
}

// How the timeline shows a call into the module, and its short label.
MarkKind CallMark(const Command& cmd, std::string* label) {
  switch (cmd.kind) {
    case CommandKind::kCreate:
      *label = "create";
      return MarkKind::kCreate;
    case CommandKind::kDestroy:
      *label = "destroy";
      return MarkKind::kDestroy;
    case CommandKind::kGet:
      *label = CodeText(cmd.code);
      return MarkKind::kGet;
    case CommandKind::kSet:
      *label = CodeText(cmd.code);
      return MarkKind::kSet;
    // The parser lets a number through as well as 'ac' and 'dc', so a value other than 0 and 1 is
    // shown as it is: 7 gives "power 7".
    case CommandKind::kEventPowerSource:
      *label = cmd.value == 0 ? "power AC" : cmd.value == 1 ? "power DC" : "power " + std::to_string(cmd.value);
      return MarkKind::kEvent;
    case CommandKind::kEventVerbosity:
      *label = "verbosity " + std::to_string(cmd.value);
      return MarkKind::kEvent;
    case CommandKind::kEventUnregister:
      *label = "unregister";
      return MarkKind::kEvent;
    // Of the commands that reach the timeline as calls, the raw event is what is left here; it has
    // no word of its own and is labelled by its type number.
    default:
      *label = "event " + std::to_string(cmd.eventType);
      return MarkKind::kEvent;
  }
}

// Indexed by the enum's value, so the names must stand in the order of OpKind and a new kind needs
// its name at the same place. The words are also the keys under which moduleCalls_ counts.
const char* KindName(OpKind kind) {
  constexpr const char* kNames[] = {"none", "negotiate", "create", "destroy", "get", "set", "event"};
  return kNames[size_t(kind)];
}

}  // namespace

// Splits at the first '='. Both halves are parsed before either output is written, so on false
// *primitive and *status keep what they held and only *error has changed.
bool ParseFailure(const std::string& text, uint16_t* primitive, int32_t* status, std::string* error) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) {
    *error = "--fail takes PRIMITIVE=STATUS, got '" + text + "'";
    return false;
  }
  const std::optional<uint16_t> p = ParseKnownPrimitive(text.substr(0, eq));
  const std::optional<int32_t> s = ParseStatus(text.substr(eq + 1));
  // With both halves wrong only the primitive is named in the message; the status is reported once
  // the primitive is right.
  if (!p) *error = "--fail: '" + text.substr(0, eq) + "' names no primitive (one of " + KnownPrimitives() + ")";
  else if (!s) *error = "--fail: '" + text.substr(eq + 1) + "' names no status";
  if (!p || !s) return false;
  *primitive = *p;
  *status = *s;
  return true;
}

Session::Session(GetActionInterfaceFn entry, Reporter& out, SessionOptions options)
    : out_(out), options_(std::move(options)), host_(entry), entry_(entry) {
  // The simulator keeps its own counts; the host core need not keep every
  // call of a long shell session.
  host_.SetRecording(false);
  // The handlers below capture `this`, so the session must stay at its address for as long as
  // host_ holds them; the destructor takes them out again.
  host_.SetPrimitiveHandler([this](const qora::ServiceCall& call, QoraData* request, QoraData* response) {
    return OnPrimitive(call, request, response);
  });
  host_.SetSendEventHandler([this](const qora::ServiceCall& call, QoraData* data) { return OnSendEvent(call, data); });
  host_.SetRegisterEventHandler([this](const qora::ServiceCall& call) { return OnRegisterEvent(call); });
  host_.SetTraceSink([this](const qora::TraceLine& line) { OnTrace(line); });
  // During a call the violations only gather, so that FinishCall can report them together under
  // the command that caused them, after its result line. Outside a call there is no FinishCall to
  // come, so they are reported at once, with no script line (0).
  audit_.SetSink([this](const Violation& v) {
    pending_.push_back(v);
    if (!inCall_) FlushViolations("audit: outside a call into the module", options_.name, 0);
  });
  audit_.SetHostFindingSink([this](const HostFinding& f) {
    OnHostFinding(f, f.where + ": " + f.text, false);
  });
  // Filled here only. TakeFaults and RunCreate hand out pointers to these elements, so nothing may
  // be added or removed later.
  for (const HostFault& fault : options_.faults) faults_.push_back({fault});
  // capture_ stays null for the module's own build, and CallModule takes that as the sign to call
  // straight through.
  if (options_.checkedBuild) capture_ = std::make_unique<DebugOutputCapture>();
  // The GPU and MCP participants exist in the host whether or not the module
  // announces them (the host enumerates what its list names itself).
  ParticipantFor(QORA_DOMAIN_TYPE_KORAX, "KORAX");
  ParticipantFor(QORA_DOMAIN_TYPE_DGFXMCP, "MCP");
  // The timeline's first point, taken before any command has moved the clock.
  SampleTimeline(gpu_);
}

// The other thread is joined first because it still uses host_ and out_. Then every callback that
// captures `this` is removed, so that nothing calls into the session while its members are being
// destroyed.
Session::~Session() {
  JoinSideRequest();
  host_.SetHook({});
  host_.SetTraceSink({});
  host_.SetPrimitiveHandler({});
  host_.SetSendEventHandler({});
  host_.SetRegisterEventHandler({});
}

// Participants are keyed by domain type. The name counts only when the entry is made: a later call
// with the same type returns the first entry, under its first name.
Session::Participant& Session::ParticipantFor(int32_t domainType, const std::string& name) {
  auto it = participants_.find(domainType);
  if (it != participants_.end()) return it->second;
  Participant p;
  p.domainType = domainType;
  p.name = name;
  // The constructor enters the GPU and the MCP first, so the map has two entries when a further
  // type turns up: it gets kMcpParticipant + 2, the next one + 3. Entries are never removed, so
  // these numbers do not repeat.
  p.id = domainType == QORA_DOMAIN_TYPE_KORAX     ? kGpuParticipant
         : domainType == QORA_DOMAIN_TYPE_DGFXMCP ? kMcpParticipant
                                                  : kMcpParticipant + participants_.size();
  return participants_.emplace(domainType, std::move(p)).first->second;
}

// True only when the module returned QORA_OK and its record passed the check that it can be called
// through. After a failed status the result line tells why; after a bad record recordProblem_
// does. Each way out reports the violations gathered so far.
bool Session::Negotiate() {
  // Makes the violation sink collect. The flag is set by hand because negotiation does not go
  // through BeginCall and FinishCall.
  inCall_ = true;
  const int32_t status = host_.Negotiate(options_.traceLevel);
  const ActionInterface& r = host_.record();
  // Runs whatever the status is, since the audit also judges what a failing module left in the
  // record.
  audit_.CheckInterface(r, status, "GetActionInterface");
  inCall_ = false;
  ++moduleCalls_["negotiate"];
  ++statuses_[StatusWord(status)];
  if (status != QORA_OK) {
    out_.Emit(EntryKind::kResult, "GetActionInterface -> " + StatusText(status), {{"status", StatusWord(status)}, {"code", status}});
    FlushViolations("audit: GetActionInterface", options_.name, 0);
    return false;
  }
  // Before any call through the record.
  const auto inCode = [this](const void* address) {
    // The entry point serves as the reference: an address is tested against the code of the module
    // that entry_ belongs to.
    return qora::InModuleCode(reinterpret_cast<const void*>(entry_), address);
  };
  if (const std::optional<std::string> problem = audit_.CheckCallable(r, inCode)) {
    recordProblem_ = *problem;
    FlushViolations("audit: GetActionInterface", options_.name, 0);
    return false;
  }
  out_.Emit(EntryKind::kNote,
            "negotiated: " + Quoted(r.name, sizeof r.name) + " " + Quoted(r.description, sizeof r.description) +
                ", version " + std::to_string(r.interfaceVersion) + ", size " + std::to_string(r.recordSize) +
                ", action type " + std::to_string(r.actionType),
            {{"name", std::string(r.name, strnlen(r.name, sizeof r.name))},
             {"version", r.interfaceVersion},
             {"size", r.recordSize},
             {"actionType", r.actionType}});
  FlushViolations("audit: GetActionInterface", options_.name, 0);
  return true;
}

// Turns everything in pending_ into one report case, so one call gives at most one audit case
// however many violations it had. With three pending the message is the first one's text and "
// (and 2 more)", and the details list all three. With none pending no case is made.
void Session::FlushViolations(const std::string& name, const std::string& file, int line) {
  if (pending_.empty()) return;
  ReportCase report;
  report.name = name;
  report.classname = "audit";
  report.file = file;
  report.line = line;
  // Under reportOnly the case is still recorded and its text printed, but it counts as passed, in
  // line with ExitStatus.
  report.failed = !options_.reportOnly;
  report.message = pending_.front().what;
  if (pending_.size() > 1) report.message += " (and " + std::to_string(pending_.size() - 1) + " more)";
  for (const Violation& v : pending_) {
    json fields = {{"where", v.where}, {"violation", v.what}};
    // Found and expected values go out only for a violation that names an aspect; for others the
    // fields are left out rather than sent empty.
    if (!v.aspect.empty()) fields.update({{"aspect", v.aspect}, {"found", v.found}, {"expected", v.expected}});
    out_.Emit(EntryKind::kViolation, v.where + ": " + v.what, std::move(fields));
    if (options_.recordTimeline) {
      MarkTimeline(MarkKind::kViolation, "", "", v.where,
                   "violation at " + std::to_string(gpu_.now()) + " ms\n" + v.where + ":\n" + v.what);
    }
    report.details += (report.details.empty() ? "" : "\n") + v.where + ": " + v.what;
  }
  // Emptied here, so that the next call starts with no violations of this one.
  pending_.clear();
  cases_.push_back(std::move(report));
}

// ---------------------------------------------------------------------------
// Commands.

bool Session::Execute(const Command& cmd) {
  // False comes back only from a failed expectation. A command that called the module returns true
  // whatever status the module gave; a script judges that with an 'expect status' line.
  const std::string where = cmd.file + ":" + std::to_string(cmd.line);
  const bool isExpectation = IsExpectation(cmd.kind);
  // A call into the module happens --step after the command before it: the
  // time printed with the command is the call's, as its trace lines, its
  // result and its timeline mark give it.
  if (cmd.kind == CommandKind::kCreate && !createdOnce_) {
    // The faulty GET goes out before the first create is stepped or printed. CommitGet comes back
    // into Execute, but with a GET, so this branch is not entered again. TakeFaults yields each
    // fault once, so a second try after a failed create does not repeat it.
    for (const HostFault* fault : TakeFaults(FaultKind::kCall, "before-create")) CommitGet(*fault);
  }
  // CommitCommand puts this prefix into the file name, and it is the only mark that tells a
  // fault's call from one of the script.
  const bool byFault = cmd.file.starts_with(kFaultFile);
  // Faults due after the previous create or destroy run here, before the clock moves, so they
  // carry that command's time. Holding them back until now leaves the previous call's status,
  // traces and primitives in place for the expectations that follow it. A fault's own call skips
  // this, or it would set off other faults in its midst.
  if (IsModuleCall(cmd.kind) && !byFault) CommitPending();
  // A fault's call takes no simulated time: the script's own calls keep theirs.
  if (IsModuleCall(cmd.kind) && !byFault) AdvanceClock(options_.stepMs);
  if (!isExpectation && cmd.kind != CommandKind::kNote) {
    out_.Emit(EntryKind::kCommand, "> " + cmd.source + "  [t=" + std::to_string(gpu_.now()) + " ms]",
              {{"command", cmd.source}, {"where", where}, {"timeMs", gpu_.now()}});
  }
  switch (cmd.kind) {
    case CommandKind::kCreate: RunCreate(cmd); break;
    case CommandKind::kDestroy: RunDestroy(cmd); break;
    case CommandKind::kGet: RunGet(cmd); break;
    case CommandKind::kSet: RunSet(cmd); break;
    case CommandKind::kEventPowerSource: {
      const char* words[] = {"ac", "dc"};
      const std::string shown = cmd.value == 0 || cmd.value == 1 ? words[cmd.value] : std::to_string(cmd.value);
      // The simulator switches before the module is told, so primitives the module executes while
      // handling the event are already answered for the new source. A raw event of the same type
      // leaves the simulator as it is.
      gpu_.SetPowerSource(int32_t(cmd.value));
      RunEvent(cmd, QORA_EVENT_OS_POWER_SOURCE_CHANGED, cmd.participant.value_or(kQoraHostParticipant),
               int32_t(cmd.value), shown);
      break;
    }
    case CommandKind::kEventVerbosity:
      RunEvent(cmd, QORA_EVENT_LOG_VERBOSITY_CHANGED, kQoraVerbosityParticipant, int32_t(cmd.value),
               std::to_string(cmd.value));
      break;
    case CommandKind::kEventUnregister: {
      const uint64_t who = cmd.participant.value_or(kGpuParticipant);
      // This event carries no value, so the module gets a null data pointer; the participant is
      // shown in the place of a value.
      RunEvent(cmd, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, who, std::nullopt, ParticipantText(who));
      break;
    }
    case CommandKind::kEventRaw:
      RunEvent(cmd, cmd.eventType, cmd.participant.value_or(kQoraHostParticipant),
               cmd.hasValue ? std::optional<int32_t>(int32_t(cmd.value)) : std::nullopt,
               cmd.hasValue ? std::to_string(cmd.value) : "(no data)");
      break;
    case CommandKind::kLoad:
      gpu_.SetLoad(uint32_t(cmd.value));
      break;
    case CommandKind::kWait:
      // 'wait' is no call into the module and adds no step of its own. With --step at 10, 'wait
      // 500' followed by a get puts that get 510 ms later.
      AdvanceClock(uint64_t(cmd.value));
      out_.Emit(EntryKind::kNote, "t=" + std::to_string(gpu_.now()) + " ms, GPU at " +
                                      std::to_string(gpu_.TemperatureC()) + " C",
                {{"timeMs", gpu_.now()}, {"temperature", gpu_.TemperatureC()}});
      break;
    case CommandKind::kFail:
      // Injected failures are looked up each time a primitive is executed, so a change counts from
      // the next one on; a second 'fail' for the same primitive replaces the first.
      if (cmd.status) options_.failures[cmd.primitive] = *cmd.status;
      else options_.failures.erase(cmd.primitive);
      break;
    case CommandKind::kAutoEnum:
      options_.autoEnumList = cmd.text;
      break;
    case CommandKind::kTraceLevel:
      options_.traceLevel = int32_t(cmd.value);
      // Written into the interface record at once, so that the new level does not wait for another
      // create; RunCreate writes the same value again.
      host_.record().traceLevel = options_.traceLevel;
      break;
    case CommandKind::kGpu:
      gpu_.SetField(cmd.text, cmd.value);  // the parser has checked the name and the value
      break;
    case CommandKind::kShow: Show(cmd.text); break;
    case CommandKind::kNote:
      out_.Emit(EntryKind::kNote, "# " + cmd.text, {{"note", cmd.text}});
      break;
    case CommandKind::kHelp: Help(); break;
    case CommandKind::kQuit: quit_ = true; break;
    // The expectation kinds come here. They change neither the GPU nor the module, so they return
    // without a timeline sample.
    default: return Expect(cmd);
  }
  // Shows changes that moved no time, such as a new load, a GPU field or a binding made by the
  // call, at the current time.
  SampleTimeline(gpu_);
  return true;
}

void Session::End(const std::string& file, int line) {
  // Only an action that was created and not yet destroyed is ended. The destroy is an ordinary
  // command run through Execute, so it is stepped, audited and reported like one in the script,
  // under the file and line passed in.
  if (!created_) return;
  out_.Emit(EntryKind::kNote, "end of the session: the host destroys the action");
  Command destroy;
  destroy.kind = CommandKind::kDestroy;
  destroy.file = file;
  destroy.line = line;
  destroy.source = "destroy";
  Execute(destroy);
}

void Session::AdvanceClock(uint64_t milliseconds) {
  if (options_.recordTimeline && milliseconds > kTemperatureTimeConstantMs / 10) {
    // Points on the way where the temperature bends: at most 47, no further
    // apart than a quarter of its time constant, from the start of the span
    // (beyond them it has settled and the energy grows in a straight line).
    // A shorter span is drawn straight.
    const uint64_t step = std::min(milliseconds / 48, kTemperatureTimeConstantMs / 4);
    // A span of 4800 ms gives a step of 100, unless a quarter of the time constant is less, and so
    // points at 100, 200 up to 4700. The step must not become 0, or the loop would not end: a span
    // that gets here has to be at least 48 ms, which holds as long as the time constant is 470 ms
    // or more.
    for (uint64_t t = step; t < milliseconds && t <= 47 * step; t += step) {
      // Each point starts from a fresh copy of the GPU at the beginning of the span. gpu_ itself
      // is advanced once, below, so its state does not depend on whether a timeline is recorded.
      KoraxGpu onTheWay = gpu_;
      onTheWay.Advance(t);
      SampleTimeline(onTheWay);
    }
  }
  gpu_.Advance(milliseconds);
  SampleTimeline(gpu_);
}

// Takes the GPU as an argument because AdvanceClock also samples copies that run ahead of gpu_.
// Power source and binding come from the audit, so the timeline shows what the module has been
// told and not the simulator's setting.
void Session::SampleTimeline(const KoraxGpu& gpu) {
  if (!options_.recordTimeline) return;
  TimelineSample sample;
  sample.timeMs = gpu.now();
  sample.temperatureC = gpu.TemperatureExactC();
  sample.utilization = gpu.load();
  sample.tgpMaxAc = gpu.setting(kTgpMaxAc);
  sample.tgpMaxDc = gpu.setting(kTgpMaxDc);
  sample.energyMicroJ = gpu.Energy();
  sample.powerSource = audit_.powerSource();
  sample.bound = audit_.bound() != kQoraNoParticipant;
  timeline_.Sample(sample);
}

void Session::MarkTimeline(MarkKind kind, std::string label, std::string status, std::string where,
                           std::string detail) {
  TimelineMark mark;
  mark.timeMs = gpu_.now();
  mark.kind = kind;
  mark.label = std::move(label);
  mark.status = std::move(status);
  mark.where = std::move(where);
  mark.detail = std::move(detail);
  timeline_.Mark(std::move(mark));
}

// Opens a call: everything the expectations ask about "since the last call" is reset here. `cmd`
// is kept by pointer until FinishCall, so it must outlive the call. The caller adds participant
// and records to the returned operation and hands it to audit_.Begin.
Operation Session::BeginCall(const Command& cmd, OpKind kind) {
  call_ = &cmd;
  inCall_ = true;
  findingsMark_ = findings_.size();
  traceSince_.clear();
  primitivesSince_.clear();
  // After a GET that fails, 'expect value' must find no value rather than the one of an earlier
  // GET.
  lastValue_.reset();
  Operation op;
  op.kind = kind;
  op.label = cmd.source + " (" + cmd.file + ":" + std::to_string(cmd.line) + ")";
  ++moduleCalls_[KindName(kind)];
  return op;
}

// Closes what BeginCall opened, after audit_.End, so that the violations found there belong to
// this call. It keeps the status for 'expect status', prints the result line, and then marks the
// timeline and reports the violations.
void Session::FinishCall(const std::string& what, int32_t status, const std::string& answer, json fields) {
  lastStatus_ = status;
  lastCall_ = what;
  ++statuses_[StatusWord(status)];
  std::string text = what + " -> " + StatusText(status);
  if (!answer.empty()) text += ": " + answer;
  fields["call"] = what;
  fields["status"] = StatusWord(status);
  fields["code"] = status;
  out_.Emit(EntryKind::kResult, text, std::move(fields));

  // call_ and inCall_ are cleared together: from here on a violation counts as outside a call, and
  // ReadDebugOutput no longer names this command.
  const Command* cmd = std::exchange(call_, nullptr);
  inCall_ = false;
  if (cmd == nullptr) return;
  const std::string where = cmd->file + ":" + std::to_string(cmd->line);
  if (options_.recordTimeline) MarkCall(*cmd, where, text, status);
  FlushViolations("audit: " + cmd->source, cmd->file, cmd->line);
}

void Session::MarkCall(const Command& cmd, const std::string& where, const std::string& text, int32_t status) {
  std::string detail = cmd.source + " (" + where + ") at " + std::to_string(gpu_.now()) + " ms\n" + text;
  // The primitives are listed in the order the module executed them, repeats included; those of
  // the host's other thread are not among them.
  detail += "\nprimitives:";
  for (const uint16_t id : primitivesSince_) detail += " " + PrimitiveText(id);
  if (primitivesSince_.empty()) detail += " none";
  std::string label;
  const MarkKind kind = CallMark(cmd, &label);
  MarkTimeline(kind, std::move(label), StatusWord(status), where, std::move(detail));
}

void Session::RunCreate(const Command& cmd) {
  Operation op = BeginCall(cmd, OpKind::kCreate);
  // The module receives its trace level through this record, so it has to be there before Create
  // runs.
  host_.record().traceLevel = options_.traceLevel;
  op.iface = &host_.record();
  // Cleared by create and not by BeginCall, so 'expect announced' still sees the last create's
  // participants after later gets and sets.
  announced_.clear();
  // The faults that may keep this create from announcing a participant:
  // those still to be committed.
  std::vector<FaultState*> mayWithhold;
  // Only faults open before the call are remembered. Those found committed after it must have been
  // committed in this create, and they alone excuse a missing participant in 'expect announced'.
  for (FaultState& f : faults_)
    if (!f.committed && !f.fault.withheld.empty()) mayWithhold.push_back(&f);
  withheldBy_.clear();
  // The other thread's GET starts when the module switches the NVAPI action off during create, and
  // the service then holds the module for 1500 ms, so that the request meets a create still under
  // way.
  if (!TakeFaults(FaultKind::kThread, "lock-wait").empty()) {
    ArmSideRequest([](const qora::ServiceCall& c) {
      return c.kind == qora::ServiceKind::kExecutePrimitive && c.primitiveId == SET_NVAPI_ACTION_STATE_DISABLE;
    }, std::chrono::milliseconds(1500));
  }
  audit_.Begin(std::move(op));
  const int32_t status = CallModule([&] { return host_.Create(); });
  // Waits for the other thread before the audit closes the call, so that its request cannot reach
  // into the next command.
  JoinSideRequest();
  audit_.End(status, host_.contextSlot());
  for (const FaultState* f : mayWithhold)
    if (f->committed) withheldBy_.push_back(&f->fault);
  // A failed second create leaves the first action standing, so created_ stays true and End still
  // destroys it.
  created_ = created_ || status == QORA_OK;
  FinishCall("CREATE", status);
  // Goes by name, not by the announced flag: that flag stays set from an earlier create, while
  // announced_ holds this create's participants only.
  for (auto& [type, p] : participants_) {
    if (std::find(announced_.begin(), announced_.end(), p.name) != announced_.end()) continue;
    out_.Emit(EntryKind::kNote,
              "participant " + ParticipantText(p.id) + " " + p.name + " was not announced by the module" +
                  (status == QORA_OK ? " (the host enumerates it itself)" : ""),
              {{"participant", Hex(p.id)}, {"name", p.name}, {"announced", false}});
  }
  // Only the first successful create arms these faults. createdOnce_ is already set when the
  // create of a 'create-twice' fault gets here, so that one does not arm them again.
  if (status == QORA_OK && !std::exchange(createdOnce_, true)) commitAfterCreate_ = true;
}

void Session::RunDestroy(const Command& cmd) {
  if (!TakeFaults(FaultKind::kThread, "during-destroy").empty()) {
    // Starts the other thread at the first register or unregister the module asks for while being
    // destroyed. A hold of 0 makes the service wait for the request's return, not for a fixed
    // time.
    ArmSideRequest([](const qora::ServiceCall& c) { return c.kind == qora::ServiceKind::kRegisterEvent; },
                   std::chrono::milliseconds(0));
  }
  audit_.Begin(BeginCall(cmd, OpKind::kDestroy));
  const int32_t status = CallModule([&] { return host_.Destroy(); });
  JoinSideRequest();
  audit_.End(status);
  // The host forgets registrations and the created action whatever status destroy returned, so a
  // failed destroy is not tried again by End.
  registrations_.clear();
  const bool wasCreated = std::exchange(created_, false);
  FinishCall("DESTROY", status);
  // A destroy without a created action does not count: the after-destroy faults need a real create
  // and destroy before them.
  if (wasCreated && !std::exchange(destroyedOnce_, true)) commitAfterDestroy_ = true;
}

void Session::RunGet(const Command& cmd) {
  Operation op = BeginCall(cmd, OpKind::kGet);
  const uint64_t who = cmd.participant.value_or(kGpuParticipant);
  const qora::GetCodeRow* row = qora::FindGetCode(cmd.code);
  // A code missing from the contract's table is still sent, as a request for one 32-bit number, so
  // that a script can see how the module refuses it.
  const uint32_t size = row != nullptr ? row->answerSize : 4;
  uint32_t code = cmd.code;
  QoraData p1{QORA_DATA_UINT32, &code, 4, 4};
  // Room for the widest answer: answerSize of every row must stay at or below 16, since the module
  // is told it may write `size` bytes here.
  std::array<uint8_t, 16> buffer;
  buffer.fill(kUnwritten);
  QoraData response{row != nullptr ? row->responseType : uint32_t{QORA_DATA_UINT32}, buffer.data(), size, 0};
  op.participant = who;
  // The audit is given pointers to p1 and response, locals of this method, so audit_.End has to
  // run before it returns.
  op.p1 = &p1;
  op.hostRecord = &response;
  audit_.Begin(std::move(op));
  const int32_t status = CallModule([&] { return host_.Get(who, &p1, &response); });
  audit_.End(status);

  std::string what = "GET " + CodeText(cmd.code);
  if (who != kGpuParticipant) what += " for " + ParticipantText(who);
  json fields = {{"op", "get"}, {"actionCode", CodeText(cmd.code)}, {"participant", ParticipantText(who)}};
  std::string answer;
  if (status == QORA_OK) {
    uint32_t value;
    // 'expect value' compares the first four bytes only, whatever the size of the answer;
    // FormatValue gets the whole buffer for the printed text.
    std::memcpy(&value, buffer.data(), 4);
    lastValue_ = value;
    answer = FormatValue(GetCodeUnit(cmd.code), buffer.data(), size);
    fields["value"] = value;
    fields["dataLength"] = response.dataLength;
  } else if (status == QORA_E_NEED_LARGER_BUFFER) {
    // On this status dataLength holds the size the module asks for, not the length of an answer.
    answer = "needs " + std::to_string(response.dataLength) + " bytes";
  }
  FinishCall(what, status, answer, std::move(fields));
}

void Session::RunSet(const Command& cmd) {
  Operation op = BeginCall(cmd, OpKind::kSet);
  const uint64_t who = cmd.participant.value_or(kGpuParticipant);
  uint32_t code = cmd.code;
  // A negative value travels as its 32-bit pattern: 'set' with -1 sends 0xFFFFFFFF, while the
  // result line shows -1 as written.
  uint32_t value = uint32_t(cmd.value);
  QoraData p1{QORA_DATA_UINT32, &code, 4, 4};
  QoraData request{QORA_DATA_UINT32, &value, 4, 4};
  op.participant = who;
  op.p1 = &p1;
  op.hostRecord = &request;
  audit_.Begin(std::move(op));
  const int32_t status = CallModule([&] { return host_.Set(who, &p1, &request); });
  audit_.End(status);
  std::string what = "SET " + CodeText(cmd.code) + " " + std::to_string(cmd.value);
  if (who != kGpuParticipant) what += " for " + ParticipantText(who);
  FinishCall(what, status, "",
             {{"op", "set"}, {"actionCode", CodeText(cmd.code)}, {"participant", ParticipantText(who)}, {"value", cmd.value}});
}

void Session::RunEvent(const Command& cmd, uint32_t eventType, uint64_t participant, std::optional<int32_t> value,
                       const std::string& shown) {
  Operation op = BeginCall(cmd, OpKind::kEvent);
  int32_t word = value.value_or(0);
  // eventDataLength_ is set only for a short-event fault. It is taken and cleared here, so one
  // event gets the odd data length and the next is back at 4; the buffer length stays 4 in both
  // cases.
  QoraData data{QORA_DATA_UINT32, &word, 4, std::exchange(eventDataLength_, std::nullopt).value_or(4)};
  op.participant = participant;
  op.eventType = eventType;
  // No value means a null pointer for the audit and the module alike, not a record holding 0.
  op.hostRecord = value ? &data : nullptr;
  audit_.Begin(std::move(op));
  const int32_t status = CallModule([&] { return host_.ReceiveEvent(participant, eventType, value ? &data : nullptr); });
  audit_.End(status);
  FinishCall("EVENT " + std::string(EventWord(eventType)) + " " + shown, status, "",
             {{"op", "event"}, {"event", EventWord(eventType)}, {"eventType", eventType},
              {"participant", ParticipantText(participant)}});
}

// ---------------------------------------------------------------------------
// Expectations.

bool Session::Expect(const Command& cmd) {
  const std::string where = cmd.file + ":" + std::to_string(cmd.line);
  bool ok = false;
  std::string got;
  std::string because;  // what a host fault changed in what is expected
  switch (cmd.kind) {
    case CommandKind::kExpectStatus:
      // Before the first call there is no status, and the expectation fails instead of passing for
      // 0.
      ok = lastStatus_ && *lastStatus_ == *cmd.status;
      got = lastStatus_ ? lastCall_ + " returned " + StatusText(*lastStatus_) : "nothing has called the module yet";
      break;
    case CommandKind::kExpectValue:
      ok = lastValue_ && int64_t(*lastValue_) == cmd.value;
      // The answer is unsigned, so a negative expectation fails the first comparison and is tried
      // again as signed: an answer of 4294967295 meets 'expect value -1'.
      if (!ok && lastValue_ && cmd.value < 0) ok = int32_t(*lastValue_) == cmd.value;
      got = lastValue_ ? lastCall_ + " answered " + std::to_string(*lastValue_)
                       : "no value: " + (lastStatus_ ? lastCall_ + " returned " + StatusText(*lastStatus_)
                                                     : std::string("nothing has called the module yet"));
      break;
    case CommandKind::kExpectTrace:
    case CommandKind::kExpectNoTrace: {
      const bool found = std::any_of(traceSince_.begin(), traceSince_.end(),
                                     [&](const std::string& line) { return line.find(cmd.text) != std::string::npos; });
      // One search serves both kinds: 'trace' wants a line found, 'no trace' wants none. After a
      // call that wrote no trace lines the first fails and the second holds.
      ok = found == (cmd.kind == CommandKind::kExpectTrace);
      got = found ? "a line holds it" : "no line of the " + std::to_string(traceSince_.size()) + " since the last command holds it";
      break;
    }
    case CommandKind::kExpectViolations:
      // Counts the whole session, unlike the checks on traces and primitives, which begin at the
      // last call.
      ok = int64_t(audit_.count()) == cmd.value;
      got = std::to_string(audit_.count()) + " violations";
      break;
    case CommandKind::kExpectPrimitive: {
      if (cmd.primitive == 0) ok = primitivesSince_.empty();
      else ok = std::find(primitivesSince_.begin(), primitivesSince_.end(), cmd.primitive) != primitivesSince_.end();
      got = "executed:";
      for (uint16_t id : primitivesSince_) got += " " + PrimitiveText(id);
      if (primitivesSince_.empty()) got += " none";
      break;
    }
    case CommandKind::kExpectGpu: {
      const std::optional<int64_t> value = gpu_.Field(cmd.text);
      ok = value && *value == cmd.value;
      got = value ? cmd.text + " is " + std::to_string(*value) : "no GPU value named '" + cmd.text + "'";
      break;
    }
    case CommandKind::kExpectBound:
      // Without a participant the expectation is 'none', which is compared as kQoraNoParticipant.
      ok = audit_.bound() == cmd.participant.value_or(kQoraNoParticipant);
      got = "bound: " + ParticipantText(audit_.bound());
      break;
    case CommandKind::kExpectNvapi:
      ok = nvapiOn_ == (cmd.value == 1);
      got = std::string("the NVAPI action is ") + (nvapiOn_ ? "on" : "off");
      break;
    case CommandKind::kExpectHostFinding: {
      if (!options_.checkedBuild) {
        ok = true;  // the module's own build checks nothing of the host
        break;
      }
      size_t since = 0;
      for (size_t i = findingsMark_; i < findings_.size() && !ok; ++i) {
        SeenFinding& seen = findings_[i];
        ++since;
        // A finding serves one expectation, or one host fault before that. Two equal expectations
        // therefore need two findings. Claiming it also takes it out of the unexpected ones, which
        // would fail the run.
        if (seen.claimed || seen.finding.text.find(cmd.text) == std::string::npos) continue;
        seen.claimed = true;
        ok = true;
      }
      got = std::to_string(since) + " host findings since the last call into the module, none unclaimed holds it";
      break;
    }
    case CommandKind::kExpectAnnounced: {
      std::vector<std::string> want = cmd.names;
      // A fault committed in the last create that keeps the module from
      // announcing a participant: there its absence is what is expected.
      for (const HostFault* fault : withheldBy_) {
        // Takes out one entry for each fault. When the script does not list the withheld name
        // there is nothing to excuse, and the output says nothing of the fault.
        const auto it = std::find(want.begin(), want.end(), fault->withheld);
        if (it == want.end()) continue;
        want.erase(it);
        because += " (host fault " + fault->given + " keeps " + fault->withheld + " from being announced)";
      }
      std::vector<std::string> have = announced_;
      // Both lists are sorted copies, so the order of announcing does not matter but the number
      // does: KORAX announced twice does not match KORAX expected once.
      std::sort(want.begin(), want.end());
      std::sort(have.begin(), have.end());
      ok = want == have;
      got = "announced:";
      for (const std::string& n : announced_) got += " " + n;
      if (announced_.empty()) got += " none";
      break;
    }
    default:
      break;
  }
  // Every expectation is counted and becomes a report case, met or not; the failed count goes into
  // ExitStatus.
  if (ok) ++metExpectations_;
  else ++failedExpectations_;
  ReportCase report;
  report.name = cmd.source;
  report.classname = "expectation";
  report.file = cmd.file;
  report.line = cmd.line;
  report.failed = !ok;
  report.message = ok ? "" : cmd.source + ": " + got;
  report.details = report.message;
  cases_.push_back(std::move(report));
  out_.Emit(EntryKind::kExpect, (ok ? "  ok " : "  FAILED ") + where + ": " + cmd.source + because + (ok ? "" : ": " + got),
            {{"where", where}, {"expectation", cmd.source}, {"ok", ok}, {"got", got}}, 0, ok);
  if (!ok && options_.recordTimeline) {
    MarkTimeline(MarkKind::kFailedExpectation, "", "", where,
                 "failed expectation at " + std::to_string(gpu_.now()) + " ms\n" + where + ": " + cmd.source +
                     "\n" + got);
  }
  return ok;
}

// ---------------------------------------------------------------------------
// The host's services.

int32_t Session::AnswerPrimitive(const qora::ServiceCall& call, QoraData* request, QoraData* response,
                                 std::string* note) {
  const uint16_t id = call.primitiveId;
  // An injected failure comes before everything else, the NVAPI switches included: a failed switch
  // leaves nvapiOn_ as it was. The response is not touched.
  if (const auto it = options_.failures.find(id); it != options_.failures.end()) {
    *note = "injected failure";
    return it->second;
  }
  switch (id) {
    case GET_PARTICIPANT_TYPE: {
      for (const auto& [type, p] : participants_) {
        if (p.id != call.participantId) continue;
        if (response == nullptr || response->buffer == nullptr || response->bufferLength < 4) {
          // Asking with too small a buffer is a normal way to learn the size, so the needed length
          // goes back along with the status.
          if (response != nullptr) response->dataLength = 4;
          return QORA_E_NEED_LARGER_BUFFER;
        }
        const uint32_t value = uint32_t(type);
        std::memcpy(response->buffer, &value, 4);
        response->dataLength = 4;
        *note = "domain type " + DomainTypeText(type);
        return QORA_OK;
      }
      *note = "no such participant";
      return QORA_E_PARTICIPANT_NOT_FOUND;
    }
    case GET_AUTO_ENUM_LIST: {
      const std::string& list = options_.autoEnumList;
      // The size asked for includes the NUL, the length given back on success does not: "KORAX"
      // needs a buffer of 6 and returns data length 5.
      const uint32_t needed = uint32_t(list.size() + 1);  // with its NUL
      const uint32_t bufferLength = response != nullptr ? response->bufferLength : 0;
      // Second half of the fault armed just below: the module comes back with the room it was told
      // to bring and is refused once more with the same number. The exchange resets it to 0, so a
      // third request is answered normally. A null response counts as length 0 and cannot get in
      // here.
      if (autoEnumAsked_ != 0 && bufferLength >= autoEnumAsked_) {
        response->dataLength = std::exchange(autoEnumAsked_, 0);
        *note = "host fault auto-enum=second-1300: the list needs more again";
        return QORA_E_NEED_LARGER_BUFFER;
      }
      // The response is tested before TakeFaults in these conditions, because taking a fault uses
      // it up; a request that cannot carry it must leave it for a later one.
      if (response != nullptr && !TakeFaults(FaultKind::kAutoEnum, "second-1300").empty()) {
        // At least 64 above what was offered: for the list "KORAX" and a first request of length 0
        // this is max(6, 64) = 64.
        autoEnumAsked_ = std::max(needed, bufferLength + 64);
        response->dataLength = autoEnumAsked_;
        *note = "host fault auto-enum=second-1300: the list needs " + std::to_string(autoEnumAsked_) + " bytes";
        return QORA_E_NEED_LARGER_BUFFER;
      }
      if (response != nullptr && !TakeFaults(FaultKind::kAutoEnum, "needed-not-above").empty()) {
        // Asks for a larger buffer but names the length just offered, so the module is told
        // nothing it could grow to.
        response->dataLength = bufferLength;
        *note = "host fault auto-enum=needed-not-above: the list needs " + std::to_string(bufferLength) + " bytes";
        return QORA_E_NEED_LARGER_BUFFER;
      }
      // "KORAX" with its NUL takes 6 bytes, so the stand-by text below fits whenever this holds.
      if (response != nullptr && response->buffer != nullptr && bufferLength >= 6 &&
          !TakeFaults(FaultKind::kAutoEnum, "names-past").empty()) {
        const std::string shown = list.size() + 1 <= bufferLength && !list.empty() ? list : "KORAX";
        std::memcpy(response->buffer, shown.c_str(), shown.size() + 1);
        // The whole text is in the buffer, yet the length covers its first character only.
        response->dataLength = 1;
        *note = "host fault auto-enum=names-past: list \"" + shown + "\" with data length 1";
        return QORA_OK;
      }
      if (response == nullptr || response->buffer == nullptr || response->bufferLength < needed) {
        if (response != nullptr) response->dataLength = needed;
        *note = "the list needs " + std::to_string(needed) + " bytes";
        return QORA_E_NEED_LARGER_BUFFER;
      }
      std::memcpy(response->buffer, list.c_str(), needed);
      response->dataLength = uint32_t(list.size());
      *note = list.empty() ? "empty list" : "list \"" + list + "\"";
      return QORA_OK;
    }
    case SET_NVAPI_ACTION_STATE_DISABLE:
    case SET_NVAPI_ACTION_STATE_ENABLE:
      // This switch is what the check further down reads: while it is off, GPU primitives are
      // refused with QORA_E_DISABLED.
      nvapiOn_ = id == SET_NVAPI_ACTION_STATE_ENABLE;
      *note = std::string("NVAPI action ") + (nvapiOn_ ? "on" : "off");
      return QORA_OK;
    default:
      break;
  }
  // Asked before the NVAPI and participant checks, so a primitive the simulator lacks is recorded,
  // and fails the run, even when one of those would have refused it anyway.
  if (!KoraxGpu::Serves(id)) {
    // Not the module's fault when the contract uses it: the simulator lacks
    // it, and a run that met it proves nothing about the rows behind it.
    unservedPrimitives_.insert(id);
    *note = "the simulated GPU has no such primitive: the run fails";
    return QORA_E_PRIMITIVE_NOT_FOUND_IN_DSP;
  }
  if (!nvapiOn_) {
    *note = "the NVAPI action is off";
    return QORA_E_DISABLED;
  }
  if (call.participantId != kGpuParticipant) {
    *note = "the GPU is participant " + ParticipantText(kGpuParticipant);
    return QORA_E_INVALID_PARTICIPANT_ID;
  }
  GpuEffect effect;
  // Only a request that passed every check above reaches the simulated GPU, so a refused SET
  // changes no setting.
  const int32_t status = gpu_.Execute(id, request, response, &effect);
  *note = effect.text;
  return status;
}

int32_t Session::OnPrimitive(const qora::ServiceCall& call, QoraData* request, QoraData* response) {
  if (OnSideThread()) {
    // The request of the host's other thread: answered, not audited (the
    // audit follows the session's own calls).
    std::string note;
    const int32_t status = AnswerPrimitive(call, request, response, &note);
    out_.Emit(EntryKind::kHostCall, "execute " + PrimitiveText(call.primitiveId) + " from the host's other thread -> " +
                                        StatusText(status),
              {{"service", "execute-primitive"}, {"primitive", PrimitiveWord(call.primitiveId)}, {"sideThread", true}});
    return status;
  }
  CountHostCall("execute-primitive");
  // The audit sees the request before it is answered and the response after the faults below have
  // altered it, so it judges the same bytes and length the module gets.
  audit_.OnPrimitive(call, request, response);
  primitivesSince_.push_back(call.primitiveId);
  // The value a SET primitive carries; the NVAPI switches always carry 0.
  const bool carriesValue = request != nullptr && request->buffer != nullptr && request->bufferLength >= 4 &&
                            call.primitiveId != SET_NVAPI_ACTION_STATE_DISABLE &&
                            call.primitiveId != SET_NVAPI_ACTION_STATE_ENABLE;
  const std::string value = carriesValue ? " value " + std::to_string(int32_t(Word(request))) : "";
  std::string note;
  const int32_t status = AnswerPrimitive(call, request, response, &note);
  // Without a buffer there is nothing to spoil, and the faults stay open for a later call of the
  // same primitive.
  if (response != nullptr && response->buffer != nullptr) {
    for (const HostFault* fault : TakeFaults(FaultKind::kOverrun, call.primitiveId)) {
      // The bytes go in right behind the length the module gave: for a buffer of 4 and a count of
      // 2, bytes 4 and 5 are overwritten while the answer in 0 to 3 stays as it was.
      std::memset(static_cast<uint8_t*>(response->buffer) + response->bufferLength, 0x5A, fault->count);
      note += (note.empty() ? "" : "; ") + std::string("host fault ") + fault->given + ": " +
              std::to_string(fault->count) + (fault->count == 1 ? " byte" : " bytes") + " written past the buffer";
    }
    for (const HostFault* fault : TakeFaults(FaultKind::kDataLength, call.primitiveId)) {
      response->dataLength = fault->count;
      note += (note.empty() ? "" : "; ") + std::string("host fault ") + fault->given + ": data length " +
              std::to_string(fault->count) + " for a buffer of " + std::to_string(response->bufferLength);
    }
  }
  audit_.OnPrimitiveAnswered(call, status, response);
  std::string text = "execute " + PrimitiveText(call.primitiveId) + " on " + ParticipantText(call.participantId);
  if (call.instance != kQoraNoInstance) text += " (instance " + std::to_string(call.instance) + ")";
  text += value + " -> " + StatusText(status);
  if (!note.empty()) text += ": " + note;
  out_.Emit(EntryKind::kHostCall, text,
            {{"service", "execute-primitive"},
             {"primitive", PrimitiveWord(call.primitiveId)},
             {"primitiveId", call.primitiveId},
             {"participant", ParticipantText(call.participantId)},
             {"instance", call.instance},
             {"status", StatusWord(status)},
             {"code", status},
             {"note", note}});
  return status;
}

int32_t Session::OnSendEvent(const qora::ServiceCall& call, QoraData* data) {
  // The audit and the counts follow the session's own calls, so what the module does on the other
  // thread is accepted and left out of both.
  if (OnSideThread()) return QORA_OK;
  CountHostCall("send-event");
  const int32_t status = QORA_OK;
  audit_.OnSendEvent(call, data, status);
  std::string note;
  json fields = {{"service", "send-event"}, {"event", EventWord(call.eventType)}, {"participant", ParticipantText(call.participantId)}};
  // A create event without data, or with less than a full record, is not decoded: it registers no
  // participant and is printed by the plain line at the end.
  if (call.eventType == QORA_EVENT_PARTICIPANT_CREATE && data != nullptr && data->buffer != nullptr &&
      data->bufferLength >= sizeof(ParticipantCreateRecord)) {
    ParticipantCreateRecord r;
    // Copied into a local first, so the fields are read from a proper record whatever the
    // alignment of the module's buffer.
    std::memcpy(&r, data->buffer, sizeof r);
    const std::string name(r.name, strnlen(r.name, sizeof r.name));
    Participant& p = ParticipantFor(r.domainType, name);
    p.announced = true;
    // The name kept by ParticipantFor goes in, which is also the one RunCreate looks for in its
    // check of who was not announced.
    announced_.push_back(p.name);
    p.decoded = "name " + Quoted(r.name, sizeof r.name) + ", description " + Quoted(r.description, sizeof r.description) +
                ", ACPI id " + Quoted(r.acpiDeviceId, sizeof r.acpiDeviceId) + ", device path " +
                Quoted(r.devicePath, sizeof r.devicePath) + ", CNJR name " + Quoted(r.cnjrName, sizeof r.cnjrName) +
                ", domain type " + DomainTypeText(r.domainType) + ", GUID " + GuidText(r.guid);
    note = "participant " + ParticipantText(p.id) + " " + p.name + " announced";
    out_.Emit(EntryKind::kHostCall, "send " + EventText(call.eventType) + " for " + ParticipantText(call.participantId) +
                                        " -> " + StatusText(status) + ": " + note,
              fields);
    out_.Emit(EntryKind::kParticipant, "participant " + ParticipantText(p.id) + ": " + p.decoded,
              {{"participant", Hex(p.id)},
               {"name", name},
               {"description", std::string(r.description, strnlen(r.description, sizeof r.description))},
               {"acpiDeviceId", std::string(r.acpiDeviceId, strnlen(r.acpiDeviceId, sizeof r.acpiDeviceId))},
               {"devicePath", std::string(r.devicePath, strnlen(r.devicePath, sizeof r.devicePath))},
               {"cnjrName", std::string(r.cnjrName, strnlen(r.cnjrName, sizeof r.cnjrName))},
               {"domainType", int32_t{r.domainType}},  // a copy of the packed field
               {"guid", GuidText(r.guid)}});
    return status;
  }
  out_.Emit(EntryKind::kHostCall, "send " + EventText(call.eventType) + " for " + ParticipantText(call.participantId) +
                                      " -> " + StatusText(status),
            fields);
  return status;
}

int32_t Session::OnRegisterEvent(const qora::ServiceCall& call) {
  if (OnSideThread()) return QORA_OK;
  CountHostCall("register-event");
  const int32_t status = QORA_OK;
  audit_.OnRegisterEvent(call, status);
  // Keyed by participant and event together: registering the same pair twice leaves one entry, and
  // removing a pair that is not there changes nothing.
  if (call.enable) registrations_.insert({call.participantId, call.eventType});
  else registrations_.erase({call.participantId, call.eventType});
  out_.Emit(EntryKind::kHostCall,
            std::string(call.enable ? "register " : "unregister ") + EventText(call.eventType) + " for " +
                ParticipantText(call.participantId) + " -> " + StatusText(status),
            {{"service", "register-event"},
             {"event", EventWord(call.eventType)},
             {"participant", ParticipantText(call.participantId)},
             {"enable", call.enable},
             {"status", StatusWord(status)}});
  return status;
}

void Session::OnTrace(const qora::TraceLine& line) {
  const std::optional<qora::TraceLineParts> parts = qora::ParseTraceLine(line.text);
  if (parts && qora::IsHostFinding(parts->message)) {
    // The checked build's report: no line of the module's behaviour, so
    // neither counted nor held to the model (the audit passes it on). It is
    // printed as written all the same, the finding beside it, so that the
    // transcript holds every line the host received.
    nlohmann::json fields = {{"level", line.level}, {"hostFinding", true}};
    if (OnSideThread()) fields["sideThread"] = true;
    out_.Emit(EntryKind::kTrace, Printed(line.text), std::move(fields), line.level);
    if (OnSideThread()) {
      std::string text = parts->message;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // The audit is not given lines of the other thread, so the finding goes straight to
      // OnHostFinding; on the session's own thread it comes back there through the audit's sink.
      OnHostFinding({"the host's other thread", line.level, parts->function, parts->source, parts->line, text, line.text},
                    "the host's other thread: " + text, false);
    } else {
      audit_.OnTrace(line);
    }
    return;
  }
  if (OnSideThread()) {
    out_.Emit(EntryKind::kTrace, Printed(line.text), {{"level", line.level}, {"sideThread", true}}, line.level);
    return;
  }
  CountHostCall("trace-write");
  audit_.OnTrace(line);
  // Kept as the module wrote it, not as Printed shows it, so 'expect trace' searches the original
  // text even when stable times are on.
  traceSince_.push_back(line.text);
  out_.Emit(EntryKind::kTrace, Printed(line.text), {{"level", line.level}}, line.level);
}

std::string Session::Printed(const std::string& traceLine) const {
  // With stable times the measured milliseconds in a line's prefix are replaced by the simulated
  // clock, so that two runs print the same. A line without the expected prefix is returned
  // unchanged.
  if (!options_.stableTimes) return traceLine;
  const std::optional<qora::TraceLineParts> parts = qora::ParseTraceLine(traceLine);
  if (!parts) return traceLine;
  constexpr std::string_view kUnit = " ms>: ";
  // The prefix ends with kUnit, 6 characters. For a prefix "[x]<812 ms>: ", 13 long, `end` is 7
  // and `start` is 4; with the clock at 40 the line becomes "[x]<40 ms>: " and its message.
  const size_t end = parts->prefixLength - kUnit.size();
  // Searched backwards from the number, so that a "]<" further left in the prefix is not taken for
  // its start.
  const size_t start = traceLine.rfind("]<", end) + 2;
  return traceLine.substr(0, start) + std::to_string(gpu_.now()) + traceLine.substr(end);
}

// ---------------------------------------------------------------------------
// Reports.

void Session::Show(const std::string& topic) {
  if (topic == "gpu") {
    out_.Emit(EntryKind::kNote, "simulated KORAX GPU:\n" + gpu_.Describe());
  } else if (topic == "participants") {
    std::string text = "participants:";
    for (const auto& [type, p] : participants_) {
      text += "\n  " + ParticipantText(p.id) + " " + p.name + (p.announced ? ": " + p.decoded : ": not announced");
    }
    out_.Emit(EntryKind::kNote, text);
  } else if (topic == "state") {
    // The first part is the audit's model, built from the calls and their results; the second is
    // the host's own state. Comparing the two helps when the module behaves unexpectedly.
    std::string text = "module as the host sees it: ";
    text += audit_.selfExists() ? "created" : "not created";
    text += ", trace level " + std::to_string(audit_.traceLevel()) + ", power source " +
            std::to_string(audit_.powerSource()) + ", bound " + ParticipantText(audit_.bound()) +
            "\nhost: NVAPI action " + (nvapiOn_ ? "on" : "off") + ", auto-enumeration list \"" +
            options_.autoEnumList + "\"\nregistrations:";
    for (const auto& [who, event] : registrations_) text += " " + EventText(event) + " for " + ParticipantText(who) + ";";
    text += "\ninjected failures:";
    for (const auto& [id, status] : options_.failures) text += " " + PrimitiveText(id) + "=" + StatusText(status) + ";";
    out_.Emit(EntryKind::kNote, text);
  } else {
    // Any other topic gives the summary. That also commits the faults still waiting, so asking for
    // it in the middle of a script can itself call the module.
    Summary();
  }
}

void Session::Help() {
  std::string text = "commands:";
  for (const CommandHelp& h : CommandList()) {
    const std::string usage = h.usage;
    // Pads the usage to 38 columns. A longer one is printed whole with one space after it; without
    // the comparison the unsigned difference would wrap to a huge count.
    text += "\n  " + usage + std::string(usage.size() < 38 ? 38 - usage.size() : 0, ' ') + " " + h.what;
  }
  out_.Emit(EntryKind::kNote, text);
}

void Session::Summary() {
  CommitPending();  // the faults due after the session's last call
  // Joins the counts and adds them up: {create 1, get 3} gives "create 1, get 3" and a total of 4.
  // An empty map gives "none" and 0.
  const auto join = [](const std::map<std::string, size_t>& counts, size_t* total) {
    std::string text;
    *total = 0;
    for (const auto& [name, n] : counts) {
      if (!text.empty()) text += ", ";
      text += name + " " + std::to_string(n);
      *total += n;
    }
    return text.empty() ? std::string("none") : text;
  };
  size_t hostTotal = 0;
  size_t moduleTotal = 0;
  size_t statusTotal = 0;
  const std::string host = join(hostCalls_, &hostTotal);
  const std::string module = join(moduleCalls_, &moduleTotal);
  const std::string statuses = join(statuses_, &statusTotal);
  const std::string text = "summary:\n  host calls: " + std::to_string(hostTotal) + " (" + host + ")\n  module calls: " +
                           std::to_string(moduleTotal) + " (" + module + ")\n  statuses returned: " + statuses +
                           "\n  expectations: " + std::to_string(metExpectations_) + " met, " +
                           std::to_string(failedExpectations_) + " failed\n" + UnservedText() +
                           "  violations: " + std::to_string(audit_.count()) +
                           (options_.reportOnly ? " (report only: violations do not fail the run)"
                                                : " (violations fail the run)") +
                           HostFindingsText();
  out_.Emit(EntryKind::kSummary, text,
            {{"hostCalls", hostCalls_},
             {"moduleCalls", moduleCalls_},
             {"statuses", statuses_},
             {"expectationsMet", metExpectations_},
             {"expectationsFailed", failedExpectations_},
             {"unservedPrimitives", unservedPrimitives_},
             {"violations", audit_.count()},
             {"violationsFailRun", !options_.reportOnly},
             {"hostFindings", findings_.size()},
             {"unexpectedHostFindings", unexpectedHostFindings()},
             {"missingHostFindings", missingHostFindings()},
             {"moduleBuild", options_.checkedBuild ? "checked" : "module"},
             {"ok", ExitStatus() == 0},
             {"exitCode", ExitStatus()}});
}

// Returns a whole line with its line break, or nothing at all, because the summary sets it between
// two other lines.
std::string Session::UnservedText() const {
  if (unservedPrimitives_.empty()) return "";
  std::string text = "  the simulated GPU lacks";
  for (const uint16_t id : unservedPrimitives_) text += " " + PrimitiveText(id);
  return text + " (QORA_E_PRIMITIVE_NOT_FOUND_IN_DSP(2404) of its own: the run fails)\n";
}

// reportOnly excuses audit violations and nothing else. Three violations under it still give 0,
// but a failed expectation, a primitive the simulator lacks, or an unexpected or missing host
// finding gives 1 in either mode.
int Session::ExitStatus() const {
  return failedExpectations_ > 0 || !unservedPrimitives_.empty() || unexpectedHostFindings() > 0 ||
                 missingHostFindings() > 0 ||
                 (!options_.reportOnly && audit_.count() > 0)
             ? 1
             : 0;
}

// ---------------------------------------------------------------------------
// Host findings and host faults.

size_t Session::unexpectedHostFindings() const {
  return size_t(std::count_if(findings_.begin(), findings_.end(), [](const SeenFinding& f) { return !f.claimed; }));
}

// Counts faults that were never committed as well as those committed and not reported, since
// neither is met. The module's own build reports nothing about the host, so there nothing can be
// missing.
size_t Session::missingHostFindings() const {
  if (!options_.checkedBuild) return 0;
  return size_t(std::count_if(faults_.begin(), faults_.end(), [](const FaultState& f) { return !f.met; }));
}

// Adds the host's cases to a copy, so asking twice gives the same list and cases_ is left alone. A
// claimed finding appears as a passed case; of the faults only the unmet ones appear, each as a
// failed case.
std::vector<ReportCase> Session::reportCases() const {
  std::vector<ReportCase> cases = cases_;
  for (const SeenFinding& seen : findings_) {
    ReportCase report;
    report.name = "host finding: " + seen.finding.where;
    report.classname = "host";
    report.file = options_.name;
    report.failed = !seen.claimed;
    report.message = seen.claimed ? "" : "unexpected: " + seen.finding.text;
    report.details = seen.finding.text;
    cases.push_back(std::move(report));
  }
  for (const FaultState& f : faults_) {
    if (!options_.checkedBuild || f.met) continue;
    ReportCase report;
    report.name = "host fault " + f.fault.given;
    report.classname = "host";
    report.file = options_.name;
    report.failed = true;
    report.message = f.committed ? "the checked build did not report it (\"" + f.fault.expected + "\")"
                                 : "never committed";
    report.details = report.message;
    cases.push_back(std::move(report));
  }
  return cases;
}

// Each piece starts with a line break because the text is hung on the end of the summary. With the
// module's own build and no findings it is empty.
std::string Session::HostFindingsText() const {
  std::string text;
  if (!findings_.empty() || options_.checkedBuild) {
    text += "\n  host findings: " + std::to_string(findings_.size()) + ", " +
            std::to_string(unexpectedHostFindings()) + " unexpected (an unexpected one fails the run)";
  }
  for (const FaultState& f : faults_) {
    if (!options_.checkedBuild) break;
    if (f.met) continue;
    text += "\n  host fault " + f.fault.given + ": " +
            (f.committed ? "the checked build did not report it (\"" + f.fault.expected + "\"): the run fails"
                         : std::string("never committed (the session never reached its point): the run fails"));
  }
  return text;
}

// Receives findings from both channels. Each is matched with the first committed, still unmet
// fault whose expected text it holds, so one finding settles one fault and two alike faults need
// two findings. One that matches none stays unclaimed until an expectation claims it or the run
// fails.
void Session::OnHostFinding(const HostFinding& finding, const std::string& printed, bool debugOutput) {
  SeenFinding seen{finding};
  for (FaultState& f : faults_) {
    if (f.met || !f.committed || finding.text.find(f.fault.expected) == std::string::npos) continue;
    f.met = true;
    seen.claimed = true;
    break;
  }
  out_.Emit(EntryKind::kHostFinding, printed,
            {{"where", finding.where},
             {"level", finding.level},
             {"function", finding.function},
             {"source", finding.source},
             {"line", finding.line},
             {"message", finding.text},
             {"traceLine", finding.traceLine},
             {"channel", debugOutput ? "debug output" : "trace"}},
            finding.level);
  findings_.push_back(std::move(seen));
}

template <typename Call>
int32_t Session::CallModule(Call call) {
  // Every call of the session into the created action goes through here, so debug output is caught
  // for precisely the time the module runs.
  if (!capture_) return call();
  capture_->Begin();
  const int32_t status = call();
  // Read before the caller reaches FinishCall: call_ is still set, so a finding can be placed
  // under the command that led to it.
  ReadDebugOutput(capture_->End());
  return status;
}

void Session::ReadDebugOutput(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The line keeps its line break, so what is passed on to stderr comes out as it came in; a
    // last line without one is handled too.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    start = end;
    const std::optional<qora::TraceLineParts> parts = qora::ParseTraceLine(line);
    if (!parts || !qora::IsHostFinding(parts->message)) {
      std::fwrite(line.data(), 1, line.size(), stderr);  // not ours to read: passed on
      continue;
    }
    std::string message = parts->message;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    const std::string where = call_ != nullptr ? call_->source + " (" + call_->file + ":" + std::to_string(call_->line) + ")"
                                               : std::string("outside a call into the module");
    // Debug output carries no level of its own, so it is derived from the message: 1, Error, when
    // it starts with "Error:", and otherwise 2, Warning.
    const int32_t level = message.starts_with("Error:") ? 1 : 2;
    OnHostFinding({where, level, parts->function, parts->source, parts->line, message, line},
                  where + " (debug output): " + message, true);
  }
}

// Returns the open faults that match and marks them committed at once, before the caller acts.
// That makes each a one-time event, and it lets OnHostFinding match a finding raised during the
// act itself. An empty `what` takes all of the kind.
std::vector<const HostFault*> Session::TakeFaults(FaultKind kind, const std::string& what) {
  std::vector<const HostFault*> taken;
  for (FaultState& f : faults_) {
    if (f.committed || f.fault.kind != kind || (!what.empty() && f.fault.what != what)) continue;
    f.committed = true;
    taken.push_back(&f.fault);
  }
  return taken;
}

std::vector<const HostFault*> Session::TakeFaults(FaultKind kind, uint16_t primitive) {
  std::vector<const HostFault*> taken;
  for (FaultState& f : faults_) {
    if (f.committed || f.fault.kind != kind || f.fault.primitive != primitive) continue;
    f.committed = true;
    taken.push_back(&f.fault);
  }
  return taken;
}

// Takes the command by value because BeginCall keeps a pointer to it; this copy lives until
// Execute returns. It must not be used while the module is inside a call, since the nested
// BeginCall would replace call_ and the lists of the outer one.
void Session::CommitCommand(const HostFault& fault, Command cmd) {
  out_.Emit(EntryKind::kNote, "host fault " + fault.given + ": the host now breaks the contract", {{"hostFault", fault.given}});
  cmd.file = std::string(kFaultFile) + fault.given;
  cmd.line = 0;
  Execute(cmd);
}

void Session::CommitGet(const HostFault& fault) {
  Command get;
  get.kind = CommandKind::kGet;
  // The optional is dereferenced unchecked, so this name must remain a code that ParseActionCode
  // knows.
  get.code = *ParseActionCode("NTMP");
  get.source = "get NTMP";
  CommitCommand(fault, std::move(get));
}

// Each flag is cleared before its faults run, so the calls they make cannot bring the same round
// on again. Create's faults come before the script's destroy, because that destroy passes through
// here first.
void Session::CommitPending() {
  if (std::exchange(commitAfterCreate_, false)) CommitAfterCreate();
  if (std::exchange(commitAfterDestroy_, false)) CommitAfterDestroy();
}

void Session::CommitAfterCreate() {
  for (const HostFault* fault : TakeFaults(FaultKind::kCall, "create-twice")) {
    Command create;
    create.kind = CommandKind::kCreate;
    create.source = "create";
    CommitCommand(*fault, std::move(create));
  }
  for (const HostFault* fault : TakeFaults(FaultKind::kEvent)) {
    Command event;
    event.kind = CommandKind::kEventRaw;
    event.eventType = fault->eventType;
    event.participant = fault->participant;
    // A verbosity event without a participant goes to the one its command uses; for other types it
    // stays empty and Execute puts in the host's participant.
    if (!event.participant && fault->eventType == QORA_EVENT_LOG_VERBOSITY_CHANGED)
      event.participant = kQoraVerbosityParticipant;
    event.hasValue = fault->value.has_value();
    event.value = fault->value.value_or(0);
    event.source = "event raw " + std::to_string(fault->eventType) +
                   (fault->value ? " " + std::to_string(*fault->value) : std::string()) +
                   (fault->participant ? " " + std::to_string(*fault->participant) : std::string());
    CommitCommand(*fault, std::move(event));
  }
  for (const HostFault* fault : TakeFaults(FaultKind::kShortEvent)) {
    Command event;
    event.kind = CommandKind::kEventRaw;
    event.eventType = fault->eventType;
    if (fault->eventType == QORA_EVENT_LOG_VERBOSITY_CHANGED) event.participant = kQoraVerbosityParticipant;
    event.hasValue = true;
    event.source = "event raw " + std::to_string(fault->eventType) + " 0 (data length " + std::to_string(fault->count) + ")";
    // Set immediately before the command, because the next RunEvent, whichever it is, uses it up.
    eventDataLength_ = fault->count;
    CommitCommand(*fault, std::move(event));
  }
}

void Session::CommitAfterDestroy() {
  // The GET goes out before the second destroy, so it meets the module in the state the script's
  // own destroy left.
  for (const HostFault* fault : TakeFaults(FaultKind::kCall, "after-destroy")) CommitGet(*fault);
  for (const HostFault* fault : TakeFaults(FaultKind::kCall, "destroy-twice")) {
    Command destroy;
    destroy.kind = CommandKind::kDestroy;
    destroy.source = "destroy";
    CommitCommand(*fault, std::move(destroy));
  }
}

void Session::ArmSideRequest(ServicePoint when, std::chrono::milliseconds hold) {
  // Shared, so that copies of the hook, if the host makes any, agree on whether it has fired.
  auto armed = std::make_shared<bool>(true);
  host_.SetHook([this, when = std::move(when), hold, armed](const qora::ServiceCall& call) -> std::optional<int32_t> {
    // The request fires once per arming. Calls made by the other thread itself are passed over, or
    // its own services could start another. Each way out returns nullopt: the hook delays a
    // service but supplies no status for it.
    if (!*armed || OnSideThread() || !when(call)) return std::nullopt;
    *armed = false;
    struct Done {
      std::mutex mutex;
      std::condition_variable changed;
      bool done = false;
    };
    // Owned by both sides: the wait below may give up after 2 seconds while the thread is still
    // running, and the thread then needs the mutex and flag after this hook has returned.
    auto finished = std::make_shared<Done>();
    // Assigning to a std::thread that is still joinable ends the program, so JoinSideRequest has
    // to run after each armed call and before the next is armed.
    side_ = std::thread([this, finished] {
      uint32_t code = *ParseActionCode("NTMP");
      QoraData p1{QORA_DATA_UINT32, &code, 4, 4};
      std::array<uint8_t, 4> answer{};
      QoraData response{QORA_DATA_UINT32, answer.data(), 4, 0};
      // For a participant the host does not have, so that the request binds
      // nothing: the module's state stays what the session's calls made it.
      const int32_t status = host_.Get(kSideParticipant, &p1, &response);
      out_.Emit(EntryKind::kNote, "the host's other thread: GET NTMP for " + ParticipantText(kSideParticipant) +
                                      " -> " + StatusText(status),
                {{"sideThread", true}});
      std::lock_guard<std::mutex> lock(finished->mutex);
      finished->done = true;
      finished->changed.notify_all();
    });
    // The request runs while the module is inside this service: for `hold`
    // (the module keeps it waiting), or until it returns (it answers at once).
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
    else {
      std::unique_lock<std::mutex> lock(finished->mutex);
      // The predicate covers a request that finished before the wait began. The limit covers one
      // that the module keeps waiting until this service returns: without it both threads would
      // wait for each other.
      finished->changed.wait_for(lock, std::chrono::seconds(2), [&] { return finished->done; });
    }
    return std::nullopt;
  });
}

// Also right when the awaited service never came: there is no thread to join, and removing the
// hook keeps it from firing in a later call.
void Session::JoinSideRequest() {
  if (side_.joinable()) side_.join();
  host_.SetHook({});
}

}  // namespace qorahost
