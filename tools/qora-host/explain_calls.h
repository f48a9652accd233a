// Rebuilding the module's calls and sessions from its trace lines.
//
// The lines (log_reader.h) are grouped, in order, into the calls into the
// module that wrote them: by thread where the host's prefix names one, and
// where it does not, by what each open call can take next (calls that
// interleave are marked as overlapping). A session runs from an
// ActionCreate to the next one that starts the action anew: after an
// ActionDestroy, or while a session is open (the process ended without
// one). Time is compared within a session and thread only.
//
// Each call goes to the sink when its last line has been read; what is
// wrong with the log rather than the module (a cut end, a duplicated line,
// another component's line) is a log finding. Memory stays flat: at most a
// few open calls a thread.
//
// Not thread-safe; one builder reads one log.
#pragma once

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "explain_read.h"
#include "explain_sites.h"
#include "log_reader.h"

namespace qorahost::explain {

// What a finding says of: the module (a violation) or the log.
enum class FindingKind : uint8_t {
  kViolation,
  kCutOff,       // the log ends inside a call, or in the middle of a line
  kDuplicated,   // a line repeated that the calls cannot take
  kForeign,      // a line with the module's marker that is not the module's
  kBinary,       // bytes that are not text
  kLongLine,     // a line too long to read
  kNoDestroy,    // a session ended without ActionDestroy
  kInterleaved,  // what calls interleaving without a thread id may explain
  kCount
};
// "violation", "cut off", "duplicated line", ...
const char* FindingKindName(FindingKind kind);

struct Finding {
  FindingKind kind = FindingKind::kViolation;
  std::string where;
  std::string what;
  // A violation that rests on how lines were grouped into calls (interleaved
  // calls without a thread id may explain it), not on one line alone.
  bool byGrouping = false;
};

inline Finding Violation(std::string where, std::string what, bool byGrouping = false) {
  return {FindingKind::kViolation, std::move(where), std::move(what), byGrouping};
}

struct Execution {
  uint16_t primitive = 0;
  std::optional<int32_t> status;
  int8_t stage = 0;
};

// One call into the module as its lines show it.
struct Call {
  size_t serial = 0;   // from 1, in the order the calls began
  size_t session = 1;  // from 1
  size_t callsBefore = 0;  // in its session, begun before it
  uint8_t ops = 0;     // the kinds it may still be
  size_t file = 0;
  size_t line = 0;
  uint64_t firstMs = 0;
  uint64_t lastMs = 0;
  std::string thread;
  std::array<int8_t, kOpCount> stage{-1, -1, -1, -1, -1};  // reached so far, as each kind of call
  bool begun = false;
  bool ended = false;
  bool overlapping = false;
  bool delimited = false;  // the level showed the lines that begin and end it
  bool cutOff = false;     // the log ended before its last line
  bool processEnded = false;  // ... or the process, as a new session began
  bool twin = false;       // begun by a repeated line, as the call before it
  bool lineCut = false;    // a line of its thread that the logger cut stood among its lines
  bool statusMisnamed = false;  // an exit line whose name and number disagree
  bool levelTwoOrLess = false;  // an event 34 that ended silently
  // The trace levels the call's tests may have read: from the session's
  // level when it began, wider where a level change on another thread
  // overlapped it (each site reads the level at its own test).
  int32_t levelLo = 0;
  int32_t levelHi = 0;
  bool widened = false;
  bool countedChange = false;  // an event 34 under way, counted in the builder's
  size_t changesAtBegin = 0;   // the builder's count of level changes when it began
  bool countedSource = false;  // an event 44 under way, counted in the builder's
  // A power-source event overlapped it: either value may have been read.
  bool powerSourceOverlap = false;
  // Calls of one epoch saw the level at Debug throughout, so that no event
  // between them went untraced.
  size_t levelEpoch = 0;
  // An ActionDestroy before it would have shown (as ActionCreate, it begins a session).
  bool sessionEndShown = false;
  std::bitset<size_t(Role::kCount)> roles;
  std::optional<uint32_t> code;
  std::optional<uint32_t> eventType;
  std::optional<int32_t> status;
  std::optional<int32_t> responseLength;
  std::optional<int32_t> newLevel;
  std::optional<int32_t> powerSource;
  std::optional<uint64_t> participant;  // bound to, by its lines
  std::optional<int32_t> sendStatus;    // the last announcement's
  size_t announcements = 0;
  size_t notAnnounced = 0;
  size_t registrations = 0;
  std::vector<Execution> executions;
  bool executionOpen = false;
  const qora::GetCodeRow* getRow = nullptr;
  const qora::SetCodeRow* setRow = nullptr;
  std::vector<Finding> findings;
  size_t lines = 0;

  Role last = Role::kOther;  // the role of its last line
  bool Has(Role r) const { return roles.test(size_t(r)); }
  // Inside a host service it called (a call into the module may come from there).
  bool InService() const {
    return executionOpen || last == Role::kSending || last == Role::kRegistering || last == Role::kUnregistering;
  }
  bool Is(Op op) const { return ops == Bit(op); }
  bool May(Op op) const { return (ops & Bit(op)) != 0; }
};

// Where the call stands as a call of that kind; a line placed there stays in order.
inline int8_t Reached(const Call& call, Op op) { return std::max<int8_t>(call.stage[op], 0); }

// Where the thread id of a line comes from: nowhere, a form of
// ThreadFields(), or the user's pattern.
struct ThreadSource {
  const ThreadField* field = nullptr;
  const std::regex* pattern = nullptr;
  std::string Of(const std::string& prefix) const;
};

class CallBuilder {
 public:
  using CallSink = std::function<void(Call&)>;
  using FindingSink = std::function<void(const Finding&, uint64_t ms)>;

  CallBuilder(std::vector<std::string> files, ThreadSource threads, CallSink calls, FindingSink findings)
      : files_(std::move(files)), threads_(threads), calls_(std::move(calls)), findings_(std::move(findings)) {}

  void OnLine(const LogTraceLine& line);
  void OnProblem(const LogProblem& problem);
  // Closes every open call, at the end of the log.
  void Finish();

  size_t sessions() const { return session_; }
  // Calls overlap with no thread id to tell them apart (known beforehand, or
  // seen so far).
  void SetInterleaved() { interleaved_ = true; }
  bool interleaved() const { return interleaved_; }
  std::string Where(size_t file, size_t line) const { return files_[file] + ":" + std::to_string(line); }

 private:
  struct Thread {
    std::vector<std::unique_ptr<Call>> open;  // oldest first
    std::optional<uint64_t> lastMs;
    size_t lastCall = 0;  // the serial of the call of the thread's last line
    bool lastCallOverlapped = false;
    bool suspendedOnTrial = false;  // a newer call ended; an older one must go on at once or is done
    bool lineCut = false;  // a line the logger cut, not yet followed by a call's first line
    // Without a thread id: the undelimited call that the beginning of a
    // delimited one ended last, and the one that any line ended last.
    std::unique_ptr<Call> endedByNext;
    std::unique_ptr<Call> endedByAny;
    size_t levelChangedLines = 0;  // the builder's count of "changed" lines at the thread's last line
  };

  // The range the level may have now: while an event 34 is under way on
  // any thread, anything.
  int32_t Lo() const { return changesOpen_ > 0 ? 0 : levelLo_; }
  int32_t Hi() const { return changesOpen_ > 0 ? qora::kTraceDebug : levelHi_; }
  // The level is set to [lo, hi] by `by`; the other open calls may have read either.
  void SetLevel(int32_t lo, int32_t hi, const Call* by);
  void WidenOpenCalls(const Call* except, int32_t lo, int32_t hi, bool undelimit);
  static bool MayEndSilently(const Call& call);
  bool Fits(const Site& site, const Call& call, const std::vector<std::string>& args) const;
  uint8_t OpsOf(const Site& site, const Call& call, const std::vector<std::string>& args) const;
  // explain_lines.cpp: what the line tells its call.
  void Attach(Call& call, const Site& site, const LogTraceLine& line, const std::vector<std::string>& args,
              const std::string& where);
  void Close(Thread& thread, size_t index);
  void BeginSession(Call& create);
  // A new process begins with `thread`'s next line; `where` names the line
  // that shows it where no ActionCreate does.
  void Restart(const std::string& thread, const std::string& where, uint64_t ms);
  std::optional<int32_t> ExitStatus(Call& call, const std::vector<std::string>& args, size_t nameAt,
                                    const std::string& where);

  std::vector<std::string> files_;
  ThreadSource threads_;
  CallSink calls_;
  FindingSink findings_;
  std::map<std::string, Thread> byThread_;
  size_t serials_ = 0;
  uint64_t lastMs_ = 0;

  // The session: the module's trace level as the lines show it, as a range
  // (levels clamped to 0 .. Debug). Unknown at the log's start, after
  // ActionDestroy (which clears the trace service, so that the next
  // ActionCreate's first lines reach nobody) and after a restart: from there
  // on it is what the lines show. At Info or below an event 34 may lower it
  // writing nothing, so that between calls it is known only from above.
  size_t session_ = 1;
  size_t sessionCalls_ = 0;  // begun in the session so far
  bool sessionOpen_ = false;  // its ActionCreate succeeded and no ActionDestroy followed
  bool sessionEndShown_ = false;  // the level showed Info lines when its last call began
  int32_t levelLo_ = 0;
  int32_t levelHi_ = qora::kTraceDebug;
  size_t changesOpen_ = 0;  // events 34 under way
  size_t sourcesOpen_ = 0;  // events 44 under way
  size_t levelEpoch_ = 0;
  size_t changes_ = 0;  // of the level, so far
  size_t levelChangedLines_ = 0;  // "Trace level changed" lines, so far
  bool interleaved_ = false;  // calls overlapped with no thread id to tell them apart
};

}  // namespace qorahost::explain
