// explain's knowledge of the module's trace lines: every line the module
// writes (qora/contract.h's trace sites), what it tells about its call, and
// where it stands among the lines of each kind of call.
//
// Constant data built once and pure functions, safe from any thread after
// the first call of Sites().
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qora/contract.h"

namespace qorahost::explain {

// The calls into the module that write trace lines.
enum Op : uint8_t { kCreate, kDestroy, kGet, kSet, kEvent, kOpCount };
constexpr uint8_t Bit(Op op) { return uint8_t(1u << op); }
constexpr uint8_t kRequestOps = Bit(kGet) | Bit(kSet);
inline constexpr std::array<const char*, kOpCount> kOpNames{"create", "destroy", "get", "set", "event"};

// What a line tells about its call.
enum class Role : uint8_t {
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

// Where a line stands in each kind of call: the lines of a call come in
// rising stages, its entry first and its exit last.
namespace stage {
constexpr int8_t kNone = -1;       // the line does not belong to that kind of call
constexpr int8_t kByContext = -2;  // a service wrapper's line, placed by what it calls
constexpr int8_t kEntry = 0;
constexpr int8_t kExit = 60;
// ActionCreate.
constexpr int8_t kCreateNotSupported = 1, kCreateChangingLevel = 2, kCreateChangedLevel = 3,
                 kCreateServiceNull = 4, kCreateSelfExists = 5, kCreateNvapiOff = 6, kCreateNvapiOffFailed = 7,
                 kCreateNvapiOn = 8, kCreateNvapiOnResult = 9, kCreateAnnounce = 10, kCreateInitFailed = 11,
                 kCreateRegister = 12, kCreateCreated = 13;
// ActionDestroy.
constexpr int8_t kDestroyNvapiOff = 10, kDestroyNvapiOffFailed = 11, kDestroyUnregister = 20;
// ActionGet and ActionSet: binding, readiness, the row, the answer.
constexpr int8_t kBindState = 10, kBindTypeQuery = 11, kBindNotKorax = 12, kBindNvapiOn = 13,
                 kBindNvapiOnResult = 14, kBindLoaded = 15, kBindRegister = 16, kBindFailed = 17,
                 kBindFailedRequest = 20, kNotReady = 30, kRowPowerSource = 31, kRowPrimitive = 32,
                 kRowResult = 33, kResponseLength = 40;
// ActionReceiveEvent.
constexpr int8_t kEventHandled = 10, kEventUnbindRefused = 11, kEventUnregister = 12,
                 kEventUnregisterFailed = 13, kEventNvapiOff = 14, kEventNvapiOffFailed = 15;
}  // namespace stage

using Stages = std::array<int8_t, kOpCount>;

// How a line delimits its call.
enum Placement : uint8_t {
  kAnywhere = 0,
  kBegins = 1,  // the first line of its call
  kEnds = 2,    // the last line of its call
  kOnce = 4,    // at most once a call
};

struct Site {
  std::string function;
  std::string format;  // as the module formats it, without a final newline
  int32_t level = 0;
  Role role = Role::kOther;
  Stages stages{};
  uint8_t placement = kAnywhere;
  const qora::GetCodeRow* getRow = nullptr;
  const qora::SetCodeRow* setRow = nullptr;

  bool begins() const { return (placement & kBegins) != 0; }
  bool ends() const { return (placement & kEnds) != 0; }
  bool once() const { return (placement & kOnce) != 0; }
};

class SiteTable {
 public:
  SiteTable();
  bool KnowsFunction(const std::string& function) const { return byFunction_.count(function) != 0; }
  // The site whose format the message has, with its conversions' texts.
  const Site* Find(const std::string& function, std::string_view message, std::vector<std::string>* args) const;

 private:
  void Add(const qora::TraceSite& s, Role role, Stages stages, uint8_t placement = kAnywhere,
           const qora::GetCodeRow* get = nullptr, const qora::SetCodeRow* set = nullptr);

  std::vector<Site> sites_;
  std::unordered_map<std::string, std::vector<size_t>> byFunction_;
};

const SiteTable& Sites();

// The stage of the line in a call of that kind that has reached `reached`
// (a wrapper's line goes where the call stands, or where what it calls puts it).
int8_t StageIn(const Site& site, Op op, const std::vector<std::string>& args, int8_t reached);

// Matches a message against a format of the module's formatter, collecting
// what each conversion stands for. %s matches as little as lets the rest
// match; %p ends the text.
bool Match(std::string_view format, std::string_view text, std::vector<std::string>* args);

// A whole number in the text, or nothing.
std::optional<int64_t> Number(const std::string& text, int base = 10);

}  // namespace qorahost::explain
