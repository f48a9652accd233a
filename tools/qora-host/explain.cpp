/*
 * Rebuilds the calls into the module from the trace lines of a log and holds them to the contract.
 * LogScanner hands lines and problems to Explainer, which looks each message up in a table of
 * known formats, attaches it to an open call or starts one, and narrows down what kind of call it
 * is. Closing a call checks it, derives a status where none was traced, updates the session state
 * carried from call to call, and reports it with its findings. Lines must come in log order, then
 * Finish, then Summary, which counts closed calls only.
 */
#include "explain.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "log_reader.h"
#include "qora/contract.h"
#include "qora_vocabulary.h"
#include "verdict.h"

namespace qorahost {
namespace {

using nlohmann::json;

// The calls into the module that write trace lines.
enum Op : uint8_t { kCreate, kDestroy, kGet, kSet, kEvent, kOpCount };
// One bit for each kind, so that the kinds a call may still be fit in a byte: kGet is 2 and gives
// 4, kSet is 3 and gives 8, and kRequestOps is therefore 12.
constexpr uint8_t Bit(Op op) { return uint8_t(1u << op); }
constexpr uint8_t kRequestOps = Bit(kGet) | Bit(kSet);
// Indexed by Op, so the names must stay in the enum's order. Report also writes them as the "op"
// field.
constexpr std::array<const char*, kOpCount> kOpNames{"create", "destroy", "get", "set", "event"};

// What a line tells about its call.
enum class Role : uint8_t {
  // Roles let Attach and Derived act on a line's meaning without comparing texts again. Several
  // formats may share one, as the auto-enumeration lines share kAutoEnum. kCount must stay last,
  // since it sizes Call::roles.
  kOther,
  kCreateEntry, kNotSupported, kChanging, kChanged, kServiceNull, kSelfExists, kInitFailed, kCreated, kCreateExit,
  kNvapiOffFailed, kNvapiOn, kNvapiOnFailed, kAutoEnum, kNotAnnounced,
  kDestroyEntry, kDestroyExit,
  kRequestBegin, kRequestNull, kRequestSize, kRequestP1, kBindNoSelf, kBindAlready, kBindNotKorax, kBindLoaded,
  kBindFailed, kBindFailedRequest, kNotReady, kUnitNotReady, kRowPowerSource, kRowFailure, kRowSuccess,
  kResponseLength, kRequestExit,
  kEventBegin, kEventSize, kEventNull, kEventTooSmall, kLevelChanged, kPowerSourceNoSelf, kPowerSourceCached,
  kUnbindRemoved, kUnbindNotBound, kUnbindOther, kUnbindUnregisterFailed, kEventExit,
  kExecuting, kExecuteExit, kSending, kSendExit, kRegistering, kUnregistering, kServiceMissing,
  kCount
};

// Where a line stands in each kind of call: lines of a call come in rising
// stages. -1: the line does not belong to that kind; kByContext: a service
// wrapper's line, placed by what it calls.
constexpr int8_t kNo = -1;
constexpr int8_t kByContext = -2;
using Stages = std::array<int8_t, kOpCount>;
// Leaves every other kind at kNo: OnlyIn(kGet, 40) gives {-1, -1, 40, -1, -1}.
constexpr Stages OnlyIn(Op op, int8_t stage) {
  Stages s{kNo, kNo, kNo, kNo, kNo};
  s[op] = stage;
  return s;
}
constexpr Stages InRequests(int8_t stage) { return {kNo, kNo, stage, stage, kNo}; }
constexpr Stages kWrapper{kByContext, kByContext, kByContext, kByContext, kByContext};

// Above every other stage in the table, the next highest being 40, so that no line can follow a
// call's exit line in order.
constexpr int8_t kExitStage = 60;
// Findings held back until their call ends, at most.
constexpr size_t kMaxHeldFindings = 64;
// Trace level changes the summary lists, at most.
constexpr size_t kMaxListedChanges = 20;

// One line the module can write: its text, its level, where it may stand in each kind of call and
// what it means. A line that belongs to one code also points to that code's row in the contract's
// table; for other lines both row pointers stay null.
struct Site {
  std::string function;
  std::string format;  // as the module formats it, without a final newline
  int32_t level = 0;
  Role role = Role::kOther;
  Stages stages{};
  bool begins = false;  // the first line of its call
  bool ends = false;    // the last line of its call
  bool once = false;    // at most once a call
  const qora::GetCodeRow* getRow = nullptr;
  const qora::SetCodeRow* setRow = nullptr;
};

// Find trims trailing spaces from the message, so the format must lose its own here too; a format
// that kept a final space would match nothing.
std::string WithoutNewline(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Matches a message against a format of the module's formatter, collecting
// what each conversion stands for. %s matches as little as lets the rest
// match; %p ends the text.
bool Match(std::string_view format, std::string_view text, std::vector<std::string>* args) {
  while (!format.empty()) {
    if (format.front() != '%') {
      if (text.empty() || text.front() != format.front()) return false;
      format.remove_prefix(1);
      text.remove_prefix(1);
      continue;
    }
    // Width digits and length marks are skipped, not enforced: for "%04X" the text "1F" is as good
    // as "001F". A format that ends inside a conversion matches nothing.
    size_t i = 1;
    while (i < format.size() && (std::isdigit(static_cast<unsigned char>(format[i])) || format[i] == 'l')) ++i;
    if (i >= format.size()) return false;
    const char conversion = format[i];
    format.remove_prefix(i + 1);
    if (conversion == 'p') {
      args->emplace_back(text);
      return true;
    }
    if (conversion == 's') {
      // Tries the shortest text first and lets the rest of the format decide. With "%s(%d)"
      // against "X(1)(5)", "X" fails because "(5)" is left over, and "X(1)" succeeds, giving
      // "X(1)" and "5". The resize drops what a failed try has collected, so only the successful
      // split remains.
      for (size_t n = 0; n <= text.size(); ++n) {
        const size_t mark = args->size();
        args->emplace_back(text.substr(0, n));
        if (Match(format, text.substr(n), args)) return true;
        args->resize(mark);
      }
      return false;
    }
    size_t n = 0;
    // Only %d takes a minus sign, which stays in the collected text. %X stops at a lower-case
    // digit, so "1f" gives "1" and leaves the f for the rest of the format.
    if (conversion == 'd' && !text.empty() && text.front() == '-') n = 1;
    const auto digit = [conversion](char c) {
      return conversion == 'X' ? std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c)
                               : std::isdigit(static_cast<unsigned char>(c)) != 0;
    };
    const size_t first = n;
    while (n < text.size() && digit(text[n])) ++n;
    // At least one digit is needed, and more than 20 cannot come from a 64-bit number: the
    // largest, 18446744073709551615, has exactly 20.
    if (n == first || n - first > 20) return false;
    args->emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return text.empty();
}

class SiteTable {
 public:
  // Stages are compared only within one kind of call, so the numbers of a create and of an event
  // need not agree. The trailing flags of add are begins, ends and once; a line added without once
  // may come again at its stage.
  SiteTable() {
    using namespace qora;
    const auto add = [this](const TraceSite& s, Role role, Stages stages, bool begins = false, bool ends = false,
                            bool once = false) {
      sites_.push_back({s.function, WithoutNewline(s.format), s.level, role, stages, begins, ends, once});
    };
    // ActionCreate: Entry .. Exit, start-up between.
    add(kCreateEntry, Role::kCreateEntry, OnlyIn(kCreate, 0), true, false, true);
    add(kCreateNotSupported, Role::kNotSupported, OnlyIn(kCreate, 1), false, false, true);
    add(kCreateChangingLevel, Role::kChanging, OnlyIn(kCreate, 2), false, false, true);
    add(kCreateChangedLevel, Role::kChanged, OnlyIn(kCreate, 3), false, false, true);
    add(kCreateServiceNull, Role::kServiceNull, OnlyIn(kCreate, 4), false, false, true);
    add(kCreateSelfExists, Role::kSelfExists, OnlyIn(kCreate, 5), false, false, true);
    // The five stages follow the order of Op. Each puts the failure one step after the NVAPI-off
    // execution, which StageIn places at 6 for a create, 10 for a destroy and 14 for an event. A
    // request has no such step.
    add(kNvapiOffFailed, Role::kNvapiOffFailed, {7, 11, kNo, kNo, 15});
    add(kNvapiOn, Role::kNvapiOn, {9, kNo, 14, 14, kNo});
    add(kNvapiOnFailed, Role::kNvapiOnFailed, {9, kNo, 14, 14, kNo});
    // These lines share stage 10 with the announcements and are not marked once, so they may come
    // in any number and in any order among themselves.
    add(kAutoEnumLarger, Role::kAutoEnum, OnlyIn(kCreate, 10));
    add(kAutoEnumFailed, Role::kAutoEnum, OnlyIn(kCreate, 10));
    add(kAutoEnumEmpty, Role::kAutoEnum, OnlyIn(kCreate, 10));
    for (const ParticipantFacts& p : Participants())
      add({kTraceDebug, p.function, kNotAnnouncedFormat}, Role::kNotAnnounced, OnlyIn(kCreate, 10));
    add(kCreateFailed, Role::kInitFailed, OnlyIn(kCreate, 11), false, false, true);
    add(kCreateCreated, Role::kCreated, OnlyIn(kCreate, 13), false, false, true);
    add(kCreateExit, Role::kCreateExit, OnlyIn(kCreate, kExitStage), false, true, true);
    // ActionDestroy.
    add(kDestroyEntry, Role::kDestroyEntry, OnlyIn(kDestroy, 0), true, false, true);
    add(kDestroyExit, Role::kDestroyExit, OnlyIn(kDestroy, kExitStage), false, true, true);
    // ActionGet and ActionSet, binding and the rows.
    for (const auto& [sites, op] : {std::pair{kGetSites, kGet}, std::pair{kSetSites, kSet}}) {
      // A request opens with one of these four lines. All carry begins, so Fits refuses them for
      // an open call and OnLine starts a new call instead.
      add(sites.executing, Role::kRequestBegin, OnlyIn(op, 0), true, false, true);
      add(sites.missing, Role::kRequestNull, OnlyIn(op, 0), true, false, true);
      add(sites.sizeMismatch, Role::kRequestSize, OnlyIn(op, 0), true, false, true);
      add(sites.p1TooSmall, Role::kRequestP1, OnlyIn(op, 0), true, false, true);
      add(sites.bindFailed, Role::kBindFailedRequest, OnlyIn(op, 20), false, false, true);
      add(sites.exit, Role::kRequestExit, OnlyIn(op, kExitStage), false, true, true);
    }
    add(kGetResponseLength, Role::kResponseLength, OnlyIn(kGet, 40), false, false, true);
    add(kBindNoSelf, Role::kBindNoSelf, InRequests(10), false, false, true);
    add(kBindAlready, Role::kBindAlready, InRequests(10), false, false, true);
    add(kBindNotKorax, Role::kBindNotKorax, InRequests(12), false, false, true);
    add(kBindLoaded, Role::kBindLoaded, InRequests(15), false, false, true);
    add(kBindFailed, Role::kBindFailed, InRequests(17), false, false, true);
    add(kNotReady, Role::kNotReady, InRequests(30), false, false, true);
    // A row's own lines stand around its primitive, which StageIn places at 32: what can stop the
    // request beforehand at 30 and 31, the result at 33. The response length follows at 40.
    for (const GetCodeRow& row : GetCodes()) {
      if (row.failureWarning != nullptr)
        AddRow({kTraceWarning, row.function, row.failureWarning}, Role::kRowFailure, OnlyIn(kGet, 33), &row, nullptr);
      if (row.powerSourceWarning != nullptr)
        AddRow({kTraceWarning, row.function, row.powerSourceWarning}, Role::kRowPowerSource, OnlyIn(kGet, 31), &row,
               nullptr);
      if (row.pick == PrimitivePick::kAnswersItself)
        AddRow({kTraceWarning, row.function, kUnitNotReadyFormat}, Role::kUnitNotReady, OnlyIn(kGet, 30), &row,
               nullptr);
    }
    for (const SetCodeRow& row : SetCodes()) {
      if (row.failureWarning != nullptr)
        AddRow({kTraceWarning, row.function, row.failureWarning}, Role::kRowFailure, OnlyIn(kSet, 33), nullptr, &row);
      if (row.powerSourceWarning != nullptr)
        AddRow({kTraceWarning, row.function, row.powerSourceWarning}, Role::kRowPowerSource, OnlyIn(kSet, 31),
               nullptr, &row);
      if (row.successInfo != nullptr)
        AddRow({kTraceInfo, row.function, row.successInfo}, Role::kRowSuccess, OnlyIn(kSet, 33), nullptr, &row);
    }
    // ActionReceiveEvent.
    add(kEventReceived, Role::kEventBegin, OnlyIn(kEvent, 0), true, false, true);
    add(kEventSizeMismatch, Role::kEventSize, OnlyIn(kEvent, 0), true, false, true);
    add(kEventMissing, Role::kEventNull, OnlyIn(kEvent, 10), false, false, true);
    add(kEventTooSmall, Role::kEventTooSmall, OnlyIn(kEvent, 10), false, false, true);
    add(kEventLevelChanged, Role::kLevelChanged, OnlyIn(kEvent, 10), false, false, true);
    add(kPowerSourceNoSelf, Role::kPowerSourceNoSelf, OnlyIn(kEvent, 10), false, false, true);
    add(kPowerSourceCached, Role::kPowerSourceCached, OnlyIn(kEvent, 10), false, false, true);
    add(kUnbindRemoved, Role::kUnbindRemoved, OnlyIn(kEvent, 10), false, false, true);
    add(kUnbindNotBound, Role::kUnbindNotBound, OnlyIn(kEvent, 11), false, false, true);
    add(kUnbindOther, Role::kUnbindOther, OnlyIn(kEvent, 11), false, false, true);
    add(kUnbindUnregisterFailed, Role::kUnbindUnregisterFailed, OnlyIn(kEvent, 13), false, false, true);
    add(kEventExit, Role::kEventExit, OnlyIn(kEvent, kExitStage), false, true, true);
    // The service wrappers, in whatever call uses them.
    add(kExecuting, Role::kExecuting, kWrapper);
    add(kExecuteExit, Role::kExecuteExit, kWrapper);
    add(kSending, Role::kSending, kWrapper);
    add(kSendExit, Role::kSendExit, kWrapper);
    add(kRegistering, Role::kRegistering, kWrapper);
    add(kUnregistering, Role::kUnregistering, kWrapper);
    add(kSendMissing, Role::kServiceMissing, kWrapper);
    add(kRegisterMissing, Role::kServiceMissing, kWrapper);
    add(kUnregisterMissing, Role::kServiceMissing, kWrapper);
    add(kExecuteMissing, Role::kServiceMissing, kWrapper);
    // The index holds positions, not addresses, and is built after the last site is added. Find
    // hands out pointers into sites_, so nothing may be added to the table later.
    for (size_t i = 0; i < sites_.size(); ++i) byFunction_[sites_[i].function].push_back(i);
  }

  bool KnowsFunction(const std::string& function) const { return byFunction_.count(function) != 0; }

  // The site whose format the message has, with its conversions' texts.
  const Site* Find(const std::string& function, std::string_view message, std::vector<std::string>* args) const {
    const auto it = byFunction_.find(function);
    if (it == byFunction_.end()) return nullptr;
    while (!message.empty() && message.back() == ' ') message.remove_suffix(1);
    // The sites are tried in the order the constructor added them and the first match wins, so two
    // rows with the same function and text both resolve to the earlier one. args is cleared before
    // each try because a failed Match leaves texts behind.
    for (size_t i : it->second) {
      args->clear();
      if (Match(sites_[i].format, message, args)) return &sites_[i];
    }
    return nullptr;
  }

 private:
  void AddRow(const qora::TraceSite& s, Role role, Stages stages, const qora::GetCodeRow* get,
              const qora::SetCodeRow* set) {
    // A row's line neither begins nor ends its call and may repeat, hence the three false flags.
    // The callers give either a GET row or a SET row and null for the other.
    Site site{s.function, WithoutNewline(s.format), s.level, role, stages, false, false, false};
    site.getRow = get;
    site.setRow = set;
    sites_.push_back(std::move(site));
  }

  std::vector<Site> sites_;
  std::unordered_map<std::string, std::vector<size_t>> byFunction_;
};

const SiteTable& Sites() {
  static const SiteTable table;
  return table;
}

// An empty result means that the name is not in the table, which the callers report as a
// vocabulary finding. A value of 0 is a hit like any other, so callers test the optional and not
// the number.
std::optional<int64_t> ValueOf(std::span<const QoraNamedValue> table, std::string_view name) {
  for (const QoraNamedValue& v : table)
    if (name == v.name) return v.value;
  return std::nullopt;
}

// Takes the whole text or nothing: "12x" fails at the leftover x, and a number too large for long
// long fails through errno, which is reset first because strtoll sets it only on an error.
std::optional<int64_t> Number(const std::string& text, int base = 10) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

// The lowest byte is the first character: 0x504D544E holds 4E 54 4D 50 from the low end and reads
// "NTMP". A byte outside printable ASCII becomes '?', so the text has four characters whatever the
// code.
std::string CodeText(uint32_t code) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = char((code >> (8 * i)) & 0xff);
    text += c >= 0x20 && c < 0x7f ? c : '?';
  }
  return text;
}

// A status without a name repeats its number, so a nameless 12345 becomes "12345(12345)". The text
// is also the key under which the summary counts statuses.
std::string StatusText(int32_t status) {
  const char* name = StatusName(status);
  return std::string(std::strcmp(name, "NA") == 0 ? std::to_string(status) : name) + "(" + std::to_string(status) +
         ")";
}

std::string PrimitiveText(uint16_t id) {
  const char* name = PrimitiveName(id);
  return std::strcmp(name, "NA") == 0 ? std::to_string(id) : std::string(name);
}

struct Finding {
  std::string where;
  std::string what;
};

// One primitive the call ran. The status stays empty until the exit line arrives. The stage is the
// furthest the call had reached at the Executing line; 32 marks the row's own primitive and sets
// it apart from those that binding runs.
struct Execution {
  uint16_t primitive = 0;
  std::optional<int32_t> status;
  int8_t stage = 0;
};

// One call into the module as its lines show it.
struct Call {
  size_t serial = 0;  // from 1, in the order the calls began
  uint8_t ops = 0;  // the kinds it may still be
  size_t file = 0;
  size_t line = 0;
  uint64_t firstMs = 0;
  uint64_t lastMs = 0;
  std::string thread;
  std::array<int8_t, kOpCount> stage{-1, -1, -1, -1, -1};  // reached so far, as each kind of call
  // The call's first line was seen, so Check may demand the lines that must follow. A call picked
  // up in the middle is spared most of that.
  bool begun = false;
  bool ended = false;
  // Set on the calls concerned when a line goes to one that is not the newest open call. The check
  // for times running backwards then leaves them out.
  bool overlapping = false;
  bool delimited = false;  // the level showed the lines that begin and end it
  std::bitset<size_t(Role::kCount)> roles;
  // Read as hexadecimal from the request's first line. It stays empty when that line was not seen
  // or when the request was refused before its code was traced.
  std::optional<uint32_t> code;
  std::optional<uint32_t> eventType;
  std::optional<int32_t> status;
  std::optional<int32_t> responseLength;
  std::optional<int32_t> newLevel;
  std::optional<int32_t> powerSource;
  std::optional<uint64_t> participant;  // bound to, by its lines
  std::optional<int32_t> sendStatus;  // the last announcement's
  size_t announcements = 0;
  size_t notAnnounced = 0;
  size_t registrations = 0;
  std::vector<Execution> executions;
  // True between an Executing line and its exit line. The executions list is not empty then, so
  // back() is valid.
  bool executionOpen = false;
  const qora::GetCodeRow* getRow = nullptr;
  const qora::SetCodeRow* setRow = nullptr;
  std::vector<Finding> findings;
  size_t lines = 0;

  bool Has(Role r) const { return roles.test(size_t(r)); }
  // Is asks that no other kind is left, May only that this one is not ruled out. With ops at 12,
  // which is GET or SET, Is(kGet) is false and May(kGet) is true.
  bool Is(Op op) const { return ops == Bit(op); }
  bool May(Op op) const { return (ops & Bit(op)) != 0; }
};

// The reporter and the timeline may be null, and then nothing goes to them; Summary alone needs
// the reporter. The thread pattern is kept as a pointer and must outlive the object.
class Explainer {
 public:
  Explainer(Reporter* out, Timeline* timeline, std::vector<std::string> files, const std::regex* thread,
            bool reportOnly)
      : out_(out), timeline_(timeline), files_(std::move(files)), thread_(thread), reportOnly_(reportOnly) {}

  void OnLine(const LogTraceLine& line);
  void OnProblem(const LogProblem& problem);
  void Finish();
  // The summary and the verdict; returns the exit status.
  int Summary();
  size_t findings() const { return findings_; }
  size_t calls() const { return calls_; }

 private:
  // Lines are sorted into calls within one thread. Without a thread pattern, or where it does not
  // match a prefix, lines share the thread with the empty id, and calls from several real threads
  // may then overlap in it.
  struct Thread {
    std::vector<std::unique_ptr<Call>> open;  // oldest first
    std::optional<uint64_t> lastMs;
    size_t lastCall = 0;  // the serial of the call of the thread's last line
    bool lastCallOverlapped = false;
    bool suspendedOnTrial = false;  // a newer call ended; an older one must go on at once or is done
  };

  std::string Where(size_t file, size_t line) const { return files_[file] + ":" + std::to_string(line); }
  // Until a line has set the level, the highest line seen since the last ActionDestroy stands in
  // for it: a Debug line, for example, shows that the level is 4 at least.
  int32_t Level() const { return levelKnown_ ? level_ : maxLevelSinceDestroy_; }
  int8_t StageIn(const Site& site, const Call& call, Op op, const std::vector<std::string>& args) const;
  uint8_t OpsOf(const Site& site, const Call& call, const std::vector<std::string>& args) const;
  bool Fits(const Site& site, const Call& call, const std::vector<std::string>& args) const;
  void Attach(Call& call, const Site& site, const LogTraceLine& line, const std::vector<std::string>& args,
              const std::string& where);
  void Close(Thread& thread, size_t index);
  void Check(Call& call);
  std::optional<int32_t> Derived(const Call& call) const;
  void Report(Call& call);
  void Emit(const Finding& finding, uint64_t ms);
  void Sample(uint64_t ms);
  void NoteLevelChange(std::string change) {
    if (levelChanges_.size() < kMaxListedChanges) levelChanges_.push_back(std::move(change));
    else ++moreLevelChanges_;
  }
  // Timeline times count from the log's first line. A line with an earlier time, such as 950
  // against an origin of 1000, gives 0 instead of wrapping round to a huge unsigned number.
  uint64_t Rebased(uint64_t ms) const { return ms >= originMs_ ? ms - originMs_ : 0; }

  Reporter* out_;
  Timeline* timeline_;
  std::vector<std::string> files_;
  const std::regex* thread_;
  bool reportOnly_;
  std::map<std::string, Thread> threads_;
  size_t serials_ = 0;

  // The module's state as the lines show it.
  int32_t level_ = 0;
  bool levelKnown_ = false;
  int32_t maxLevelSeen_ = 0;
  // ActionDestroy clears the trace service, so that the next ActionCreate's
  // first lines (the level it sets) reach nobody: from there on the level is
  // what the lines show.
  int32_t maxLevelSinceDestroy_ = 0;
  std::optional<int32_t> powerSource_;
  // Kept apart from powerSource_ so that "none reported yet" (true, with powerSource_ empty)
  // differs from "the log does not show it" (false).
  bool powerSourceKnown_ = false;
  bool bound_ = false;
  // The primitive last executed for each pair of kind and code. It is emptied when an ActionCreate
  // returns QORA_OK or the power source is set, since the choice between a row's AC and DC
  // primitives starts afresh then.
  std::map<std::pair<int, uint32_t>, uint16_t> primitiveSincePowerSource_;

  // For the summary.
  size_t calls_ = 0;
  size_t findings_ = 0;
  size_t moduleLines_ = 0;
  size_t failures_ = 0;
  size_t bindings_ = 0;
  bool haveTime_ = false;
  // The time of the first line, which is the timeline's zero. firstMs_ below is the smallest time
  // seen and may be lower when lines are out of order.
  uint64_t originMs_ = 0;
  uint64_t firstMs_ = 0;
  uint64_t lastMs_ = 0;
  std::map<std::string, size_t> byKind_;
  std::map<std::string, size_t> byStatus_;
  std::set<int32_t> levelsSeen_;
  std::vector<std::string> levelChanges_;  // the first kMaxListedChanges
  size_t moreLevelChanges_ = 0;
};

// Where the call stands as a call of that kind; a line placed there stays in order.
int8_t Reached(const Call& call, Op op) { return std::max<int8_t>(call.stage[op], 0); }

// The furthest stage of the kinds the call may still be.
int8_t Furthest(const Call& call) {
  int8_t stage = 0;
  for (int op = 0; op < kOpCount; ++op)
    if (call.May(Op(op))) stage = std::max(stage, call.stage[op]);
  return stage;
}

// A fixed stage comes straight from the table. A wrapper's line is placed by what it calls: for an
// Executing line the primitive's id in args[1] decides, so NVAPI-on stands at 8 in a create and at
// 13 in a request, and kNo rules the kind out.
int8_t Explainer::StageIn(const Site& site, const Call& call, Op op, const std::vector<std::string>& args) const {
  const int8_t fixed = site.stages[op];
  if (fixed != kByContext) return fixed;
  switch (site.role) {
    case Role::kExecuting: {
      const std::optional<int64_t> id = args.size() > 1 ? Number(args[1]) : std::nullopt;
      const int64_t p = id.value_or(-1);
      switch (op) {
        case kCreate:
          return p == qora::kNvapiOffPrimitive.id  ? 6
                 : p == qora::kNvapiOnPrimitive.id ? 8
                 : p == qora::kAutoEnumPrimitive.id ? 10
                                                    : kNo;
        case kDestroy: return p == qora::kNvapiOffPrimitive.id ? 10 : kNo;
        case kGet:
        case kSet:
          // Binding asks for the participant type at 11 and switches NVAPI on at 13. Other
          // primitives count as the row's own, at 32, the number that Derived, Check and Report
          // look for. NVAPI-off and the auto-enumeration list cannot stand in a request at all.
          return p == qora::kParticipantTypePrimitive.id ? 11
                 : p == qora::kNvapiOnPrimitive.id       ? 13
                 : p == qora::kNvapiOffPrimitive.id || p == qora::kAutoEnumPrimitive.id ? kNo
                                                                                       : 32;
        case kEvent: return p == qora::kNvapiOffPrimitive.id ? 14 : kNo;
        default: return Reached(call, op);
      }
    }
    // An exit line names no primitive, so it has no place of its own: it stands wherever the call
    // is and rules out no kind.
    case Role::kExecuteExit: return Reached(call, op);
    case Role::kSending:
    case Role::kSendExit: return op == kCreate ? 10 : kNo;
    // A create registers after its announcements at 10, a request after the "loaded" line of
    // binding at 15. An event or a destroy can only unregister.
    case Role::kRegistering: return op == kCreate ? 12 : op == kGet || op == kSet ? 16 : kNo;
    case Role::kUnregistering: return op == kDestroy ? 20 : op == kEvent ? 12 : kNo;
    default: return Reached(call, op);
  }
}

// Whether the line can be the next of the call.
// The kinds of call the line can stand in.
uint8_t Explainer::OpsOf(const Site& site, const Call& call, const std::vector<std::string>& args) const {
  // Judges by the line's place in each kind, not by whether it comes too late: that is for Fits
  // and Attach to decide. A response length line gives GET alone, 4; an "already loaded" line
  // gives GET and SET, 12.
  uint8_t ops = 0;
  for (int op = 0; op < kOpCount; ++op)
    if (site.stages[op] != kNo && StageIn(site, call, Op(op), args) != kNo) ops |= Bit(Op(op));
  return ops;
}

// Decides whether the call can take this line next. The call must still be open, and in at least
// one kind it may still be, the line must not stand before the stage reached. When no open call
// passes, OnLine starts a new one or keeps the line in the open call as out of order.
bool Explainer::Fits(const Site& site, const Call& call, const std::vector<std::string>& args) const {
  if (call.ended || site.begins) return false;
  if (site.role == Role::kExecuteExit) return call.executionOpen;
  // A wrapper's exit line follows its own line at once, within a thread.
  if (call.executionOpen && call.delimited) return false;
  // A response length goes to the GET whose row answers that many bytes.
  if (site.role == Role::kResponseLength && call.code && !args.empty()) {
    // With two GETs open, one whose row answers 4 bytes refuses a length of 8, and the line can go
    // to the other. A row that answers itself is not held to its size here.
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
    // Binding's primitives may run ahead of the row's in a request with any code, so they pass
    // without a look at the row.
    const bool binding = id == qora::kParticipantTypePrimitive.id || id == qora::kNvapiOnPrimitive.id;
    if (!binding && id != ac.id && id != dc.id) return false;
  }
  for (int op = 0; op < kOpCount; ++op) {
    if (!call.May(Op(op)) || site.stages[op] == kNo) continue;
    // At the stage already reached, a line passes only when it may repeat: after one announcement
    // at 10 another is fine, while a second "already loaded" line at 10 is refused.
    const int8_t stage = StageIn(site, call, Op(op), args);
    if (stage != kNo && (stage > call.stage[op] || (stage == call.stage[op] && !site.once))) return true;
  }
  return false;
}

// Takes one line through the whole path: its time and thread, the site it matches, the open call
// it belongs to or a new one, then Attach, and Close when the line ends the call. Findings made on
// the way wait in early until the call is known, so that they are reported with it.
void Explainer::OnLine(const LogTraceLine& line) {
  ++moduleLines_;
  const std::string where = Where(line.file, line.line);
  const uint64_t ms = line.parts.milliseconds;
  if (!haveTime_) {
    haveTime_ = true;
    originMs_ = firstMs_ = ms;
  }
  firstMs_ = std::min(firstMs_, ms);
  lastMs_ = std::max(lastMs_, ms);

  std::string threadId;
  if (thread_ != nullptr) {
    std::smatch m;
    if (std::regex_search(line.prefix, m, *thread_) && m.size() > 1) threadId = m[1].str();
  }
  Thread& thread = threads_[threadId];
  std::vector<Finding> early;
  // Taken before lastMs is overwritten, which happens for each line, also for one that turns out
  // to match no site.
  const std::optional<uint64_t> previousMs = thread.lastMs;
  thread.lastMs = ms;

  if (line.level > 0) {
    levelsSeen_.insert(line.level);
    maxLevelSeen_ = std::max(maxLevelSeen_, line.level);
    maxLevelSinceDestroy_ = std::max(maxLevelSinceDestroy_, line.level);
  }
  std::vector<std::string> args;
  const Site* site = Sites().Find(line.parts.function, line.parts.message, &args);
  if (site == nullptr) {
    const std::string what = Sites().KnowsFunction(line.parts.function)
                                 ? "trace line: " + line.parts.function + " writes no such message: \"" +
                                       Excerpt(line.parts.message) + "\""
                                 : "trace line: no function " + Excerpt(line.parts.function) +
                                       " in the module writes trace lines";
    early.push_back({where, what});
    // A line that matches no site moves no call on. Its finding waits with the newest open call
    // while that one holds fewer than 64, and otherwise goes out directly.
    Call* into = thread.open.empty() ? nullptr : thread.open.back().get();
    for (Finding& f : early) {
      if (into != nullptr && into->findings.size() < kMaxHeldFindings) into->findings.push_back(std::move(f));
      else Emit(f, ms);
    }
    return;
  }
  // The two "changed" lines are exempt because Attach takes the new level from them only after
  // this test. When event 34 raises the level from 2 to 4, level_ is still 2 as its "changed" line
  // arrives, and the line is in order.
  if (levelKnown_ && site->level > level_ && site->role != Role::kChanged && site->role != Role::kLevelChanged)
    early.push_back({where, "trace line: a line of level " + std::to_string(site->level) + " at trace level " +
                                std::to_string(level_)});

  // An event 34 without its "changed" line ends silently when the new level
  // is 2 or less: the next line that does not go on with it shows it.
  for (size_t i = thread.open.size(); i-- > 0;) {
    // Walking down from the newest call keeps the lower positions right when Close erases an
    // entry.
    const Call& open = *thread.open[i];
    if (open.Is(kEvent) && open.delimited && open.eventType == QORA_EVENT_LOG_VERBOSITY_CHANGED && !open.newLevel &&
        !open.Has(Role::kEventNull) && !open.Has(Role::kEventTooSmall) && !Fits(*site, open, args))
      Close(thread, i);
  }
  // The call it belongs to: the newest open one it fits, or a new one.
  Call* call = nullptr;
  size_t index = thread.open.size();
  // The newest call is asked first; an older one gets the line only when the newer ones cannot
  // take it.
  for (size_t i = thread.open.size(); i-- > 0;) {
    // Between overlapping calls, time tells them apart: it runs on within a call.
    if (thread.open.size() > 1 && thread.open[i]->lastMs > ms) continue;
    if (Fits(*site, *thread.open[i], args)) {
      call = thread.open[i].get();
      index = i;
      break;
    }
  }
  if (thread.suspendedOnTrial) {
    thread.suspendedOnTrial = false;
    // The older calls did not go on: they ended without their last line.
    while (!thread.open.empty() && thread.open.front().get() != call) Close(thread, 0);
    // The loop stops with the chosen call at the front, so its position is now 0. Say A, B and C
    // were open and C has ended: a line that fits B closes A, and B moves from 1 to 0. A line that
    // fits neither closes both.
    index = call != nullptr ? 0 : thread.open.size();
  }
  // ActionCreate and ActionDestroy begin and end with Info lines, the others with Debug lines.
  const bool delimitedNow = Level() >= 4 || (site->stages[kGet] == kNo && site->stages[kSet] == kNo &&
                                              site->stages[kEvent] == kNo && Level() >= 3);
  if (call == nullptr && !site->begins && !thread.open.empty() && thread.open.back()->delimited &&
      !thread.open.back()->ended) {
    // Out of place in the open call: it stays there, reported.
    Call& open = *thread.open.back();
    // The line stays only when it can stand in a kind the open call may still be. A response
    // length while a SET is open shares no kind with it and starts a call of its own.
    if ((OpsOf(*site, open, args) & open.ops) != 0) {
      call = &open;
      index = thread.open.size() - 1;
      early.push_back({where, "trace line out of order: \"" + Excerpt(line.parts.message) + "\" of " +
                                  line.parts.function + " after a line that the contract puts after it"});
    }
  }
  // Where the level shows first and last lines, an open call without its exit line may still go on
  // in another thread, so it stays open beside the new one. An open call that did not show these
  // lines is closed here, and so are all of them when the new line's level does not show them.
  if (call == nullptr) {
    // Undelimited calls end where the next one begins.
    for (size_t i = thread.open.size(); i-- > 0;)
      if (!delimitedNow || !thread.open[i]->delimited) Close(thread, i);
    auto fresh = std::make_unique<Call>();
    fresh->serial = ++serials_;
    fresh->ops = OpsOf(*site, *fresh, args);
    fresh->file = line.file;
    fresh->line = line.line;
    fresh->firstMs = ms;
    fresh->thread = threadId;
    fresh->begun = site->begins;
    fresh->delimited = delimitedNow;
    // ActionCreate's first lines go through the trace service stored before
    // it (none on a freshly loaded module), and a log may begin inside a call.
    if (fresh->delimited && !site->begins && (fresh->ops & Bit(kCreate)) == 0 && fresh->serial > 1)
      early.push_back({where, "trace line missing: the first line of the call that \"" +
                                  Excerpt(line.parts.message) + "\" belongs to"});
    // At most three calls stay open in a thread: a fourth closes the oldest, so calls whose exit
    // line never comes cannot pile up. The new call is at the back and is not the one closed.
    thread.open.push_back(std::move(fresh));
    while (thread.open.size() > 3) Close(thread, 0);
    index = thread.open.size() - 1;
    call = thread.open.back().get();
  } else if (index + 1 < thread.open.size()) {
    // A line for a call that is not the newest shows that the two run at the same time, so that
    // call and those begun after it are marked.
    for (size_t i = index; i < thread.open.size(); ++i) thread.open[i]->overlapping = true;
  }
  // Time runs on within a thread; lines of overlapping calls (threads the
  // prefix does not tell apart) may come in any order.
  if (previousMs && ms < *previousMs && (call->serial == thread.lastCall || !thread.lastCallOverlapped) &&
      !call->overlapping)
    early.insert(early.begin(), {where, "time runs backwards: " + std::to_string(ms) + " ms after " +
                                            std::to_string(*previousMs) + " ms" +
                                            (thread_ != nullptr ? " in thread " + threadId : "")});
  // These two serve the time check of the thread's next line. A step back counts when that line
  // goes on with this call, or when this call overlapped no other, and in both cases only if the
  // line's own call is not overlapping.
  thread.lastCall = call->serial;
  thread.lastCallOverlapped = call->overlapping;
  for (Finding& f : early) call->findings.push_back(std::move(f));
  // A call that never ends must not gather findings without bound.
  if (call->findings.size() >= kMaxHeldFindings) {
    // These go out ahead of their call's result, which Report writes only when the call is closed.
    for (const Finding& f : call->findings) Emit(f, ms);
    call->findings.clear();
  }
  Attach(*call, *site, line, args, where);
  if (call->ended) {
    // Close destroys the call, so it must not be touched afterwards. Calls begun earlier that are
    // still open go on trial: the thread's next line has to fit one of them, or they are closed.
    const bool older = index > 0;
    Close(thread, index);
    thread.suspendedOnTrial = older;
  }
}

// Adds the line to its call: narrows the kinds, raises the stage reached and keeps the values the
// message carries. It relies on args holding one text for each conversion of the site's format, in
// the format's order.
void Explainer::Attach(Call& call, const Site& site, const LogTraceLine& line, const std::vector<std::string>& args,
                       const std::string& where) {
  ++call.lines;
  call.lastMs = line.parts.milliseconds;
  // The kinds of call it can still be are those the line follows in order.
  const uint8_t possible = call.ops & OpsOf(site, call, args);
  // Only kinds in which the line comes in order survive. A call that begins with "already loaded
  // as" may be a GET or a SET, 12; a SET row's success line at 33 then leaves 8, and the call is
  // settled as a SET.
  uint8_t fitting = 0;
  for (int op = 0; op < kOpCount; ++op) {
    if ((possible & Bit(Op(op))) == 0) continue;
    const int8_t stage = StageIn(site, call, Op(op), args);
    if (stage > call.stage[op] || (stage == call.stage[op] && (!site.once || site.role == Role::kExecuteExit)))
      fitting |= Bit(Op(op));
  }
  // An out-of-order line fits no kind. The kinds it can stand in at all are kept then, or failing
  // those the ones the call had, so that such a line does not leave the call without a kind.
  if (fitting == 0) fitting = possible != 0 ? possible : call.ops;
  // The stage only rises, so an out-of-order line does not take the call back and let earlier
  // lines pass a second time.
  for (int op = 0; op < kOpCount; ++op)
    if ((fitting & Bit(Op(op))) != 0 && site.stages[op] != kNo)
      call.stage[op] = std::max(call.stage[op], StageIn(site, call, Op(op), args));
  call.ops = fitting;
  const int8_t stage = Furthest(call);
  // Fits refuses other lines while a delimited call waits for an exit line, so this is reached
  // when OnLine kept a line in the call as out of order. Clearing the flag keeps Check from
  // reporting the same exit line again.
  if (call.executionOpen && site.role != Role::kExecuteExit && call.delimited) {
    call.findings.push_back({where, "trace line missing: the exit line of ActionExecutePrimitive for PrimID " +
                                        std::to_string(call.executions.back().primitive)});
    call.executionOpen = false;
  }
  call.roles.set(size_t(site.role));
  if (site.getRow != nullptr) call.getRow = site.getRow;
  if (site.setRow != nullptr) call.setRow = site.setRow;
  if (site.ends) call.ended = true;

  // Reads a status written as a name and a number in two neighbouring conversions. The name is
  // only checked against the table: if it stands for 5 and the line says 7, that is a finding, and
  // 7 is what the call keeps.
  const auto status = [&](size_t nameAt) -> std::optional<int32_t> {
    const std::optional<int64_t> number = Number(args[nameAt + 1]);
    const std::optional<int64_t> named = ValueOf(StatusTable(), args[nameAt]);
    if (!number) return std::nullopt;
    if (!named)
      call.findings.push_back({where, "vocabulary: no status is named " + Excerpt(args[nameAt])});
    else if (*named != *number)
      call.findings.push_back({where, "vocabulary: status " + args[nameAt] + " is " + std::to_string(*named) +
                                          ", not " + args[nameAt + 1]});
    return int32_t(*number);
  };
  // An unknown name gives a finding and no type. Report may still settle the type from the call's
  // other lines.
  const auto event = [&](const std::string& name) -> std::optional<uint32_t> {
    const std::optional<int64_t> value = ValueOf(EventTable(), name);
    if (!value) call.findings.push_back({where, "vocabulary: no event is named " + Excerpt(name)});
    return value ? std::optional<uint32_t>(uint32_t(*value)) : std::nullopt;
  };
  switch (site.role) {
    case Role::kRequestBegin:
      if (const auto code = Number(args[0], 16)) call.code = uint32_t(*code);
      break;
    case Role::kRequestExit:
    case Role::kEventExit:
    case Role::kCreateExit:
    case Role::kDestroyExit: call.status = status(0); break;
    case Role::kExecuting: {
      const std::optional<int64_t> id = Number(args[1]);
      const uint16_t primitive = uint16_t(id.value_or(0));
      // A primitive outside the contract's set is reported but still recorded, so that the exit
      // line that follows has an execution to belong to.
      const std::vector<qora::Primitive> used = qora::UsedPrimitives();
      if (std::none_of(used.begin(), used.end(), [&](const qora::Primitive& p) { return p.id == primitive; }))
        call.findings.push_back({where, "vocabulary: the module executes no primitive " + args[1]});
      // The list is capped at 64 so that a call which never ends does not grow without bound.
      if (call.executions.size() < 64) call.executions.push_back({primitive, std::nullopt, stage});
      call.executionOpen = true;
      break;
    }
    case Role::kExecuteExit:
      if (call.executionOpen) {
        call.executions.back().status = status(0);
      } else {
        // Called for its check of the status name alone; there is no execution to store the number
        // in.
        status(0);
        // The log may begin inside its first call, so there a lone exit line is no finding.
        if (call.delimited && call.serial > 1)
          call.findings.push_back({where, "trace line missing: the Executing line of ActionExecutePrimitive before "
                                          "this exit line"});
      }
      call.executionOpen = false;
      break;
    case Role::kSendExit:
      // Each announcement overwrites the status of the one before, so Derived sees how the last
      // one ended.
      call.sendStatus = status(0);
      ++call.announcements;
      break;
    case Role::kNotAnnounced: ++call.notAnnounced; break;
    case Role::kRegistering:
    // Both are counted here and then fall through to the check of the event's name, which is all
    // that a Sending line needs.
    case Role::kUnregistering: ++call.registrations; [[fallthrough]];
    case Role::kSending: event(args[0]); break;
    case Role::kEventBegin: call.eventType = event(args[0]); break;
    case Role::kRequestSize:
    case Role::kEventSize:
      if (!ValueOf(DataTypeTable(), args[1]))
        call.findings.push_back({where, "vocabulary: no data type is named " + Excerpt(args[1])});
      break;
    case Role::kChanging:
    case Role::kChanged:
    case Role::kLevelChanged:
      if (const auto level = Number(args[0])) call.newLevel = int32_t(*level);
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
  // The trace level moves with the lines that set it.
  if (site.role == Role::kChanging || site.role == Role::kChanged || site.role == Role::kLevelChanged) {
    if (call.newLevel) {
      // ActionCreate's "changing" line already moves the level, so the lines after it are judged
      // by the new one. A number that cannot be read leaves the level as it was.
      level_ = *call.newLevel;
      levelKnown_ = true;
    }
  }
}

// The status the lines give, where they give one.
std::optional<int32_t> Explainer::Derived(const Call& call) const {
  // Derived tests the earlier causes of failure first and returns nothing where the lines leave
  // the status open. Check compares the result with a traced status; Report uses it when none was
  // traced. This helper takes the first execution of a primitive, whose status is empty if no exit
  // line came.
  const auto executed = [&](uint16_t id) -> std::optional<int32_t> {
    for (const Execution& e : call.executions)
      if (e.primitive == id) return e.status;
    return std::nullopt;
  };
  if (call.Is(kCreate)) {
    if (call.Has(Role::kNotSupported)) return QORA_E_NOT_SUPPORTED;
    if (call.Has(Role::kServiceNull)) return QORA_E_CALLBACK_IS_NULL;
    if (call.Has(Role::kSelfExists)) return QORA_E_UNSPECIFIED;
    // A failed switch gives the call its status. An execution whose status was not traced is
    // passed over, and the search goes on with the next one and then with the announcements.
    for (uint16_t id : {qora::kNvapiOffPrimitive.id, qora::kNvapiOnPrimitive.id})
      if (const auto s = executed(id); s && *s != QORA_OK) return *s;
    if (call.sendStatus && *call.sendStatus != QORA_OK) return *call.sendStatus;
    // Start-up failed, but no execution or announcement seen so far shows a bad status, so the
    // lines do not tell which one it was.
    if (call.Has(Role::kInitFailed)) return std::nullopt;
    return QORA_OK;
  }
  if (call.Is(kDestroy)) return QORA_OK;
  if (call.Is(kEvent)) {
    if (call.Has(Role::kEventSize)) return QORA_E_REQ_SIZE_TYPE_MISTMATCH;
    if (call.Has(Role::kEventNull)) return QORA_E_PARAMETER_IS_NULL;
    const uint32_t type = call.eventType.value_or(0);
    // A record that is too small gets another status for the power-source event than for the rest.
    if (call.Has(Role::kEventTooSmall))
      return type == QORA_EVENT_OS_POWER_SOURCE_CHANGED ? QORA_E_NEED_LARGER_BUFFER : QORA_E_REQ_SIZE_TYPE_MISTMATCH;
    // The line that says the power source was cached also goes with QORA_E_NOT_INITIALIZED: the
    // value is kept, yet the call does not return QORA_OK.
    if (call.Has(Role::kPowerSourceNoSelf) || call.Has(Role::kPowerSourceCached) || call.Has(Role::kUnbindNotBound))
      return QORA_E_NOT_INITIALIZED;
    if (call.Has(Role::kUnbindOther)) return QORA_E_INVALID_PARTICIPANT_ID;
    if (!call.eventType) return std::nullopt;
    const qora::FollowedEvent* followed = qora::FindFollowedEvent(type);
    if (followed == nullptr) return QORA_E_NOT_SUPPORTED;
    // Unbinding passes on the status of switching NVAPI off, which is empty when that execution
    // was not traced.
    if (followed->effect == qora::EventEffect::kUnbind) return executed(qora::kNvapiOffPrimitive.id);
    return QORA_OK;
  }
  // A call that may still be a GET or a SET goes on, since the refusals tested next give both the
  // same status. With any further kind left, nothing can be said.
  if (call.ops == 0 || (call.ops & ~kRequestOps) != 0) return std::nullopt;
  if (call.Has(Role::kRequestNull)) return QORA_E_PARAMETER_IS_NULL;
  if (call.Has(Role::kRequestSize) || call.Has(Role::kRequestP1)) return QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  if (call.Has(Role::kBindNoSelf)) return QORA_E_UNSPECIFIED;
  if (call.Has(Role::kBindNotKorax)) return QORA_E_INVALID_PARTICIPANT_ID;
  if (call.Has(Role::kBindFailed)) return QORA_E_NOT_INITIALIZED;
  if (call.Has(Role::kNotReady) || call.Has(Role::kUnitNotReady)) return QORA_E_NOT_INITIALIZED;
  if (call.Has(Role::kRowPowerSource)) return QORA_E_INVALID_REQUEST_TYPE;
  if (call.code) {
    // A code comes from a first line that settles the kind as well, so a call that has one and is
    // no GET is a SET.
    const bool inTable = call.Is(kGet) ? qora::FindGetCode(*call.code) != nullptr
                                       : qora::FindSetCode(*call.code) != nullptr;
    if (!inTable) return QORA_E_NOT_IMPLEMENTED;
  }
  // Binding may have run primitives of its own at 11 and 13. The one at 32 is the row's, and its
  // status is the call's.
  for (const Execution& e : call.executions)
    if (e.stage == 32) return e.status;
  return std::nullopt;  // no primitive: a refused size or "GEU0", which the lines do not tell apart
}

// Runs when the call is closed and before Report, since it adds findings that Report sends out. It
// claims that a line is missing only for a delimited call, where the level would have shown it.
void Explainer::Check(Call& call) {
  const std::string where = Where(call.file, call.line);
  const auto missing = [&](const std::string& what) { call.findings.push_back({where, "trace line missing: " + what}); };
  if (call.executionOpen && call.delimited)
    missing("the exit line of ActionExecutePrimitive for PrimID " + std::to_string(call.executions.back().primitive));
  if (call.delimited && call.begun && !call.ended) {
    // For event 34 this depends on the new level. Going from 4 to 3, the "changed" line appears
    // but the exit line, being a Debug line, does not, so its absence is no finding.
    bool exitWritten = true;
    if (call.Is(kEvent) && call.eventType == QORA_EVENT_LOG_VERBOSITY_CHANGED && !call.Has(Role::kEventNull) &&
        !call.Has(Role::kEventTooSmall)) {
      // The exit line is tested against the new level; without the
      // "changed" line the new level is 2 or less.
      exitWritten = call.newLevel.value_or(2) >= qora::kTraceDebug;
      if (!call.newLevel) {
        level_ = 2;
        levelKnown_ = true;
        // Report lists only levels that a line has named, so this silent change has to be noted
        // here.
        NoteLevelChange(Where(call.file, call.line) + ": 2 or lower");
      }
    }
    if (exitWritten) {
      const char* function = call.Is(kGet)      ? "ActionGet"
                             : call.Is(kSet)    ? "ActionSet"
                             : call.Is(kEvent)  ? "ActionReceiveEvent"
                             : call.Is(kCreate) ? "ActionCreate"
                                                : "ActionDestroy";
      missing(std::string("the exit line of ") + function);
    }
  }
  if (call.delimited && call.begun && (call.ops & ~kRequestOps) == 0 && !call.Has(Role::kRequestNull) &&
      !call.Has(Role::kRequestSize) && !call.Has(Role::kRequestP1)) {
    // A request whose record was accepted shows how binding went, and that decides what must
    // follow: after a failure the request's own failure line, and for a bound GET the response
    // length. A SET has no such line, and a call without its exit line is not held to any of this.
    const bool boundNow = call.Has(Role::kBindAlready) || call.Has(Role::kBindLoaded);
    const bool failed = call.Has(Role::kBindNoSelf) || call.Has(Role::kBindFailed);
    if (!boundNow && !failed && call.ended) missing("binding's line (loaded, already loaded or failed)");
    else if (failed && !call.Has(Role::kBindFailedRequest) && call.ended) missing("\"Debug: Failed to initialize NVAPI\"");
    else if (boundNow && call.Is(kGet) && !call.Has(Role::kResponseLength) && call.ended)
      missing("\"Debug: Response length: %d\"");
  }
  if (call.ended && call.status) {
    if (const std::optional<int32_t> derived = Derived(call); derived && *derived != *call.status)
      call.findings.push_back({where, "status: the call returned " + StatusText(*call.status) +
                                          ", its lines give " + StatusText(*derived)});
  }
  // The row's primitive, and the same one until the power source changes.
  if (call.code && (call.Is(kGet) || call.Is(kSet))) {
    for (const Execution& e : call.executions) {
      if (e.stage != 32) continue;
      qora::Primitive ac, dc;
      if (call.Is(kGet)) {
        if (const qora::GetCodeRow* row = qora::FindGetCode(*call.code)) ac = row->ac, dc = row->dc;
      } else if (const qora::SetCodeRow* row = qora::FindSetCode(*call.code)) {
        ac = row->ac, dc = row->dc;
      }
      // A primitive that belongs to another row is reported but not remembered, so that the next
      // proper call is not taken for a change of primitive.
      if (e.primitive != ac.id && e.primitive != dc.id) {
        call.findings.push_back({where, "primitive: " + std::string(kOpNames[call.Is(kGet) ? kGet : kSet]) + " " +
                                            CodeText(*call.code) + " executed " + PrimitiveText(e.primitive) +
                                            ", not one of its row's (" + PrimitiveText(ac.id) +
                                            (dc.id != 0 ? ", " + PrimitiveText(dc.id) : "") + ")"});
        continue;
      }
      const auto key = std::make_pair(int(call.Is(kGet) ? kGet : kSet), *call.code);
      // emplace stores the primitive when the code is new and otherwise leaves the earlier one in
      // place, which the test after it compares with this one.
      const auto [it, fresh] = primitiveSincePowerSource_.emplace(key, e.primitive);
      if (!fresh && it->second != e.primitive)
        call.findings.push_back({where, "primitive: " + CodeText(*call.code) + " executed " +
                                            PrimitiveText(e.primitive) + " after " + PrimitiveText(it->second) +
                                            " with no power-source event between"});
      // Storing the latest one reports a change once: for the primitives A, B, B the second call
      // gives a finding and the third does not.
      it->second = e.primitive;
    }
  }
}

// Names the call as closely as its lines allow: with its code, such as "GET NTMP"; without one, by
// the function of a row whose line was seen; and as "GET or SET" when nothing tells the two apart.
std::string Describe(const Call& call) {
  std::string text;
  if (call.Is(kCreate)) text = "CREATE";
  else if (call.Is(kDestroy)) text = "DESTROY";
  else if (call.Is(kGet) || call.Is(kSet)) {
    text = call.Is(kGet) ? "GET" : "SET";
    if (call.code) text += " " + CodeText(*call.code);
    else if (call.getRow != nullptr || call.setRow != nullptr)
      text += std::string(" (") + (call.getRow != nullptr ? call.getRow->function : call.setRow->function) + ")";
  } else if (call.ops == kRequestOps) {
    text = "GET or SET";
  } else if (call.Is(kEvent)) {
    text = "EVENT";
    if (call.eventType) text += std::string(" ") + EventName(*call.eventType);
  } else {
    text = "a call";
  }
  return text;
}

// Builds the call's text, moves the session's state on, and then writes the result, the timeline's
// entries and the findings, in that order. The sample therefore shows the state after the call,
// and the findings held for the call follow its result.
void Explainer::Report(Call& call) {
  ++calls_;
  // What the lines leave open, said where it matters.
  std::optional<uint32_t> eventType = call.eventType;
  // When the event's first line was not shown, some of its other lines still belong to one type
  // only. The type is stored back in the call before Describe and Derived run, because both read
  // it there.
  if (!eventType && call.Is(kEvent)) {
    if (call.Has(Role::kLevelChanged)) eventType = QORA_EVENT_LOG_VERBOSITY_CHANGED;
    else if (call.Has(Role::kPowerSourceCached) || call.Has(Role::kPowerSourceNoSelf))
      eventType = QORA_EVENT_OS_POWER_SOURCE_CHANGED;
    else if (call.Has(Role::kUnbindRemoved)) eventType = QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE;
    call.eventType = eventType;
  }
  std::string text = Describe(call);
  std::optional<int32_t> status = call.status;
  // Marks a status that comes from Derived, so that neither the text nor the fields present it as
  // traced.
  bool inferred = false;
  if (!status) {
    status = Derived(call);
    inferred = status.has_value();
  }
  text += " -> ";
  text += status ? StatusText(*status) + (inferred ? " (by its lines)" : "") : "status not traced";
  std::vector<std::string> details;
  json primitives = json::array();
  for (const Execution& e : call.executions) {
    primitives.push_back(PrimitiveText(e.primitive));
    details.push_back(PrimitiveText(e.primitive) + (e.status ? " " + StatusText(*e.status) : ""));
  }
  if (call.participant) {
    // "0x", at most 16 digits and the terminator take 19 characters, so 32 are enough.
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(*call.participant));
    details.push_back((call.Has(Role::kBindLoaded) ? "binds " : "bound to ") + std::string(hex));
  }
  if (call.responseLength) details.push_back("response length " + std::to_string(*call.responseLength));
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
  if (!details.empty()) {
    text += ":";
    for (size_t i = 0; i < details.size(); ++i) text += (i ? ", " : " ") + details[i];
  }
  const std::string where = Where(call.file, call.line);
  text = "[" + std::to_string(call.firstMs) + " ms] " + text + "  (" + where + ")";

  // The session's state after the call.
  if (call.Is(kCreate) && call.status == QORA_OK) {
    // Reached only with a traced QORA_OK, not with a derived one. A module just created has no
    // participant and no power source, so the source counts as known and empty instead of not
    // traced.
    bound_ = false;
    powerSource_.reset();
    powerSourceKnown_ = true;
    primitiveSincePowerSource_.clear();
  }
  // The level is forgotten too, and Level() starts again from the lines that come after this call.
  if (call.Is(kDestroy)) {
    bound_ = false;
    levelKnown_ = false;
    maxLevelSinceDestroy_ = 0;
  }
  // A "loaded" line starts a binding episode. "Already loaded" shows only that one is running,
  // perhaps since before the log began, so it sets bound_ without being counted.
  if (call.Has(Role::kBindLoaded)) {
    bound_ = true;
    ++bindings_;
  }
  if (call.Has(Role::kBindAlready)) bound_ = true;
  // While bound the power source is not traced; a row that chooses by it
  // shows it in the primitive it executed.
  if (!powerSourceKnown_ && call.code && (call.Is(kGet) || call.Is(kSet))) {
    for (const Execution& e : call.executions) {
      if (e.stage != 32) continue;
      const qora::GetCodeRow* get = call.Is(kGet) ? qora::FindGetCode(*call.code) : nullptr;
      const qora::SetCodeRow* set = call.Is(kSet) ? qora::FindSetCode(*call.code) : nullptr;
      const qora::PrimitivePick pick = get != nullptr ? get->pick : set != nullptr ? set->pick : qora::PrimitivePick::kOnly;
      const qora::Primitive ac = get != nullptr ? get->ac : set != nullptr ? set->ac : qora::Primitive{};
      const qora::Primitive dc = get != nullptr ? get->dc : set != nullptr ? set->dc : qora::Primitive{};
      // A row whose AC and DC primitives are one does not tell the source.
      if (pick == qora::PrimitivePick::kByPowerSource && ac.id != dc.id && (e.primitive == ac.id || e.primitive == dc.id)) {
        // Say a row has primitive 5 for AC and 6 for DC: an executed 6 shows that the source was
        // DC. This stays in force until the next power-source event or create.
        powerSource_ = e.primitive == ac.id ? qora::kPowerSourceAc : qora::kPowerSourceDc;
        powerSourceKnown_ = true;
      }
    }
  }
  // An accepted event 44 makes the earlier choices void. Its value is traced only while no
  // participant is bound; otherwise the source is unknown from here until a row's primitive shows
  // it. A refused record leaves everything as it was.
  if (call.Is(kEvent) && call.eventType == QORA_EVENT_OS_POWER_SOURCE_CHANGED && status != QORA_E_PARAMETER_IS_NULL &&
      status != QORA_E_NEED_LARGER_BUFFER && !call.Has(Role::kPowerSourceNoSelf)) {
    primitiveSincePowerSource_.clear();
    powerSource_ = call.powerSource;
    powerSourceKnown_ = call.powerSource.has_value();
  }
  // An unregister event for another participant, or with none bound, leaves the state as it was.
  if (call.Is(kEvent) && call.eventType == QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE && !call.Has(Role::kUnbindOther) &&
      !call.Has(Role::kUnbindNotBound))
    bound_ = false;
  // The list holds changes made by events; the level an ActionCreate sets is not added to it.
  if (call.newLevel && call.Is(kEvent)) NoteLevelChange(where + ": " + std::to_string(*call.newLevel));

  // ops & (ops - 1) clears the lowest bit, so 0 means that one kind is left: for 4 it is 4 & 3 =
  // 0, and countr_zero(4) = 2 picks "get". The value 12 has been dealt with by the test before it.
  const std::string kind = call.ops == kRequestOps ? "get or set"
                           : call.ops != 0 && (call.ops & (call.ops - 1)) == 0
                               ? kOpNames[size_t(std::countr_zero(unsigned(call.ops)))]
                               : "unknown";
  ++byKind_[kind];
  const std::string statusName = status ? StatusText(*status) : "not traced";
  ++byStatus_[statusName];
  if (status && *status != QORA_OK) ++failures_;

  if (out_ != nullptr) {
    json fields = {{"call", Describe(call)}, {"op", kind}, {"where", where}, {"timeMs", call.firstMs},
                   {"primitives", primitives}, {"lines", call.lines}};
    // With no status, traced or derived, all three fields are left out, so a reader must not count
    // on them. statusTraced tells a traced status from a derived one.
    if (status) {
      fields["status"] = StatusName(*status);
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
    // A call whose kind is still undecided gets the GET mark, while its label says "get or set" or
    // "unknown".
    const MarkKind mark = call.Is(kCreate)    ? MarkKind::kCreate
                          : call.Is(kDestroy) ? MarkKind::kDestroy
                          : call.Is(kSet)     ? MarkKind::kSet
                          : call.Is(kEvent)   ? MarkKind::kEvent
                                              : MarkKind::kGet;
    std::string label = call.code ? CodeText(*call.code) : call.Is(kEvent) && call.eventType ? std::to_string(*call.eventType) : kind;
    timeline_->Mark({Rebased(call.firstMs), mark, label, status ? StatusName(*status) : "not traced", where, text});
    Sample(call.lastMs);
  }
  for (const Finding& f : call.findings) Emit(f, call.firstMs);
}

// Needs the timeline and does not test for it; Report calls it only when there is one. A known but
// empty power source becomes kPowerSourceNone and an unknown one kPowerSourceNotTraced, so the two
// stay apart.
void Explainer::Sample(uint64_t ms) {
  TimelineSample s;
  s.timeMs = Rebased(ms);
  s.powerSource = powerSourceKnown_ ? powerSource_.value_or(qora::kPowerSourceNone) : kPowerSourceNotTraced;
  s.bound = bound_;
  timeline_->Sample(s);
}

// The count goes up whether or not there is a reporter or a timeline, and the verdict is based on
// it.
void Explainer::Emit(const Finding& finding, uint64_t ms) {
  ++findings_;
  if (out_ != nullptr)
    out_->Emit(EntryKind::kViolation, finding.where + ": " + finding.what,
               {{"where", finding.where}, {"violation", finding.what}});
  if (timeline_ != nullptr)
    timeline_->Mark({Rebased(ms), MarkKind::kViolation, "", "", finding.where, finding.where + ":\n" + finding.what});
}

// Takes the call out of the list first and destroys it on return. Entries behind it move down by
// one, so a caller that closes several must count downwards or take the front each time.
void Explainer::Close(Thread& thread, size_t index) {
  std::unique_ptr<Call> call = std::move(thread.open[index]);
  thread.open.erase(thread.open.begin() + std::ptrdiff_t(index));
  Check(*call);
  Report(*call);
}

// A problem of the log goes after the call under way (the one begun last),
// which it may belong to; without one it is reported at once.
void Explainer::OnProblem(const LogProblem& problem) {
  const Finding finding{Where(problem.file, problem.line), "log: " + problem.what};
  // Serials rise across all threads, so the highest one belongs to the call begun last.
  Call* latest = nullptr;
  for (auto& [id, thread] : threads_)
    for (auto& open : thread.open)
      if (latest == nullptr || open->serial > latest->serial) latest = open.get();
  if (latest != nullptr) latest->findings.push_back(finding);
  else Emit(finding, lastMs_);
}

// Closes every open call, at the end of the stream.
void Explainer::Finish() {
  // Has to run after the last line and before Summary, or the calls still open would be missing
  // from the counts. Each one goes through Check, which reports an exit line that was due and
  // never came.
  for (auto& [id, thread] : threads_) {
    thread.suspendedOnTrial = false;
    while (!thread.open.empty()) Close(thread, 0);
  }
}

// What each trace level leaves out, from the highest level a log shows down.
struct Hidden {
  int32_t below;  // said when the highest level shown is below this one
  const char* text;
};
// An entry applies while the highest level shown is below its first value. kTraceDebug + 1 makes
// the last two apply even to a log that shows Debug lines.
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

int Explainer::Summary() {
  static constexpr const char* kLevelNames[] = {"", "Error", "Warning", "Info", "Debug"};
  std::string levels;
  for (int32_t l : levelsSeen_) levels += std::string(levels.empty() ? "" : ", ") + kLevelNames[l];
  const auto counts = [](const std::map<std::string, size_t>& m) {
    std::string text;
    for (const auto& [name, n] : m) text += (text.empty() ? "" : ", ") + name + " " + std::to_string(n);
    return text;
  };
  const int32_t shown = maxLevelSeen_;
  std::string text = "summary:\n  trace lines of the module: " + std::to_string(moduleLines_);
  if (haveTime_)
    text += "\n  time span: " + std::to_string(firstMs_) + " .. " + std::to_string(lastMs_) + " ms (" +
            std::to_string(lastMs_ - firstMs_) + " ms)";
  text += "\n  calls: " + std::to_string(calls_) + (calls_ ? " (" + counts(byKind_) + ")" : "");
  if (calls_) text += "\n  statuses: " + counts(byStatus_);
  text += "\n  failures: " + std::to_string(failures_);
  text += "\n  binding episodes: " + std::to_string(bindings_);
  text += "\n  trace levels seen: " + (levels.empty() ? std::string("none") : levels);
  // Each change is followed by a semicolon and the last one is removed: two changes a and b give "
  // a; b;" and then " a; b". Changes past the first 20 are only counted, and that number is added
  // at the end.
  if (!levelChanges_.empty()) {
    text += "\n  trace level changes:";
    for (const std::string& c : levelChanges_) text += " " + c + ";";
    text.pop_back();
    if (moreLevelChanges_ > 0) text += "; " + std::to_string(moreLevelChanges_) + " more";
  }
  text += "\n  the lines show trace level " +
          (shown > 0 ? std::to_string(shown) + " (" + kLevelNames[shown] + ")" : std::string("none")) +
          "; what it hides:";
  json hidden = json::array();
  for (const Hidden& h : kHidden) {
    // The level alone is not enough: a log that shows Warning at most is also below Debug and
    // would get the note about Info. The notes that begin with a level's name are therefore kept
    // to that level by the tests on their text, so this text must not be reworded without them.
    if (shown >= h.below) continue;
    if (std::string_view(h.text).starts_with("at Info") && shown != qora::kTraceInfo) continue;
    if (std::string_view(h.text).starts_with("at Warning") && shown != qora::kTraceWarning) continue;
    if (std::string_view(h.text).starts_with("at Error") && shown > qora::kTraceError) continue;
    text += std::string("\n    - ") + h.text;
    hidden.push_back(h.text);
  }
  if (moduleLines_ == 0)
    text += "\n  no trace line of the module was found (at Warning level a session without failures writes none)";
  // One set of counts feeds both the summary's "ok" and "exitCode" fields and the verdict reported
  // after it, so the two agree.
  RunCounts run;
  run.explained = calls_;
  run.violations = findings_;
  run.reportOnly = reportOnly_;
  const Verdict verdict = Judge(run);
  out_->Emit(EntryKind::kSummary, text,
             {{"calls", calls_}, {"moduleLines", moduleLines_}, {"kinds", byKind_}, {"statuses", byStatus_},
              {"failures", failures_}, {"bindings", bindings_}, {"levelShown", shown}, {"hidden", hidden},
              {"violations", findings_}, {"ok", verdict.ok}, {"exitCode", verdict.exitCode}});
  return ReportVerdict(*out_, run).exitCode;
}

// Every log is opened here ('-' is standard input), in binary: the scanner
// takes CRLF itself.
std::FILE* OpenLog(const std::string& path) { return path == "-" ? stdin : std::fopen(path.c_str(), "rb"); }

}  // namespace

// Runs the whole path on text in memory and writes nothing; the result is the number of calls
// found. Summary must not be called here, as it writes through the reporter, which is null.
size_t ExplainText(std::string_view log) {
  Explainer explainer(nullptr, nullptr, {"log"}, nullptr, false);
  LogScanner scanner([&](const LogTraceLine& l) { explainer.OnLine(l); },
                     [&](const LogProblem& p) { explainer.OnProblem(p); });
  scanner.BeginFile(0);
  scanner.Feed(log);
  scanner.EndFile();
  explainer.Finish();
  return explainer.calls();
}

// Returns kExitUsage for a bad pattern, an unreadable log or a failed write, and otherwise what
// Summary gives. The logs are read in the given order as one session: Finish runs only after the
// last, so a call may begin in one file and end in the next.
int Explain(const ExplainOptions& options, Reporter& out, Timeline* timeline) {
  std::optional<std::regex> pattern;
  if (!options.threadPattern.empty()) {
    try {
      pattern.emplace(options.threadPattern, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      out.Error("qora-host: --thread: not a regular expression: " + Excerpt(options.threadPattern), kExitUsage);
      return kExitUsage;
    }
    // OnLine takes the thread id from group 1, so a pattern without a group would give no id, and
    // with several it would be unclear which one is meant.
    if (pattern->mark_count() != 1) {
      out.Error("qora-host: --thread: the pattern must have exactly one group (the thread id), it has " +
                    std::to_string(pattern->mark_count()),
                kExitUsage);
      return kExitUsage;
    }
  }
  // Every file is opened before anything is read, so that a wrong name fails at once.
  std::vector<std::FILE*> files;
  std::vector<std::string> names;
  // Standard input was not opened here, so it is left open.
  const auto closeAll = [&files] {
    for (std::FILE* f : files)
      if (f != stdin) std::fclose(f);
  };
  for (const std::string& path : options.logs) {
    std::FILE* file = OpenLog(path);
    if (file == nullptr) {
      // The reason is read first, because closing the other files may change errno.
      const std::string reason = std::strerror(errno);
      closeAll();
      out.Error("qora-host: cannot read " + path + ": " + reason, kExitUsage);
      return kExitUsage;
    }
    files.push_back(file);
    names.push_back(path == "-" ? "<stdin>" : path);
  }
  // The explainer turns a line's file number into a name through names, so names and files must
  // stay in step. It keeps only the address of pattern, which lives until this function returns.
  Explainer explainer(&out, timeline, names, pattern ? &*pattern : nullptr, options.reportOnly);
  LogScanner scanner([&](const LogTraceLine& l) { explainer.OnLine(l); },
                     [&](const LogProblem& p) { explainer.OnProblem(p); });
  std::vector<char> buffer(1 << 16);
  for (size_t i = 0; i < files.size(); ++i) {
    scanner.BeginFile(i);
    size_t got = 0;
    // The output is tested before each read, so once writing has failed the rest of a long log is
    // not read.
    while (out.writeError() == 0 && (got = std::fread(buffer.data(), 1, buffer.size(), files[i])) > 0)
      scanner.Feed({buffer.data(), got});
    // fread gives 0 at the end of the file and on an error alike; ferror tells the two apart.
    if (std::ferror(files[i]) != 0) {
      const std::string reason = std::strerror(errno);
      closeAll();
      out.Error("qora-host: cannot read " + names[i] + ": " + reason, kExitUsage);
      return kExitUsage;
    }
    scanner.EndFile();
  }
  closeAll();
  // Once writing has failed, the open calls are not closed and no summary is attempted.
  if (out.writeError() != 0) return kExitUsage;
  explainer.Finish();
  return explainer.Summary();
}

}  // namespace qorahost
