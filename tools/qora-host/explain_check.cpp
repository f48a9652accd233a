#include "explain_check.h"

#include "qora_vocabulary.h"
#include "sim_tables.h"

namespace qorahost::explain {
namespace {

const char* FunctionOf(const Call& call) {
  return call.Is(kGet)      ? "ActionGet"
         : call.Is(kSet)    ? "ActionSet"
         : call.Is(kEvent)  ? "ActionReceiveEvent"
         : call.Is(kCreate) ? "ActionCreate"
                            : "ActionDestroy";
}

// The AC and DC primitives of a GET or SET call's row (ids 0 where none).
std::pair<qora::Primitive, qora::Primitive> RowPrimitives(const Call& call) {
  if (call.Is(kGet))
    if (const qora::GetCodeRow* row = qora::FindGetCode(*call.code)) return {row->ac, row->dc};
  if (call.Is(kSet))
    if (const qora::SetCodeRow* row = qora::FindSetCode(*call.code)) return {row->ac, row->dc};
  return {};
}

}  // namespace

void ContractChecker::Check(Call& call) {
  if (call.session != session_) {
    // A new process: nothing bound, the power source not yet cached.
    session_ = call.session;
    bound_ = false;
    powerSource_.reset();
    powerSourceKnown_ = false;
    primitiveSincePowerSource_.clear();
  }
  CheckLines(call);
  CheckPrimitives(call);
  Follow(call);
}

void ContractChecker::CheckLines(Call& call) {
  // The report puts the call's place on findings that carry none.
  const auto missing = [&](const std::string& what) {
    call.findings.push_back({FindingKind::kViolation, "", "trace line missing: " + what, true});
  };
  const bool exitWritten = !call.levelTwoOrLess && !(call.Is(kEvent) && call.eventType == QORA_EVENT_LOG_VERBOSITY_CHANGED &&
                                                     call.newLevel && *call.newLevel < qora::kTraceDebug);
  if (call.delimited && call.begun && !call.ended && call.cutOff && exitWritten) {
    call.findings.push_back({FindingKind::kCutOff, "",
                             call.processEnded
                                 ? std::string("the session ends inside ") + FunctionOf(call) + " (the process ended?)"
                                 : std::string("the log ends inside ") + FunctionOf(call) + " (cut off?)"});
  } else if (!call.cutOff) {
    if (call.executionOpen && call.delimited)
      missing("the exit line of ActionExecutePrimitive for PrimID " + std::to_string(call.executions.back().primitive));
    if (call.delimited && call.begun && !call.ended && exitWritten)
      missing(std::string("the exit line of ") + FunctionOf(call));
  }
  if (call.delimited && call.begun && call.ended && (call.ops & ~kRequestOps) == 0 && !call.Has(Role::kRequestNull) &&
      !call.Has(Role::kRequestSize) && !call.Has(Role::kRequestP1)) {
    const bool boundNow = call.Has(Role::kBindAlready) || call.Has(Role::kBindLoaded);
    const bool failed = call.Has(Role::kBindNoSelf) || call.Has(Role::kBindFailed);
    if (!boundNow && !failed) missing("binding's line (loaded, already loaded or failed)");
    else if (failed && !call.Has(Role::kBindFailedRequest)) missing("\"Debug: Failed to initialize NVAPI\"");
    else if (boundNow && call.Is(kGet) && !call.Has(Role::kResponseLength)) missing("\"Debug: Response length: %d\"");
  }
  if (call.ended && call.status && !call.statusMisnamed) {
    if (const std::optional<int32_t> derived = Derived(call); derived && *derived != *call.status)
      call.findings.push_back({FindingKind::kViolation, "",
                               "status: the call returned " + StatusText(*call.status) + ", its lines give " +
                                   StatusText(*derived),
                               true});
  }
}

// The row's primitive, and the same one until the power source changes.
void ContractChecker::CheckPrimitives(Call& call) {
  if (!call.code || !(call.Is(kGet) || call.Is(kSet))) return;
  const auto [ac, dc] = RowPrimitives(call);
  // An event the level may have hidden stands between this call and those before.
  if (call.levelEpoch != levelEpoch_) {
    levelEpoch_ = call.levelEpoch;
    primitiveSincePowerSource_.clear();
  }
  for (const Execution& e : call.executions) {
    if (e.stage != stage::kRowPrimitive) continue;
    if (e.primitive != ac.id && e.primitive != dc.id) {
      call.findings.push_back({FindingKind::kViolation, "",
                               "primitive: " + std::string(kOpNames[call.Is(kGet) ? kGet : kSet]) + " " +
                                   CodeText(*call.code) + " executed " + PrimitiveWord(e.primitive) +
                                   ", not one of its row's (" + PrimitiveWord(ac.id) +
                                   (dc.id != 0 ? ", " + PrimitiveWord(dc.id) : "") + ")",
                               true});
      continue;
    }
    const auto key = std::make_pair(int(call.Is(kGet) ? kGet : kSet), *call.code);
    // A power-source event overlapped the call: it may have read either value.
    if (call.powerSourceOverlap) {
      primitiveSincePowerSource_.erase(key);
      continue;
    }
    const auto [it, fresh] = primitiveSincePowerSource_.emplace(key, e.primitive);
    if (!fresh && it->second != e.primitive)
      call.findings.push_back({FindingKind::kViolation, "",
                               "primitive: " + CodeText(*call.code) + " executed " + PrimitiveWord(e.primitive) +
                                   " after " + PrimitiveWord(it->second) + " with no power-source event between",
                               true});
    it->second = e.primitive;
  }
}

// The module's state after the call.
void ContractChecker::Follow(const Call& call) {
  const std::optional<int32_t> status = call.status ? call.status : Derived(call);
  if (call.Is(kCreate) && call.status == QORA_OK) {
    bound_ = false;
    powerSource_.reset();
    powerSourceKnown_ = true;
    primitiveSincePowerSource_.clear();
  }
  if (call.Is(kDestroy)) bound_ = false;
  if (call.Has(Role::kBindLoaded)) {
    bound_ = true;
    ++bindings_;
  }
  if (call.Has(Role::kBindAlready)) bound_ = true;
  // While bound the power source is not traced; a row that chooses by it
  // shows it in the primitive it executed.
  if (!powerSourceKnown_ && !call.powerSourceOverlap && call.code && (call.Is(kGet) || call.Is(kSet))) {
    const qora::GetCodeRow* get = call.Is(kGet) ? qora::FindGetCode(*call.code) : nullptr;
    const qora::SetCodeRow* set = call.Is(kSet) ? qora::FindSetCode(*call.code) : nullptr;
    const qora::PrimitivePick pick = get != nullptr ? get->pick : set != nullptr ? set->pick : qora::PrimitivePick::kOnly;
    const auto [ac, dc] = RowPrimitives(call);
    for (const Execution& e : call.executions) {
      // A row whose AC and DC primitives are one does not tell the source.
      if (e.stage == stage::kRowPrimitive && pick == qora::PrimitivePick::kByPowerSource && ac.id != dc.id &&
          (e.primitive == ac.id || e.primitive == dc.id)) {
        powerSource_ = e.primitive == ac.id ? qora::kPowerSourceAc : qora::kPowerSourceDc;
        powerSourceKnown_ = true;
      }
    }
  }
  if (call.Is(kEvent) && call.eventType == QORA_EVENT_OS_POWER_SOURCE_CHANGED && status != QORA_E_PARAMETER_IS_NULL &&
      status != QORA_E_NEED_LARGER_BUFFER && !call.Has(Role::kPowerSourceNoSelf)) {
    primitiveSincePowerSource_.clear();
    powerSource_ = call.powerSource;
    powerSourceKnown_ = call.powerSource.has_value();
  }
  if (call.Is(kEvent) && call.eventType == QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE && !call.Has(Role::kUnbindOther) &&
      !call.Has(Role::kUnbindNotBound))
    bound_ = false;
}

std::optional<int32_t> ContractChecker::Derived(const Call& call) const {
  const auto executed = [&](uint16_t id) -> std::optional<int32_t> {
    for (const Execution& e : call.executions)
      if (e.primitive == id) return e.status;
    return std::nullopt;
  };
  if (call.Is(kCreate)) {
    if (call.Has(Role::kNotSupported)) return QORA_E_NOT_SUPPORTED;
    if (call.Has(Role::kServiceNull)) return QORA_E_CALLBACK_IS_NULL;
    if (call.Has(Role::kSelfExists)) return QORA_E_UNSPECIFIED;
    for (uint16_t id : {qora::kNvapiOffPrimitive.id, qora::kNvapiOnPrimitive.id})
      if (const auto s = executed(id); s && *s != QORA_OK) return *s;
    if (call.sendStatus && *call.sendStatus != QORA_OK) return *call.sendStatus;
    if (call.Has(Role::kInitFailed)) return std::nullopt;
    return QORA_OK;
  }
  if (call.Is(kDestroy)) return QORA_OK;
  if (call.Is(kEvent)) {
    if (call.Has(Role::kEventSize)) return QORA_E_REQ_SIZE_TYPE_MISTMATCH;
    if (call.Has(Role::kEventNull)) return QORA_E_PARAMETER_IS_NULL;
    const uint32_t type = call.eventType.value_or(0);
    if (call.Has(Role::kEventTooSmall))
      return type == QORA_EVENT_OS_POWER_SOURCE_CHANGED ? QORA_E_NEED_LARGER_BUFFER : QORA_E_REQ_SIZE_TYPE_MISTMATCH;
    if (call.Has(Role::kPowerSourceNoSelf) || call.Has(Role::kPowerSourceCached) || call.Has(Role::kUnbindNotBound))
      return QORA_E_NOT_INITIALIZED;
    if (call.Has(Role::kUnbindOther)) return QORA_E_INVALID_PARTICIPANT_ID;
    if (!call.eventType) return std::nullopt;
    const qora::FollowedEvent* followed = qora::FindFollowedEvent(type);
    if (followed == nullptr) return QORA_E_NOT_SUPPORTED;
    if (followed->effect == qora::EventEffect::kUnbind) return executed(qora::kNvapiOffPrimitive.id);
    return QORA_OK;
  }
  if (call.ops == 0 || (call.ops & ~kRequestOps) != 0) return std::nullopt;
  if (call.Has(Role::kRequestNull)) return QORA_E_PARAMETER_IS_NULL;
  if (call.Has(Role::kRequestSize) || call.Has(Role::kRequestP1)) return QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  if (call.Has(Role::kBindNoSelf)) return QORA_E_UNSPECIFIED;
  if (call.Has(Role::kBindNotKorax)) return QORA_E_INVALID_PARTICIPANT_ID;
  if (call.Has(Role::kBindFailed)) return QORA_E_NOT_INITIALIZED;
  if (call.Has(Role::kNotReady) || call.Has(Role::kUnitNotReady)) return QORA_E_NOT_INITIALIZED;
  if (call.Has(Role::kRowPowerSource)) return QORA_E_INVALID_REQUEST_TYPE;
  if (call.code) {
    const bool inTable = call.Is(kGet) ? qora::FindGetCode(*call.code) != nullptr
                                       : qora::FindSetCode(*call.code) != nullptr;
    if (!inTable) return QORA_E_NOT_IMPLEMENTED;
  }
  for (const Execution& e : call.executions)
    if (e.stage == stage::kRowPrimitive) return e.status;
  return std::nullopt;  // no primitive: a refused size or "GEU0", which the lines do not tell apart
}

}  // namespace qorahost::explain
