/*
 * Turns the calls, findings and trace lines of one log into running counts, text lines with JSON
 * fields, timeline marks and JUnit cases, then into a verdict. Module lines feed the time span and
 * the levels seen; a finished call is counted, described and emitted, and its findings go on to
 * OnFinding(), which may lower a violation to a log finding before counting it. Counts are kept
 * for the log and, in session_, for the current session, which closes when a call with a higher
 * session number arrives. Summary() comes last, and its totals for several logs can then be added
 * up by ReportAcrossLogs().
 */
#include "explain_report.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "qora_vocabulary.h"
#include "sim_tables.h"
#include "verdict.h"

namespace qorahost::explain {
namespace {

using nlohmann::json;

// Trace level changes the summary lists, at most.
constexpr size_t kMaxListedChanges = 20;
// Violations a session's JUnit case lists, at most.
constexpr size_t kMaxCaseLines = 20;

// What each trace level leaves out, from the highest level a log shows down.
struct Hidden {
  int32_t below;  // said when the highest level shown is below this one
  const char* text;
};
// Summary() lists a row when the level shown is under `below`, so the kTraceDebug + 1 rows appear
// even at Debug. It also picks rows by the opening words "at Info", "at Warning" and "at Error":
// rewording the start of such a text changes when it is listed.
constexpr Hidden kHidden[] = {
    {qora::kTraceDebug,
     "below Debug, GET, SET and event calls write no line of their own: no code, primitive, status or response "
     "length of a call that succeeds"},
    {qora::kTraceDebug,
     "at Info level a bound GET and a bound SET both write only the \"already loaded as\" line and cannot be told "
     "apart"},
    {qora::kTraceInfo, "at Warning level only failures are seen: a call that succeeds writes nothing"},
    {qora::kTraceWarning, "at Error level only refused records and missing services are seen"},
    {qora::kTraceDebug + 1,
     "the power source is never traced while a participant is bound (an event 44 then writes at most its Debug "
     "lines)"},
    {qora::kTraceDebug + 1, "event 34 is traced only when the new level is 3 or more"},
};

// Joins a map as "name count" pairs in key order: {"get": 2, "set": 1} gives "get 2, set 1", and
// an empty map gives an empty string.
std::string Counts(const std::map<std::string, size_t>& m) {
  std::string text;
  for (const auto& [name, n] : m) text += (text.empty() ? "" : ", ") + name + " " + std::to_string(n);
  return text;
}

// Names a call as exactly as its lines allow. A GET or SET without a traced code falls back to the
// function of its table row, in parentheses, and to the bare word when it has no row either.
std::string Describe(const Call& call) {
  if (call.Is(kCreate)) return "CREATE";
  if (call.Is(kDestroy)) return "DESTROY";
  if (call.Is(kGet) || call.Is(kSet)) {
    std::string text = call.Is(kGet) ? "GET" : "SET";
    if (call.code) text += " " + CodeText(*call.code);
    else if (call.getRow != nullptr || call.setRow != nullptr)
      text += std::string(" (") + (call.getRow != nullptr ? call.getRow->function : call.setRow->function) + ")";
    return text;
  }
  // The lines showed a request but not which of the two it was, so both are named rather than one
  // guessed.
  if (call.ops == kRequestOps) return "GET or SET";
  if (call.Is(kEvent)) return call.eventType ? std::string("EVENT ") + EventName(*call.eventType) : "EVENT";
  return "a call";
}

// The facts that follow a call's status in its text line, in a fixed order; what the call did not
// trace is left out, so the list may be empty.
std::vector<std::string> Details(const Call& call) {
  std::vector<std::string> details;
  for (const Execution& e : call.executions)
    details.push_back(PrimitiveWord(e.primitive) + (e.status ? " " + StatusText(*e.status) : ""));
  if (call.participant) {
    char hex[32];
    // The cast makes the argument match %llX whatever the id's integer type. The longest result,
    // "0x" with 16 digits and the terminating NUL, takes 19 of the 32 bytes.
    std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(*call.participant));
    details.push_back((call.Has(Role::kBindLoaded) ? "binds " : "bound to ") + std::string(hex));
  }
  if (call.responseLength) details.push_back("response length " + std::to_string(*call.responseLength));
  // The send status is added only when it is a failure; "2 announced" alone means that no failing
  // status was recorded for the last one.
  if (call.announcements > 0)
    details.push_back(std::to_string(call.announcements) + " announced" +
                      (call.sendStatus && *call.sendStatus != QORA_OK ? " (the last " + StatusText(*call.sendStatus) + ")"
                                                                      : ""));
  if (call.notAnnounced > 0) details.push_back(std::to_string(call.notAnnounced) + " left to the host");
  if (call.registrations > 0)
    details.push_back(std::to_string(call.registrations) +
                      (call.Has(Role::kRegistering) ? " event registration" : " event unregistration") +
                      (call.registrations > 1 ? "s" : ""));
  if (call.newLevel) details.push_back("trace level " + std::to_string(*call.newLevel));
  if (call.powerSource) details.push_back("power source " + std::to_string(*call.powerSource));
  if (call.overlapping) details.push_back("overlapping another call");
  return details;
}

// The timeline has no mark for an undecided call: "GET or SET" and calls of unknown kind fall
// through to kGet, and only the mark's label and text tell them apart.
MarkKind MarkOf(const Call& call) {
  return call.Is(kCreate)    ? MarkKind::kCreate
         : call.Is(kDestroy) ? MarkKind::kDestroy
         : call.Is(kSet)     ? MarkKind::kSet
         : call.Is(kEvent)   ? MarkKind::kEvent
                             : MarkKind::kGet;
}

}  // namespace

// Takes in one trace line of the module, whether or not it ends up in a call; Summary() tells a
// log without module lines from one without calls by this count.
void LogReport::Line(const LogTraceLine& line) {
  ++moduleLines_;
  const uint64_t ms = line.parts.milliseconds;
  // originMs_ stays at the first line read, while firstMs_ and lastMs_ go on widening. Times need
  // not rise from line to line: lines at 500, 480 and 530 ms leave the origin at 500 and the span
  // at 480 .. 530.
  if (!haveTime_) {
    haveTime_ = true;
    originMs_ = firstMs_ = ms;
  }
  firstMs_ = std::min(firstMs_, ms);
  lastMs_ = std::max(lastMs_, ms);
  // A level of 0 or less counts as unknown and must stay out of the set, whose values index the
  // level names in Summary().
  if (line.level > 0) {
    levelsSeen_.insert(line.level);
    maxLevelSeen_ = std::max(maxLevelSeen_, line.level);
  }
}

// Takes in one finished call. It fills in the call's event type where that can be told, and moves
// the call's findings out, so the caller should not read them afterwards.
void LogReport::OnCall(Call& call, const ContractChecker& checker, const std::string& where) {
  ++calls_;
  // Only a higher number opens a session; a call with a lower number is counted in the current
  // one. Numbers that were skipped still count in sessions_, which takes the call's number as it
  // is.
  if (call.session > session_.number) {
    // Set before EndSession(), which writes no line while sessions_ is 1: when session 2 begins,
    // session 1 must already be seen as one of several.
    sessions_ = call.session;
    EndSession();
    session_ = {};
    session_.number = call.session;
  }
  if (session_.calls++ == 0) session_.where = where;
  // What the lines leave open, said where it matters.
  if (!call.eventType && call.Is(kEvent)) {
    // Some event calls trace their effect but not their type, and the effect gives the type away.
    // This has to precede Derived() and Describe(), which both read the call, and the JSON and
    // timeline label below.
    if (call.Has(Role::kLevelChanged)) call.eventType = QORA_EVENT_LOG_VERBOSITY_CHANGED;
    else if (call.Has(Role::kPowerSourceCached) || call.Has(Role::kPowerSourceNoSelf))
      call.eventType = QORA_EVENT_OS_POWER_SOURCE_CHANGED;
    else if (call.Has(Role::kUnbindRemoved)) call.eventType = QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE;
  }
  std::optional<int32_t> status = call.status;
  // Derived() runs only when no status was traced, so a traced status is never replaced.
  // `inferred` is true only if it yielded one; with neither, `status` stays empty and the call is
  // counted as "not traced".
  const bool inferred = !status && (status = checker.Derived(call)).has_value();
  std::string text = Describe(call) + " -> " +
                     (status ? StatusText(*status) + (inferred ? " (by its lines)" : "") : "status not traced");
  const std::vector<std::string> details = Details(call);
  // The first detail follows a colon and the later ones a comma, as in "GET -> status: first,
  // second".
  for (size_t i = 0; i < details.size(); ++i) text += (i ? ", " : ": ") + details[i];
  text = "[" + std::to_string(call.firstMs) + " ms] " + text + "  (" + where + ")";

  // An event may show its new level exactly or only that it is 2 or lower; both are listed as
  // changes. Past kMaxListedChanges they are only counted, for the "more" at the end of the list.
  if (call.Is(kEvent) && (call.newLevel || call.levelTwoOrLess)) {
    const std::string change = where + ": " + (call.newLevel ? std::to_string(*call.newLevel) : "2 or lower");
    if (levelChanges_.size() < kMaxListedChanges) levelChanges_.push_back(change);
    else ++moreLevelChanges_;
  }
  // ops is a bit set of the operations the call may be. A single bit is turned into its index: 4 &
  // 3 is 0, so 4 gives kOpNames[2], while 6 & 5 is 4 and gives "unknown" unless it equals
  // kRequestOps. The test against 0 is needed because 0 would pass the single-bit test and
  // countr_zero would then return an index of 32.
  const std::string kind = call.ops == kRequestOps ? "get or set"
                           : call.ops != 0 && (call.ops & (call.ops - 1)) == 0
                               ? kOpNames[size_t(std::countr_zero(unsigned(call.ops)))]
                               : "unknown";
  ++byKind_[kind];
  ++byStatus_[status ? StatusText(*status) : "not traced"];
  if (status && *status != QORA_OK) ++failures_;
  // The checker keeps the running total, so it is copied here and not added up.
  bindings_ = checker.bindings();

  if (out_ != nullptr) {
    json primitives = json::array();
    for (const Execution& e : call.executions) primitives.push_back(PrimitiveWord(e.primitive));
    json fields = {{"call", Describe(call)}, {"op", kind},         {"where", where},     {"timeMs", call.firstMs},
                   {"primitives", primitives}, {"lines", call.lines}, {"session", call.session}};
    // A value the log did not show has no key at all, rather than a null; statusTraced tells a
    // status read from the log from one worked out from the call's other lines.
    if (status) {
      fields["status"] = StatusWord(*status);
      fields["code"] = *status;
      fields["statusTraced"] = !inferred;
    }
    if (call.code) fields["actionCode"] = CodeText(*call.code);
    if (call.eventType) {
      fields["event"] = EventName(*call.eventType);
      fields["eventType"] = *call.eventType;
    }
    if (call.responseLength) fields["dataLength"] = *call.responseLength;
    if (call.newLevel) fields["traceLevel"] = *call.newLevel;
    if (call.powerSource) fields["powerSource"] = *call.powerSource;
    if (call.overlapping) fields["overlapping"] = true;
    if (!call.thread.empty()) fields["thread"] = call.thread;
    out_->Emit(EntryKind::kResult, text, std::move(fields));
  }
  if (timeline_ != nullptr) {
    // The shortest name that identifies the call: its code, else its event number, else its kind.
    const std::string label = call.code                          ? CodeText(*call.code)
                              : call.Is(kEvent) && call.eventType ? std::to_string(*call.eventType)
                                                                  : kind;
    timeline_->Mark({Rebased(call.firstMs), MarkOf(call), label, status ? StatusWord(*status) : "not traced", where, text});
    // The call is marked at its first line but the state is sampled at its last, when the checker
    // has already taken in the call's effect.
    Sample(call.lastMs, checker);
  }
  for (Finding& f : call.findings) {
    if (f.where.empty()) f.where = where;
    // A line the logger cut may be the one that seems missing.
    if (call.lineCut && f.kind == FindingKind::kViolation && f.byGrouping) {
      // The kind must change before OnFinding() counts it, as only kViolation fails a session by
      // itself. Violations without byGrouping stay violations even when a line was cut.
      f.kind = FindingKind::kCutOff;
      f.what += " (a line of the call was cut by the logger)";
    }
    OnFinding(std::move(f), call.firstMs);
  }
}

// Records the checker's state at a moment, for the timeline. It needs timeline_ to be set;
// OnCall() calls it only then.
void LogReport::Sample(uint64_t ms, const ContractChecker& checker) {
  TimelineSample s;
  s.timeMs = Rebased(ms);
  // Three cases are kept apart: a known source, a source known to be none (kPowerSourceNone), and
  // one the log never told (kPowerSourceNotTraced).
  s.powerSource = checker.powerSourceKnown() ? checker.powerSource().value_or(qora::kPowerSourceNone)
                                             : kPowerSourceNotTraced;
  s.bound = checker.bound();
  timeline_->Sample(s);
}

// Counts, lists and emits one finding. The finding's `where` must be filled in by now, as it goes
// into the texts as it is.
void LogReport::OnFinding(Finding finding, uint64_t ms) {
  // When calls interleave and no thread id separates them, lines may have been put in the wrong
  // call, so a violation resting on that grouping is not held against the module. One already
  // turned into kCutOff no longer matches and keeps its kind.
  if (interleaved_ && finding.kind == FindingKind::kViolation && finding.byGrouping) {
    finding.kind = FindingKind::kInterleaved;
    finding.what += " (calls interleave and no thread id was found: give --thread PATTERN)";
  }
  SessionCounts& session = session_;
  const bool violation = finding.kind == FindingKind::kViolation;
  if (violation) {
    ++violations_;
    ++session.violations;
  } else {
    ++logFindings_;
    ++session.logFindings;
    ++findingsByKind_[FindingKindName(finding.kind)];
  }
  // `listed` grows only for violations, since && stops before it otherwise. The post-increment
  // compares the old value, so the 20th violation is listed and the 21st only counted.
  if (violation && session.listed++ < kMaxCaseLines) session.details += finding.where + ": " + finding.what + "\n";
  // The kind's count was raised above, hence <= here where the violations use <: both list the
  // first 20. Each kind has its own limit, so a frequent one does not crowd out the others.
  if (!violation && findingsByKind_[FindingKindName(finding.kind)] <= kMaxCaseLines)
    findingDetails_[FindingKindName(finding.kind)] += finding.where + ": " + finding.what + "\n";
  if (out_ != nullptr) {
    json fields = {{"where", finding.where}};
    if (violation) fields["violation"] = finding.what;
    else fields["finding"] = finding.what, fields["findingKind"] = FindingKindName(finding.kind);
    out_->Emit(violation ? EntryKind::kViolation : EntryKind::kLogFinding, finding.where + ": " + finding.what,
               std::move(fields));
  }
  // Log findings get no mark, as they say something about the log and not about the module's
  // behaviour.
  if (timeline_ != nullptr && violation)
    timeline_->Mark({Rebased(ms), MarkKind::kViolation, "", "", finding.where, finding.where + ":\n" + finding.what});
}

// Takes in a line in which the module reports on its host. It is counted apart from violations,
// and whether it fails the log depends on reportOnly.
void LogReport::OnHostFinding(const LogTraceLine& line, const std::string& where) {
  ++hostFindings_;
  ++session_.hostFindings;
  const std::string text = where + ": " + line.parts.message;
  if (hostFindings_ <= kMaxCaseLines) hostFindingDetails_ += text + "\n";
  if (out_ != nullptr) {
    out_->Emit(EntryKind::kHostFinding, text,
               {{"where", where},
                {"level", line.level},
                {"function", line.parts.function},
                {"source", line.parts.source},
                {"line", line.parts.line},
                {"message", line.parts.message},
                {"channel", "trace"}},
               line.level);
  }
  if (timeline_ != nullptr) {
    const uint64_t ms = line.parts.milliseconds;
    // The timeline shows host findings with the same kind of mark as violations; the text tells
    // them apart.
    timeline_->Mark({Rebased(ms), MarkKind::kViolation, "", "", where, "host finding at " + where + ":\n" +
                                                                         line.parts.message});
  }
}

// Closes the current session: judges it, adds its JUnit case and, in a log of several sessions,
// writes its line. It does not reset session_; OnCall() does that right after, and a second call
// without a reset would count the session twice.
void LogReport::EndSession() {
  // Violations always fail a session, host findings unless reportOnly is set, log findings only
  // under strict.
  const bool ok = session_.violations == 0 && (session_.hostFindings == 0 || strictness_.reportOnly) &&
                  (!strictness_.strict || session_.logFindings == 0);
  sessionsFailed_ += !ok;
  // The case fails on violations alone, so it can pass in a session whose line says FAIL; host
  // findings and log findings have cases of their own, added in Summary().
  sessionCases_.push_back({"session " + std::to_string(session_.number) + ": " + std::to_string(session_.calls) +
                               " calls",
                           "session", name_, 0, session_.violations > 0,
                           std::to_string(session_.violations) + " violations", session_.details});
  // With a single session the log's summary already says all this, so the line would only repeat
  // it.
  if (out_ == nullptr || sessions_ == 1) return;
  out_->Emit(EntryKind::kSummary,
             "session " + std::to_string(session_.number) + " (from " + session_.where + "): " +
                 std::to_string(session_.calls) + " calls, " + std::to_string(session_.violations) + " violations, " +
                 std::to_string(session_.logFindings) + " log findings" +
                 (session_.hostFindings > 0 ? ", " + std::to_string(session_.hostFindings) + " host findings" : "") +
                 ": " + (ok ? "PASS" : "FAIL"),
             {{"log", name_}, {"session", session_.number}, {"where", session_.where}, {"calls", session_.calls},
              {"violations", session_.violations}, {"logFindings", session_.logFindings},
              {"hostFindings", session_.hostFindings}, {"ok", ok}});
}

// Ends the log and returns its totals. Call it once, after the last call and finding: it closes
// the open session and moves the session cases out.
LogTotals LogReport::Summary(const std::string& encoding, const std::string& threadText, VerdictOf verdictOf) {
  static constexpr const char* kLevelNames[] = {"", "Error", "Warning", "Info", "Debug"};
  LogTotals totals;
  totals.name = name_;
  totals.calls = calls_;
  // Must precede the reading of sessionsFailed_ and sessionCases_ below, or the last session would
  // be missing from both.
  EndSession();
  totals.sessions = sessions_;
  totals.violations = violations_;
  totals.logFindings = logFindings_;
  totals.hostFindings = hostFindings_;
  totals.findingsByKind = findingsByKind_;
  totals.byStatus = byStatus_;
  RunCounts run;
  run.explained = calls_;
  run.violations = violations_;
  run.logFindings = logFindings_;
  run.hostFindings = hostFindings_;
  // Under reportOnly the findings are still shown by their full count, but none is passed on as
  // unexpected.
  run.unexpectedHostFindings = strictness_.reportOnly ? 0 : hostFindings_;
  run.strict = strictness_.strict;
  run.reportOnly = strictness_.reportOnly;
  // A host finding alone is enough for the log to count as checked. Otherwise the reason named is
  // the first that fits, from an empty log to one without a line of the module.
  if (calls_ == 0 && hostFindings_ == 0) {
    run.nothingChecked = empty_                                 ? "the log is empty"
                         : moduleLines_ > 0                     ? "no call of the module in the log"
                         : findingsByKind_.count("binary data") ? "no line of the module in the log (binary data)"
                                                                : "no line of the module in the log";
  }
  const Verdict verdict = Judge(run);
  totals.exitCode = verdict.exitCode;
  totals.suite.name = name_;
  // Without a reporter only the counts, the exit code and the suite's name are returned; the suite
  // then has no cases.
  if (out_ == nullptr) return totals;

  std::string levels;
  for (int32_t l : levelsSeen_) levels += std::string(levels.empty() ? "" : ", ") + kLevelNames[l];
  const int32_t shown = maxLevelSeen_;
  std::string text = "summary:\n  trace lines of the module: " + std::to_string(moduleLines_);
  if (!encoding.empty()) text += "\n  encoding: " + encoding;
  if (!threadText.empty()) text += "\n  thread id: " + threadText;
  if (haveTime_)
    text += "\n  time span: " + std::to_string(firstMs_) + " .. " + std::to_string(lastMs_) + " ms (" +
            std::to_string(lastMs_ - firstMs_) + " ms)";
  text += "\n  calls: " + std::to_string(calls_) + (calls_ ? " (" + Counts(byKind_) + ")" : "");
  if (calls_) text += "\n  statuses: " + Counts(byStatus_);
  text += "\n  failures: " + std::to_string(failures_);
  text += "\n  binding episodes: " + std::to_string(bindings_);
  if (sessions_ > 1) text += "\n  sessions: " + std::to_string(sessions_) + " (" + std::to_string(sessionsFailed_) + " failed)";
  totals.suite.cases = std::move(sessionCases_);
  // The log findings: a skipped case of each kind, with its count.
  for (const auto& [kind, n] : findingsByKind_)
    totals.suite.cases.push_back({"log findings: " + kind, "log", name_, 0, false,
                                  std::to_string(n) + " " + kind + (n > kMaxCaseLines ? " (the first listed)" : ""),
                                  findingDetails_[kind], true});
  if (logFindings_ > 0) text += "\n  log findings: " + std::to_string(logFindings_) + " (" + Counts(findingsByKind_) + ")";
  // The host findings: one failed case with them all (passed under report only).
  if (hostFindings_ > 0) {
    text += "\n  host findings: " + std::to_string(hostFindings_) + " (the checked build's reports on the host)";
    totals.suite.cases.push_back({"host findings", "host", name_, 0, !strictness_.reportOnly,
                                  std::to_string(hostFindings_) + " host findings" +
                                      (hostFindings_ > kMaxCaseLines ? " (the first listed)" : ""),
                                  hostFindingDetails_});
  }
  text += "\n  trace levels seen: " + (levels.empty() ? std::string("none") : levels);
  if (!levelChanges_.empty()) {
    text += "\n  trace level changes:";
    for (const std::string& c : levelChanges_) text += " " + c + ";";
    // Drops the last semicolon, so that the list ends cleanly or goes on with "; 3 more".
    text.pop_back();
    if (moreLevelChanges_ > 0) text += "; " + std::to_string(moreLevelChanges_) + " more";
  }
  text += "\n  the lines show trace level " +
          (shown > 0 ? std::to_string(shown) + " (" + kLevelNames[shown] + ")" : std::string("none")) +
          "; what it hides:";
  json hidden = json::array();
  for (const Hidden& h : kHidden) {
    // At Info, for example, this keeps the "below Debug", "at Info" and the two always-listed
    // rows. At Warning the "at Info" row would pass this test too, so the checks on the opening
    // words drop it.
    if (shown >= h.below) continue;
    if (std::string_view(h.text).starts_with("at Info") && shown != qora::kTraceInfo) continue;
    if (std::string_view(h.text).starts_with("at Warning") && shown != qora::kTraceWarning) continue;
    if (std::string_view(h.text).starts_with("at Error") && shown > qora::kTraceError) continue;
    text += std::string("\n    - ") + h.text;
    hidden.push_back(h.text);
  }
  if (moduleLines_ == 0)
    text += "\n  no trace line of the module was found (at Warning level a session without failures writes none)";
  json fields = {{"log", name_},           {"calls", calls_},          {"moduleLines", moduleLines_},
                 {"kinds", byKind_},       {"statuses", byStatus_},    {"failures", failures_},
                 {"bindings", bindings_},  {"levelShown", shown},      {"hidden", hidden},
                 {"violations", violations_}, {"logFindings", logFindings_}, {"findingsByKind", findingsByKind_},
                 {"hostFindings", hostFindings_},
                 {"sessions", sessions_},  {"sessionsFailed", sessionsFailed_}, {"ok", verdict.ok},         {"exitCode", verdict.exitCode}};
  if (!encoding.empty()) fields["encoding"] = encoding;
  if (!threadText.empty()) fields["threadId"] = threadText;
  out_->Emit(EntryKind::kSummary, text, std::move(fields));
  // For a run of one log its verdict is the run's. Otherwise the log gets a line of its own and
  // the run's verdict is left to ReportAcrossLogs().
  if (verdictOf == VerdictOf::kRun) ReportVerdict(*out_, run);
  else out_->Emit(EntryKind::kSummary, name_ + ": " + verdict.text, {{"log", name_}, {"verdict", verdict.text},
                                                                      {"ok", verdict.ok}, {"exitCode", verdict.exitCode}});
  return totals;
}

// Adds up the totals of several logs, writes one table with a row for each, and returns the exit
// code of the whole run.
int ReportAcrossLogs(Reporter& out, const std::vector<LogTotals>& logs, Strictness strictness) {
  RunCounts run;
  // Gives `explained` a value before the loop adds to it through the dereference.
  run.explained = 0;
  run.strict = strictness.strict;
  run.reportOnly = strictness.reportOnly;
  std::map<std::string, size_t> kinds, statuses;
  size_t sessions = 0, failed = 0;
  std::string table = "across " + std::to_string(logs.size()) + " logs:\n  " +
                      "log                                       calls sessions violations findings  host  verdict";
  json rows = json::array();
  size_t unchecked = 0;
  for (const LogTotals& log : logs) {
    unchecked += log.exitCode == kExitNothingChecked;
    *run.explained += log.calls;
    run.violations += log.violations;
    run.logFindings += log.logFindings;
    run.hostFindings += log.hostFindings;
    sessions += log.sessions;
    // A log in which nothing was checked is neither passed nor failed; it is counted in
    // `unchecked` and shown as NOTHING.
    failed += log.exitCode != kExitPassed && log.exitCode != kExitNothingChecked;
    for (const auto& [k, n] : log.findingsByKind) kinds[k] += n;
    for (const auto& [k, n] : log.byStatus) statuses[k] += n;
    char row[256];
    // The column widths match the heading above: 40 for the name, then 6, 8, 10, 8 and 5. Change
    // both together.
    std::snprintf(row, sizeof row, "\n  %-40s %6zu %8zu %10zu %8zu %5zu  %s", log.name.c_str(), log.calls,
                  log.sessions, log.violations, log.logFindings, log.hostFindings,
                  log.exitCode == kExitPassed ? "PASS" : log.exitCode == kExitNothingChecked ? "NOTHING" : "FAIL");
    table += row;
    rows.push_back({{"log", log.name}, {"calls", log.calls}, {"sessions", log.sessions}, {"violations", log.violations},
                    {"logFindings", log.logFindings}, {"hostFindings", log.hostFindings},
                    {"findingsByKind", log.findingsByKind},
                    {"statuses", log.byStatus}, {"ok", log.exitCode == 0}});
  }
  table += "\n  logs failed: " + std::to_string(failed) + " of " + std::to_string(logs.size());
  if (unchecked > 0) table += ", nothing checked: " + std::to_string(unchecked);
  // One unchecked log among others does not make the run unchecked; all of them must be. An empty
  // list of logs also counts as nothing checked, since 0 equals 0.
  if (unchecked == logs.size()) run.nothingChecked = "no call of the module in any of the " + std::to_string(logs.size()) + " logs";
  table += "\n  calls: " + std::to_string(*run.explained) + ", sessions: " + std::to_string(sessions) +
           ", violations: " + std::to_string(run.violations);
  table += "\n  log findings: " + std::to_string(run.logFindings) + (kinds.empty() ? "" : " (" + Counts(kinds) + ")");
  table += "\n  host findings: " + std::to_string(run.hostFindings);
  // Set after the loop, when the sum of host findings is complete.
  run.unexpectedHostFindings = strictness.reportOnly ? 0 : run.hostFindings;
  if (!statuses.empty()) table += "\n  statuses: " + Counts(statuses);
  out.Emit(EntryKind::kSummary, table,
           {{"logs", rows}, {"logsFailed", failed}, {"logsNothingChecked", unchecked}, {"calls", *run.explained}, {"sessions", sessions},
            {"violations", run.violations}, {"logFindings", run.logFindings}, {"hostFindings", run.hostFindings},
            {"findingsByKind", kinds},
            {"statuses", statuses}});
  return ReportVerdict(out, run).exitCode;
}

}  // namespace qorahost::explain
