#include "explain_calls.h"

#include <algorithm>

#include "qora_vocabulary.h"

// What each line tells the call it joins: its stage, its status, the
// primitives, events and values it names, and what is wrong with the line
// itself.
namespace qorahost::explain {
namespace {

// The furthest stage of the kinds the call may still be.
int8_t Furthest(const Call& call) {
  int8_t furthest = 0;
  for (int op = 0; op < kOpCount; ++op)
    if (call.May(Op(op))) furthest = std::max(furthest, call.stage[op]);
  return furthest;
}

std::optional<int64_t> ValueOf(std::span<const QoraNamedValue> table, std::string_view name) {
  for (const QoraNamedValue& v : table)
    if (name == v.name) return v.value;
  return std::nullopt;
}

}  // namespace

std::optional<int32_t> CallBuilder::ExitStatus(Call& call, const std::vector<std::string>& args, size_t nameAt,
                                               const std::string& where) {
  const std::optional<int64_t> number = Number(args[nameAt + 1]);
  if (!number) return std::nullopt;
  const std::string& name = args[nameAt];
  const std::optional<int64_t> named = ValueOf(StatusTable(), name);
  // The module writes NA for a status the vocabulary does not name.
  const bool unnamed = name == "NA" && std::string_view(StatusName(int32_t(*number))) == "NA";
  if (!named && !unnamed) {
    call.findings.push_back(Violation(where, "vocabulary: no status is named " + Excerpt(name)));
  } else if (!unnamed && *named != *number) {
    call.findings.push_back(Violation(where, "the exit line names " + name + " but carries " + args[nameAt + 1]));
    call.statusMisnamed = true;
  }
  return int32_t(*number);
}

void CallBuilder::Attach(Call& call, const Site& site, const LogTraceLine& line, const std::vector<std::string>& args,
                         const std::string& where) {
  ++call.lines;
  call.lastMs = line.parts.milliseconds;
  // The kinds of call it can still be are those the line follows in order.
  const uint8_t possible = call.ops & OpsOf(site, call, args);
  uint8_t fitting = 0;
  for (int op = 0; op < kOpCount; ++op) {
    if ((possible & Bit(Op(op))) == 0) continue;
    const int8_t at = StageIn(site, Op(op), args, Reached(call, Op(op)));
    if (at > call.stage[op] || (at == call.stage[op] && (!site.once() || site.role == Role::kExecuteExit)))
      fitting |= Bit(Op(op));
  }
  if (fitting == 0) fitting = possible != 0 ? possible : call.ops;
  for (int op = 0; op < kOpCount; ++op)
    if ((fitting & Bit(Op(op))) != 0 && site.stages[op] != stage::kNone)
      call.stage[op] = std::max(call.stage[op], StageIn(site, Op(op), args, Reached(call, Op(op))));
  call.ops = fitting;
  const int8_t furthest = Furthest(call);
  if (call.executionOpen && site.role != Role::kExecuteExit && call.delimited) {
    call.findings.push_back(Violation(where,
                                      "trace line missing: the exit line of ActionExecutePrimitive for PrimID " +
                                          std::to_string(call.executions.back().primitive),
                                      true));
    call.executionOpen = false;
  }
  call.roles.set(size_t(site.role));
  call.last = site.role;
  if (site.getRow != nullptr) call.getRow = site.getRow;
  if (site.setRow != nullptr) call.setRow = site.setRow;
  if (site.ends()) call.ended = true;

  // The module names an event type the vocabulary lacks "NA": a type of its
  // own that this line does not give.
  const auto event = [&](const std::string& name) -> std::optional<uint32_t> {
    if (name == "NA") return std::nullopt;
    const std::optional<int64_t> value = ValueOf(EventTable(), name);
    if (!value) call.findings.push_back(Violation(where, "vocabulary: no event is named " + Excerpt(name)));
    return value ? std::optional<uint32_t>(uint32_t(*value)) : std::nullopt;
  };
  switch (site.role) {
    case Role::kRequestBegin:
      if (const auto code = Number(args[0], 16)) call.code = uint32_t(*code);
      break;
    case Role::kRequestExit:
    case Role::kEventExit:
    case Role::kCreateExit:
    case Role::kDestroyExit: call.status = ExitStatus(call, args, 0, where); break;
    case Role::kExecuting: {
      const uint16_t primitive = uint16_t(Number(args[1]).value_or(0));
      static const std::vector<qora::Primitive> used = qora::UsedPrimitives();  // constant: built once
      if (std::none_of(used.begin(), used.end(), [&](const qora::Primitive& p) { return p.id == primitive; }))
        call.findings.push_back(Violation(where, "vocabulary: the module executes no primitive " + args[1]));
      if (call.executions.size() < 64) call.executions.push_back({primitive, std::nullopt, furthest});
      call.executionOpen = true;
      break;
    }
    case Role::kExecuteExit:
      if (call.executionOpen) {
        call.executions.back().status = ExitStatus(call, args, 0, where);
      } else {
        ExitStatus(call, args, 0, where);
        if (call.delimited && call.serial > 1)
          call.findings.push_back(Violation(
              where, "trace line missing: the Executing line of ActionExecutePrimitive before this exit line", true));
      }
      call.executionOpen = false;
      break;
    case Role::kSendExit:
      call.sendStatus = ExitStatus(call, args, 0, where);
      ++call.announcements;
      break;
    case Role::kNotAnnounced: ++call.notAnnounced; break;
    case Role::kRegistering:
    case Role::kUnregistering: ++call.registrations; [[fallthrough]];
    case Role::kSending: event(args[0]); break;
    case Role::kEventBegin:
      call.eventType = event(args[0]);
      // The calls under way on other threads may read the old value or the new.
      if (call.eventType == QORA_EVENT_LOG_VERBOSITY_CHANGED && !call.countedChange) {
        call.countedChange = true;
        call.changesAtBegin = changes_;
        ++changesOpen_;
        WidenOpenCalls(&call, 0, qora::kTraceDebug, true);
      }
      if (call.eventType == QORA_EVENT_OS_POWER_SOURCE_CHANGED && !call.countedSource) {
        call.countedSource = true;
        ++sourcesOpen_;
        for (auto& [id, thread] : byThread_)
          for (auto& open : thread.open)
            if (open.get() != &call) open->powerSourceOverlap = true;
      }
      break;
    case Role::kRequestSize:
    case Role::kEventSize:
      if (!ValueOf(DataTypeTable(), args[1]))
        call.findings.push_back(Violation(where, "vocabulary: no data type is named " + Excerpt(args[1])));
      break;
    case Role::kChanging:
    case Role::kChanged:
    case Role::kLevelChanged:
      if (const auto level = Number(args[0])) {
        call.newLevel = int32_t(*level);
        // The trace level moves with the lines that set it. Each event sets
        // the level before it writes the line: where another event 34 ran
        // at the same time, the one written last may have set it first.
        const int32_t n = std::clamp<int32_t>(*call.newLevel, 0, qora::kTraceDebug);
        const bool raced = changesOpen_ > (call.countedChange ? 1u : 0u) ||
                           (call.countedChange && changes_ != call.changesAtBegin);
        if (raced) SetLevel(std::min(levelLo_, n), std::max(levelHi_, n), &call);
        else SetLevel(n, n, &call);
        call.levelHi = std::max(call.levelHi, std::clamp<int32_t>(*call.newLevel, 0, qora::kTraceDebug));
        // Below Debug the event's exit line is hidden: nothing of it follows.
        if (site.role == Role::kLevelChanged && *call.newLevel < qora::kTraceDebug) call.ended = true;
      }
      break;
    case Role::kPowerSourceCached:
      if (const auto value = Number(args[0])) call.powerSource = int32_t(*value);
      break;
    case Role::kBindLoaded:
    case Role::kBindAlready:
      if (const auto id = Number(args[0])) call.participant = uint64_t(*id);
      break;
    case Role::kResponseLength:
      if (const auto n = Number(args[0])) call.responseLength = int32_t(*n);
      break;
    default: break;
  }
}


}  // namespace qorahost::explain
