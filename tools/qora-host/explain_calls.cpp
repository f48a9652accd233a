#include "explain_calls.h"

#include <algorithm>
#include <cctype>

#include "qora_vocabulary.h"

namespace qorahost::explain {
namespace {

// Findings held back until their call ends, at most.
constexpr size_t kMaxHeldFindings = 64;
// Open calls a thread keeps, at most (calls that interleave with no thread id).
constexpr size_t kMaxOpenCalls = 3;

constexpr const char* kKindNames[] = {"violation",    "cut off",     "duplicated line", "foreign line",
                                      "binary data",  "long line",   "no ActionDestroy", "interleaved calls"};
static_assert(std::size(kKindNames) == size_t(FindingKind::kCount));

// Whether a format ends with a conversion ("... event: %s").
bool EndsInConversion(std::string_view format) {
  const size_t percent = format.rfind('%');
  if (percent == std::string_view::npos || percent + 1 >= format.size()) return false;
  const std::string_view tail = format.substr(percent + 1);
  return std::all_of(tail.begin(), tail.end() - 1, [](char c) { return c == 'l' || (c >= '0' && c <= '9'); }) &&
         std::isalpha(static_cast<unsigned char>(tail.back()));
}

}  // namespace

const char* FindingKindName(FindingKind kind) { return kKindNames[size_t(kind)]; }

std::string ThreadSource::Of(const std::string& prefix) const {
  if (field != nullptr) return std::string(field->find(prefix));
  if (pattern == nullptr) return "";
  std::smatch m;
  return std::regex_search(prefix, m, *pattern) && m.size() > 1 ? m[1].str() : "";
}

// An event 34 under way whose "changed" line has not come: it ends with no
// line more where the new level is 2 or less.
bool CallBuilder::MayEndSilently(const Call& call) {
  return call.Is(kEvent) && call.begun && !call.ended && call.eventType == QORA_EVENT_LOG_VERBOSITY_CHANGED &&
         !call.newLevel && !call.Has(Role::kEventNull) && !call.Has(Role::kEventTooSmall);
}

uint8_t CallBuilder::OpsOf(const Site& site, const Call& call, const std::vector<std::string>& args) const {
  uint8_t ops = 0;
  for (int op = 0; op < kOpCount; ++op)
    if (site.stages[op] != stage::kNone && StageIn(site, Op(op), args, Reached(call, Op(op))) != stage::kNone)
      ops |= Bit(Op(op));
  return ops;
}

// Whether the line can be the next of the call.
bool CallBuilder::Fits(const Site& site, const Call& call, const std::vector<std::string>& args) const {
  if (call.ended || call.processEnded || site.begins()) return false;
  // A line above every level the call may have read is another call's (a
  // "changed" line is tested against the level it sets).
  if (site.level > call.levelHi && site.role != Role::kChanged && site.role != Role::kLevelChanged &&
      !call.May(kCreate))
    return false;
  if (site.role == Role::kExecuteExit) return call.executionOpen;
  // Of the events, only event 84 calls the host's services.
  if (call.Is(kEvent) && call.eventType && *call.eventType != QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE &&
      site.stages[kEvent] == stage::kByContext)
    return false;
  // A wrapper's exit line follows its own line at once, within a thread.
  if (call.executionOpen && call.delimited) return false;
  // A response length goes to the GET whose row answers that many bytes.
  if (site.role == Role::kResponseLength && call.code && !args.empty()) {
    const qora::GetCodeRow* row = qora::FindGetCode(*call.code);
    if (row != nullptr && row->pick != qora::PrimitivePick::kAnswersItself &&
        Number(args[0]).value_or(-1) != int64_t(row->answerSize))
      return false;
  }
  // A row's primitive goes to the call whose code it serves.
  if (site.role == Role::kExecuting && call.code && args.size() > 1 && (call.Is(kGet) || call.Is(kSet))) {
    const int64_t id = Number(args[1]).value_or(-1);
    qora::Primitive ac, dc;
    if (const qora::GetCodeRow* row = call.Is(kGet) ? qora::FindGetCode(*call.code) : nullptr) ac = row->ac, dc = row->dc;
    if (const qora::SetCodeRow* row = call.Is(kSet) ? qora::FindSetCode(*call.code) : nullptr) ac = row->ac, dc = row->dc;
    const bool binding = id == qora::kParticipantTypePrimitive.id || id == qora::kNvapiOnPrimitive.id;
    if (!binding && id != ac.id && id != dc.id) return false;
  }
  for (int op = 0; op < kOpCount; ++op) {
    if (!call.May(Op(op)) || site.stages[op] == stage::kNone) continue;
    const int8_t at = StageIn(site, Op(op), args, Reached(call, Op(op)));
    if (at != stage::kNone && (at > call.stage[op] || (at == call.stage[op] && !site.once()))) return true;
  }
  return false;
}

void CallBuilder::OnLine(const LogTraceLine& line) {
  const std::string where = Where(line.file, line.line);
  const uint64_t ms = line.parts.milliseconds;
  lastMs_ = ms;
  const std::string threadId = threads_.Of(line.prefix);
  Thread& thread = byThread_[threadId];
  while (!thread.open.empty() && thread.open.front()->processEnded) Close(thread, 0);

  std::vector<std::string> args;
  const Site* site = Sites().Find(line.parts.function, line.parts.message, &args);
  Call* newest = thread.open.empty() ? nullptr : thread.open.back().get();
  const auto hold = [&](Finding f) {
    if (newest != nullptr && newest->findings.size() < kMaxHeldFindings) newest->findings.push_back(std::move(f));
    else findings_(f, ms);
  };
  // A line the logger cut that still matches a format ending in a
  // conversion may have lost the end of its value: it is not read either.
  if (line.cutAt > 0 && (site == nullptr || EndsInConversion(site->format))) {
    // The logger cut the line: the call it belonged to lost it.
    if (newest != nullptr) newest->lineCut = true;
    thread.lineCut = true;
    findings_({FindingKind::kCutOff, where,
               "a line cut at " + std::to_string(line.cutAt) + " bytes (by the logger?): " + Excerpt(line.parts.message)},
              ms);
    return;
  }
  if (site == nullptr) {
    if (Sites().KnowsFunction(line.parts.function))
      hold(Violation(where, "trace line: " + line.parts.function + " writes no such message: \"" +
                                Excerpt(line.parts.message) + "\""));
    else
      hold({FindingKind::kForeign, where,
            "another component's line, not the module's: no function " + Excerpt(line.parts.function) +
                " in the module writes trace lines"});
    return;
  }

  // A line that a new process may write first (a line of ActionCreate, whose
  // first lines reach no trace service; at a level that hides ActionCreate,
  // a Warning or Error line, or the "changed" line of an event that raised
  // the level), where time runs back on the thread (within a process it runs
  // on, from call to call) or where the level is known to show the first
  // line of its call and the thread has none open: the process restarted, as
  // nothing else in the log shows. Without thread ids, calls that interleave
  // run time back too, and a call known to be under way may be another
  // thread's.
  const bool threadKnown = threads_.field != nullptr || threads_.pattern != nullptr;
  const bool createMay = (OpsOf(*site, Call{}, args) & Bit(kCreate)) != 0;
  const bool newProcessMay = site->level <= qora::kTraceWarning || site->role == Role::kLevelChanged || createMay;
  const bool timeBack = thread.lastMs && ms < *thread.lastMs;
  const bool entryHidden =
      !site->begins() && !createMay && Lo() >= qora::kTraceDebug && serials_ > 0 && thread.open.empty();
  const bool callUnderWay = std::any_of(thread.open.begin(), thread.open.end(), [](const std::unique_ptr<Call>& open) {
    return open->delimited && !MayEndSilently(*open);
  });
  if ((threadKnown || (!interleaved_ && !callUnderWay)) && !line.repeatsPrevious && newProcessMay &&
      (timeBack || entryHidden)) {
    // Without a thread id, another thread's call may explain it as well: no
    // session is then known to have ended without ActionDestroy.
    Restart(threadId, threadKnown ? Where(line.file, line.line) : "", ms);
    for (auto& open : thread.open) open->cutOff = open->processEnded = true;
    while (!thread.open.empty()) Close(thread, 0);
    thread.lastMs.reset();
  } else if (threadKnown && timeBack && !line.repeatsPrevious && levelChangedLines_ != thread.levelChangedLines) {
    // Time runs back on a thread since another thread's "changed" line: a
    // process that began at a level hiding ActionCreate may have raised it
    // there. The thread's calls before were of the process that ended.
    for (auto& open : thread.open) open->cutOff = open->processEnded = true;
    while (!thread.open.empty()) Close(thread, 0);
    thread.lastMs.reset();
  }
  thread.levelChangedLines = levelChangedLines_ + (site->role == Role::kLevelChanged ? 1 : 0);
  if (site->role == Role::kLevelChanged) ++levelChangedLines_;
  // An event 34 without its "changed" line ends silently when the new level
  // is 2 or less: the next line that does not go on with it shows it.
  // Without a thread id, a line the new level would hide (but ActionCreate's,
  // which sets a level of its own) is another thread's.
  const bool hiddenAtTwo = site->level > qora::kTraceWarning && site->role != Role::kLevelChanged &&
                           (OpsOf(*site, Call{}, args) & Bit(kCreate)) == 0;
  for (size_t i = thread.open.size(); i-- > 0;) {
    const Call& open = *thread.open[i];
    if (open.delimited && MayEndSilently(open) && !Fits(*site, open, args) && (threadKnown || !hiddenAtTwo))
      Close(thread, i);
  }
  newest = thread.open.empty() ? nullptr : thread.open.back().get();
  // The call it belongs to: the newest open one it fits, or a new one.
  Call* call = nullptr;
  size_t index = thread.open.size();
  for (size_t i = thread.open.size(); i-- > 0;) {
    // Between overlapping calls, time tells them apart: it runs on within a call.
    if (thread.open.size() > 1 && thread.open[i]->lastMs > ms) continue;
    if (Fits(*site, *thread.open[i], args)) {
      call = thread.open[i].get();
      index = i;
      break;
    }
  }
  // The module's line (not another's, nor a copy): it shows the level its
  // test read, that of the session unless a change overlapped its call.
  const int32_t shown = std::clamp<int32_t>(site->level, 0, qora::kTraceDebug);
  // Without a thread id, a line that begins no call and goes on with none
  // may be of a call begun before a change, on another thread.
  const bool begins = call == nullptr || site->begins();
  const bool lineShowsSession =
      begins ? changesOpen_ == 0 && (threadKnown || site->begins() || call != nullptr) : !call->widened;
  const int32_t loNow = lineShowsSession ? std::max(Lo(), shown) : Lo();
  // ActionCreate and ActionDestroy begin and end with Info lines, the others
  // with Debug lines. A call is delimited where the level is known to show
  // both; the line itself shows at least that its own test passed.
  const auto delimitsAt = [&](int32_t level) {
    return level >= qora::kTraceDebug || (site->stages[kGet] == stage::kNone && site->stages[kSet] == stage::kNone &&
                                          site->stages[kEvent] == stage::kNone && level >= qora::kTraceInfo);
  };
  const bool delimitedNow = delimitsAt(loNow);
  const bool delimitedHere = delimitsAt(std::max(Lo(), shown));
  // A repeated line that the calls cannot take is the log's, not the
  // module's. A new call may take it where the level hides the line that
  // begins a call: consecutive calls then write the same lines (polling with
  // coarse timestamps). Within a known thread only the call of the line
  // before may take it otherwise, and no call begins twice at once; without
  // one, two threads may have written the same line, but a call begun by a
  // repeated line takes no other repeated line (its copy would go on it).
  if (line.repeatsPrevious) {
    const bool sameCall = call != nullptr && call->serial == thread.lastCall;
    const bool beginsAgain = site->begins() && newest != nullptr && newest->serial == thread.lastCall &&
                             newest->lines == 1;
    const bool intoCopy = call != nullptr && !sameCall && call->twin && call->lines == 1;
    const bool newCall = call == nullptr && !delimitedNow;
    if (threadKnown ? (site->begins() ? beginsAgain : !sameCall && !newCall)
                    : !site->begins() && ((call == nullptr && !newCall) || intoCopy)) {
      hold({FindingKind::kDuplicated, where, "duplicated line: " + Excerpt(line.parts.message)});
      return;
    }
  }
  std::vector<Finding> early;
  if (thread.suspendedOnTrial) {
    thread.suspendedOnTrial = false;
    // The older calls did not go on: they ended without their last line.
    while (!thread.open.empty() && thread.open.front().get() != call) Close(thread, 0);
    index = call != nullptr ? 0 : thread.open.size();
  }
  if (call == nullptr && !site->begins() && !thread.open.empty() && thread.open.back()->delimited &&
      !thread.open.back()->ended) {
    // Out of place in the open call: it stays there, reported.
    Call& open = *thread.open.back();
    if ((OpsOf(*site, open, args) & open.ops) != 0) {
      call = &open;
      index = thread.open.size() - 1;
      // Without a thread id, one whose time lies before the call's last
      // line is better read as another thread's.
      if (!threadKnown && ms < open.lastMs) interleaved_ = true;
      early.push_back(Violation(where,
                                "trace line out of order: \"" + Excerpt(line.parts.message) + "\" of " +
                                    line.parts.function + " after a line that the contract puts after it",
                                true));
    }
  }
  if (call == nullptr) {
    // (An undelimited call of one line is whole: no copy.)
    const bool twin = line.repeatsPrevious && delimitedNow && newest != nullptr && newest->serial == thread.lastCall &&
                      newest->lines == 1;
    // Without a thread id, a line that begins no call may go on with the
    // undelimited call that the last begun one ended: two threads' calls.
    if (!threadKnown && !site->begins() && !createMay && thread.endedByNext != nullptr &&
        ms >= thread.endedByNext->lastMs && Fits(*site, *thread.endedByNext, args))
      interleaved_ = true;
    // Undelimited calls end where the next one begins. Without a thread id
    // the last of them is kept: its thread may go on with it.
    for (size_t i = thread.open.size(); i-- > 0;) {
      if (delimitedHere && thread.open[i]->delimited) continue;
      if (!threadKnown && hiddenAtTwo && MayEndSilently(*thread.open[i])) continue;
      if (!threadKnown) {
        thread.endedByAny = std::make_unique<Call>(*thread.open[i]);
        if (delimitedHere) thread.endedByNext = std::make_unique<Call>(*thread.endedByAny);
      }
      Close(thread, i);
    }
    // Within a thread a call begins inside another only from a host service
    // that one is in: one that is in none ended without its last line.
    if (threadKnown && site->begins())
      for (size_t i = thread.open.size(); i-- > 0;)
        if (thread.open[i]->delimited && !thread.open[i]->May(kCreate) && !thread.open[i]->InService())
          Close(thread, i);
    // A call that begins while another is under way, with no thread id to
    // tell them apart: two threads' calls, or one that lost its last line.
    const bool alongside = !threadKnown && site->begins() && !thread.open.empty();
    if (alongside) {
      for (auto& open : thread.open) open->overlapping = true;
      interleaved_ = true;
    }
    auto fresh = std::make_unique<Call>();
    fresh->serial = ++serials_;
    fresh->callsBefore = sessionCalls_++;
    fresh->session = session_;
    fresh->ops = OpsOf(*site, *fresh, args);
    fresh->file = line.file;
    fresh->line = line.line;
    fresh->firstMs = ms;
    fresh->thread = threadId;
    fresh->begun = site->begins();
    fresh->delimited = delimitedNow;
    // A request or an event seen without its entry line (a Debug line): the
    // level hid it, and is below Debug until a line shows it again. Without
    // a thread id the line may be of a call begun before, on another thread,
    // as where time runs back.
    if ((threadKnown || (!interleaved_ && !timeBack)) && !site->begins() &&
        (fresh->ops & (Bit(kCreate) | Bit(kDestroy))) == 0 && fresh->ops != 0 && changesOpen_ == 0 &&
        Lo() < qora::kTraceDebug)
      levelHi_ = std::min(levelHi_, qora::kTraceInfo);
    fresh->sessionEndShown = sessionEndShown_ && changesOpen_ == 0;
    fresh->levelLo = Lo();
    fresh->levelHi = Hi();
    fresh->widened = changesOpen_ > 0;
    fresh->powerSourceOverlap = sourcesOpen_ > 0;
    if (Lo() < qora::kTraceDebug) ++levelEpoch_;
    fresh->levelEpoch = levelEpoch_;
    if (twin && !thread.open.empty() && thread.open.back()->serial == thread.lastCall) {
      fresh->twin = true;
      thread.open.back()->twin = true;
    }
    // ActionCreate's first lines go through the trace service stored before
    // it (none on a freshly loaded module), and a log may begin inside a call.
    if (fresh->delimited && !site->begins() && (fresh->ops & Bit(kCreate)) == 0 && fresh->serial > 1)
      early.push_back(Violation(
          where, "trace line missing: the first line of the call that \"" + Excerpt(line.parts.message) + "\" belongs to",
          true));
    fresh->overlapping = alongside;
    fresh->lineCut = thread.lineCut && !site->begins();
    thread.open.push_back(std::move(fresh));
    while (thread.open.size() > kMaxOpenCalls) Close(thread, 0);
    index = thread.open.size() - 1;
    call = thread.open.back().get();
  } else if (index + 1 < thread.open.size()) {
    for (size_t i = index; i < thread.open.size(); ++i) thread.open[i]->overlapping = true;
    if (threads_.field == nullptr && threads_.pattern == nullptr) interleaved_ = true;
  }
  if (site->level > call->levelHi && site->role != Role::kChanged && site->role != Role::kLevelChanged &&
      !call->May(kCreate)) {
    // Without a thread id, a line that begins no call may be of one that
    // another thread began before the level was lowered.
    if (!threadKnown && !site->begins()) interleaved_ = true;
    early.push_back(Violation(where,
                              "trace line: a line of level " + std::to_string(site->level) + " at trace level " +
                                  std::to_string(call->levelHi),
                              !threadKnown));
  }
  if (lineShowsSession && shown > levelLo_) {
    levelLo_ = shown;
    levelHi_ = std::max(levelHi_, shown);
    call->levelLo = std::max(call->levelLo, shown);
  }
  // Time runs on within a session and thread; lines of overlapping calls
  // (threads the prefix does not tell apart) may come in any order. An
  // ActionCreate may begin a session with a clock of its own; below Info
  // level it writes no line, and a restart cannot be told. Where no thread
  // id tells the host's threads apart, or the sessions cannot be told, only
  // the lines of a call that its entry line began are surely one call's and
  // one session's, and only they are compared.
  const bool ownLines = call->lines > 0 && call->begun && call->delimited;
  const bool sessionsShown = Lo() >= qora::kTraceInfo;
  const std::optional<uint64_t> previousMs = threadKnown && sessionsShown ? thread.lastMs
                                             : ownLines ? std::optional<uint64_t>(call->lastMs)
                                                        : std::nullopt;
  thread.lastMs = ms;
  // A line that runs time back in its call, which the undelimited call that
  // a later line ended could have taken: two threads' calls.
  if (!threadKnown && previousMs && ms < *previousMs && thread.endedByAny != nullptr &&
      ms >= thread.endedByAny->lastMs && Fits(*site, *thread.endedByAny, args))
    interleaved_ = true;
  if (previousMs && ms < *previousMs && (call->serial == thread.lastCall || !thread.lastCallOverlapped) &&
      !call->overlapping && !(call->lines == 0 && call->May(kCreate)))
    early.insert(early.begin(), Violation(where,
                                          "time runs backwards: " + std::to_string(ms) + " ms after " +
                                              std::to_string(*previousMs) + " ms" +
                                              (threadId.empty() ? "" : " in thread " + threadId),
                                          true));
  thread.lastCall = call->serial;
  thread.lastCallOverlapped = call->overlapping;
  if (site->begins()) thread.lineCut = false;
  for (Finding& f : early) call->findings.push_back(std::move(f));
  // A call that never ends must not gather findings without bound.
  if (call->findings.size() >= kMaxHeldFindings) {
    for (const Finding& f : call->findings) findings_(f, ms);
    call->findings.clear();
  }
  Attach(*call, *site, line, args, where);
  if (call->ended) {
    const bool older = index > 0;
    Close(thread, index);
    thread.suspendedOnTrial = older;
  }
}

void CallBuilder::Close(Thread& thread, size_t index) {
  std::unique_ptr<Call> call = std::move(thread.open[index]);
  thread.open.erase(thread.open.begin() + std::ptrdiff_t(index));
  // A call begun by a repeated line that nothing went on with was the line's copy.
  if (call->twin && call->lines == 1 && !call->ended) {
    findings_({FindingKind::kDuplicated, Where(call->file, call->line), "duplicated line: the first line of a call, repeated"},
              call->firstMs);
    return;
  }
  if (call->countedChange) --changesOpen_;
  if (call->countedSource) --sourcesOpen_;
  if (MayEndSilently(*call)) {
    // The exit line is tested against the new level; without the "changed"
    // line the new level is 2 or less (or the log was cut: either way). A
    // change on another thread since it began may have come before or after,
    // and one under way when it began leaves its exit unknown.
    // Of a process that ended, it sets nothing of the new one's.
    const bool alone = call->delimited && changes_ == call->changesAtBegin;
    if (!call->processEnded)
      SetLevel(0, alone ? qora::kTraceWarning : std::max(levelHi_, qora::kTraceWarning), call.get());
    call->levelTwoOrLess = call->delimited;
  }
  // No call overlaps ActionCreate or ActionDestroy: none goes on past them.
  if (call->Is(kCreate) || call->Is(kDestroy))
    for (auto& [id, other] : byThread_) other.endedByNext.reset(), other.endedByAny.reset();
  if (call->Is(kDestroy)) {
    levelLo_ = 0;
    levelHi_ = qora::kTraceDebug;
    sessionOpen_ = false;
  }
  if (!call->processEnded) {
    // Below Debug an event 34 that lowers the level may write nothing.
    if (levelLo_ < qora::kTraceDebug) levelLo_ = 0;
    if (call->Is(kCreate) && !call->Has(Role::kSelfExists)) BeginSession(*call);
    // An ActionDestroy after it would show (its lines are Info lines).
    sessionEndShown_ = Lo() >= qora::kTraceInfo;
  }
  calls_(*call);
}

void CallBuilder::SetLevel(int32_t lo, int32_t hi, const Call* by) {
  lo = std::clamp<int32_t>(lo, 0, qora::kTraceDebug);
  hi = std::clamp<int32_t>(hi, 0, qora::kTraceDebug);
  WidenOpenCalls(by, lo, hi, lo < qora::kTraceDebug);
  levelLo_ = lo;
  levelHi_ = hi;
  ++changes_;
  if (lo < qora::kTraceDebug) ++levelEpoch_;
}

// A call under way on another thread may read the level before or after
// the change, at each of its tests; one whose lines may now be hidden is no
// longer known to show its exit.
void CallBuilder::WidenOpenCalls(const Call* except, int32_t lo, int32_t hi, bool undelimit) {
  for (auto& [id, thread] : byThread_)
    for (auto& open : thread.open) {
      if (open.get() == except || open->ended) continue;
      open->levelLo = std::min(open->levelLo, lo);
      open->levelHi = std::max(open->levelHi, hi);
      open->widened = true;
      if (undelimit) open->delimited = false;
    }
}

// A new process: its trace level is what its lines show; the other threads'
// calls ended with the old one (closed at their thread's next line), and
// time restarts.
void CallBuilder::Restart(const std::string& thread, const std::string& where, uint64_t ms) {
  if (!where.empty() && sessionOpen_ && sessionEndShown_ && changesOpen_ == 0)
    findings_({FindingKind::kNoDestroy, where, "the session ends without ActionDestroy (the process ended?)"}, ms);
  sessionOpen_ = false;
  ++session_;
  sessionCalls_ = 0;
  levelLo_ = 0;
  levelHi_ = qora::kTraceDebug;
  for (auto& [id, other] : byThread_) {
    if (id == thread) continue;
    other.lastMs.reset();
    other.suspendedOnTrial = false;
    for (auto& open : other.open) {
      open->cutOff = open->processEnded = true;
      if (open->countedChange) --changesOpen_;
      if (open->countedSource) --sourcesOpen_;
      open->countedChange = open->countedSource = false;
    }
  }
}

void CallBuilder::BeginSession(Call& create) {
  if (create.callsBefore > 0) {
    // Without a thread id, calls that interleave may hide where a session ended.
    const bool threadKnown = threads_.field != nullptr || threads_.pattern != nullptr;
    if (sessionOpen_ && create.sessionEndShown && (threadKnown || !interleaved_))
      findings_({FindingKind::kNoDestroy, Where(create.file, create.line),
                 "the session ends without ActionDestroy (the process ended?)"},
                create.firstMs);
    Restart(create.thread, "", 0);
    sessionCalls_ = 1;
    // The new process's trace level is the one its ActionCreate set.
    if (create.newLevel) levelLo_ = levelHi_ = std::clamp<int32_t>(*create.newLevel, 0, qora::kTraceDebug);
  }
  create.session = session_;
  sessionOpen_ = !create.status || *create.status == QORA_OK;
}

// A problem of the log goes after the call under way (the one begun last),
// which it may belong to; without one it is reported at once.
void CallBuilder::OnProblem(const LogProblem& problem) {
  static constexpr FindingKind kByProblem[] = {FindingKind::kForeign, FindingKind::kCutOff, FindingKind::kBinary,
                                              FindingKind::kLongLine, FindingKind::kDuplicated, FindingKind::kCutOff};
  const Finding finding{kByProblem[size_t(problem.kind)], Where(problem.file, problem.line), problem.what};
  Call* latest = nullptr;
  for (auto& [id, thread] : byThread_)
    for (auto& open : thread.open)
      if (latest == nullptr || open->serial > latest->serial) latest = open.get();
  if (latest != nullptr) {
    latest->findings.push_back(finding);
    latest->lineCut = latest->lineCut || problem.kind == LogProblemKind::kLineCut;
  } else {
    findings_(finding, lastMs_);
  }
}

void CallBuilder::Finish() {
  for (auto& [id, thread] : byThread_) {
    // The newest call of a thread may be cut off by the log's end; an older
    // one had lines of a later call after it, as has one that a newer call
    // ended after.
    if (!thread.suspendedOnTrial && !thread.open.empty() && !thread.open.back()->ended)
      thread.open.back()->cutOff = true;
    thread.suspendedOnTrial = false;
    while (!thread.open.empty()) Close(thread, 0);
  }
}

}  // namespace qorahost::explain
