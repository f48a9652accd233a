#include "explain_sites.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace qorahost::explain {
namespace {

using namespace stage;

constexpr Stages OnlyIn(Op op, int8_t at) {
  Stages s{kNone, kNone, kNone, kNone, kNone};
  s[op] = at;
  return s;
}
constexpr Stages InRequests(int8_t at) { return {kNone, kNone, at, at, kNone}; }
constexpr Stages kWrapper{kByContext, kByContext, kByContext, kByContext, kByContext};
constexpr uint8_t kFirst = kBegins | kOnce;
constexpr uint8_t kLast = kEnds | kOnce;

std::string WithoutNewline(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

SiteTable::SiteTable() {
  using namespace qora;
  // ActionCreate: Entry .. Exit, start-up between.
  Add(qora::kCreateEntry, Role::kCreateEntry, OnlyIn(kCreate, kEntry), kFirst);
  Add(qora::kCreateNotSupported, Role::kNotSupported, OnlyIn(kCreate, stage::kCreateNotSupported), kOnce);
  Add(qora::kCreateChangingLevel, Role::kChanging, OnlyIn(kCreate, stage::kCreateChangingLevel), kOnce);
  Add(qora::kCreateChangedLevel, Role::kChanged, OnlyIn(kCreate, stage::kCreateChangedLevel), kOnce);
  Add(qora::kCreateServiceNull, Role::kServiceNull, OnlyIn(kCreate, stage::kCreateServiceNull), kOnce);
  Add(qora::kCreateSelfExists, Role::kSelfExists, OnlyIn(kCreate, stage::kCreateSelfExists), kOnce);
  Add(kNvapiOffFailed, Role::kNvapiOffFailed,
      {stage::kCreateNvapiOffFailed, stage::kDestroyNvapiOffFailed, kNone, kNone, stage::kEventNvapiOffFailed});
  const Stages nvapiOnResult{stage::kCreateNvapiOnResult, kNone, kBindNvapiOnResult, kBindNvapiOnResult, kNone};
  Add(kNvapiOn, Role::kNvapiOn, nvapiOnResult);
  Add(kNvapiOnFailed, Role::kNvapiOnFailed, nvapiOnResult);
  Add(kAutoEnumLarger, Role::kAutoEnum, OnlyIn(kCreate, kCreateAnnounce));
  Add(kAutoEnumFailed, Role::kAutoEnum, OnlyIn(kCreate, kCreateAnnounce));
  Add(kAutoEnumEmpty, Role::kAutoEnum, OnlyIn(kCreate, kCreateAnnounce));
  for (const ParticipantFacts& p : Participants())
    Add({kTraceDebug, p.function, kNotAnnouncedFormat}, Role::kNotAnnounced, OnlyIn(kCreate, kCreateAnnounce));
  Add(kCreateFailed, Role::kInitFailed, OnlyIn(kCreate, kCreateInitFailed), kOnce);
  Add(qora::kCreateCreated, Role::kCreated, OnlyIn(kCreate, stage::kCreateCreated), kOnce);
  Add(qora::kCreateExit, Role::kCreateExit, OnlyIn(kCreate, kExit), kLast);
  // ActionDestroy.
  Add(qora::kDestroyEntry, Role::kDestroyEntry, OnlyIn(kDestroy, kEntry), kFirst);
  Add(qora::kDestroyExit, Role::kDestroyExit, OnlyIn(kDestroy, kExit), kLast);
  // ActionGet and ActionSet, binding and the rows.
  for (const auto& [sites, op] : {std::pair{kGetSites, kGet}, std::pair{kSetSites, kSet}}) {
    Add(sites.executing, Role::kRequestBegin, OnlyIn(op, kEntry), kFirst);
    Add(sites.missing, Role::kRequestNull, OnlyIn(op, kEntry), kFirst);
    Add(sites.sizeMismatch, Role::kRequestSize, OnlyIn(op, kEntry), kFirst);
    Add(sites.p1TooSmall, Role::kRequestP1, OnlyIn(op, kEntry), kFirst);
    Add(sites.bindFailed, Role::kBindFailedRequest, OnlyIn(op, kBindFailedRequest), kOnce);
    Add(sites.exit, Role::kRequestExit, OnlyIn(op, kExit), kLast);
  }
  Add(kGetResponseLength, Role::kResponseLength, OnlyIn(kGet, stage::kResponseLength), kOnce);
  Add(kBindNoSelf, Role::kBindNoSelf, InRequests(kBindState), kOnce);
  Add(kBindAlready, Role::kBindAlready, InRequests(kBindState), kOnce);
  Add(qora::kBindNotKorax, Role::kBindNotKorax, InRequests(stage::kBindNotKorax), kOnce);
  Add(qora::kBindLoaded, Role::kBindLoaded, InRequests(stage::kBindLoaded), kOnce);
  Add(qora::kBindFailed, Role::kBindFailed, InRequests(stage::kBindFailed), kOnce);
  Add(qora::kNotReady, Role::kNotReady, InRequests(stage::kNotReady), kOnce);
  for (const GetCodeRow& row : GetCodes()) {
    if (row.failureWarning != nullptr)
      Add({kTraceWarning, row.function, row.failureWarning}, Role::kRowFailure, OnlyIn(kGet, kRowResult), kAnywhere,
          &row);
    if (row.powerSourceWarning != nullptr)
      Add({kTraceWarning, row.function, row.powerSourceWarning}, Role::kRowPowerSource,
          OnlyIn(kGet, stage::kRowPowerSource), kAnywhere, &row);
    if (row.pick == PrimitivePick::kAnswersItself)
      Add({kTraceWarning, row.function, kUnitNotReadyFormat}, Role::kUnitNotReady, OnlyIn(kGet, stage::kNotReady),
          kAnywhere, &row);
  }
  for (const SetCodeRow& row : SetCodes()) {
    if (row.failureWarning != nullptr)
      Add({kTraceWarning, row.function, row.failureWarning}, Role::kRowFailure, OnlyIn(kSet, kRowResult), kAnywhere,
          nullptr, &row);
    if (row.powerSourceWarning != nullptr)
      Add({kTraceWarning, row.function, row.powerSourceWarning}, Role::kRowPowerSource,
          OnlyIn(kSet, stage::kRowPowerSource), kAnywhere, nullptr, &row);
    if (row.successInfo != nullptr)
      Add({kTraceInfo, row.function, row.successInfo}, Role::kRowSuccess, OnlyIn(kSet, kRowResult), kAnywhere,
          nullptr, &row);
  }
  // ActionReceiveEvent.
  Add(kEventReceived, Role::kEventBegin, OnlyIn(kEvent, kEntry), kFirst);
  Add(kEventSizeMismatch, Role::kEventSize, OnlyIn(kEvent, kEntry), kFirst);
  Add(kEventMissing, Role::kEventNull, OnlyIn(kEvent, kEventHandled), kOnce);
  Add(kEventTooSmall, Role::kEventTooSmall, OnlyIn(kEvent, kEventHandled), kOnce);
  Add(kEventLevelChanged, Role::kLevelChanged, OnlyIn(kEvent, kEventHandled), kOnce);
  Add(kPowerSourceNoSelf, Role::kPowerSourceNoSelf, OnlyIn(kEvent, kEventHandled), kOnce);
  Add(kPowerSourceCached, Role::kPowerSourceCached, OnlyIn(kEvent, kEventHandled), kOnce);
  Add(kUnbindRemoved, Role::kUnbindRemoved, OnlyIn(kEvent, kEventHandled), kOnce);
  Add(kUnbindNotBound, Role::kUnbindNotBound, OnlyIn(kEvent, kEventUnbindRefused), kOnce);
  Add(kUnbindOther, Role::kUnbindOther, OnlyIn(kEvent, kEventUnbindRefused), kOnce);
  Add(kUnbindUnregisterFailed, Role::kUnbindUnregisterFailed, OnlyIn(kEvent, kEventUnregisterFailed), kOnce);
  Add(kEventExit, Role::kEventExit, OnlyIn(kEvent, kExit), kLast);
  // The service wrappers, in whatever call uses them.
  Add(kExecuting, Role::kExecuting, kWrapper);
  Add(kExecuteExit, Role::kExecuteExit, kWrapper);
  Add(kSending, Role::kSending, kWrapper);
  Add(kSendExit, Role::kSendExit, kWrapper);
  Add(kRegistering, Role::kRegistering, kWrapper);
  Add(kUnregistering, Role::kUnregistering, kWrapper);
  Add(kSendMissing, Role::kServiceMissing, kWrapper);
  Add(kRegisterMissing, Role::kServiceMissing, kWrapper);
  Add(kUnregisterMissing, Role::kServiceMissing, kWrapper);
  Add(kExecuteMissing, Role::kServiceMissing, kWrapper);
  for (size_t i = 0; i < sites_.size(); ++i) byFunction_[sites_[i].function].push_back(i);
}

void SiteTable::Add(const qora::TraceSite& s, Role role, Stages stages, uint8_t placement,
                    const qora::GetCodeRow* get, const qora::SetCodeRow* set) {
  sites_.push_back({s.function, WithoutNewline(s.format), s.level, role, stages, placement, get, set});
}

const Site* SiteTable::Find(const std::string& function, std::string_view message,
                            std::vector<std::string>* args) const {
  const auto it = byFunction_.find(function);
  if (it == byFunction_.end()) return nullptr;
  while (!message.empty() && message.back() == ' ') message.remove_suffix(1);
  for (size_t i : it->second) {
    args->clear();
    if (Match(sites_[i].format, message, args)) return &sites_[i];
  }
  return nullptr;
}

int8_t StageIn(const Site& site, Op op, const std::vector<std::string>& args, int8_t reached) {
  const int8_t fixed = site.stages[op];
  if (fixed != kByContext) return fixed;
  const auto primitive = [&args] { return args.size() > 1 ? Number(args[1]).value_or(-1) : -1; };
  switch (site.role) {
    case Role::kExecuting: {
      const int64_t p = primitive();
      const bool nvapiOff = p == qora::kNvapiOffPrimitive.id;
      const bool nvapiOn = p == qora::kNvapiOnPrimitive.id;
      switch (op) {
        case kCreate:
          return nvapiOff ? kCreateNvapiOff : nvapiOn ? kCreateNvapiOn
                                          : p == qora::kAutoEnumPrimitive.id ? kCreateAnnounce
                                                                            : kNone;
        case kDestroy: return nvapiOff ? kDestroyNvapiOff : kNone;
        case kGet:
        case kSet:
          return p == qora::kParticipantTypePrimitive.id ? kBindTypeQuery
                 : nvapiOn                                ? kBindNvapiOn
                 : nvapiOff || p == qora::kAutoEnumPrimitive.id ? kNone
                                                                : kRowPrimitive;
        case kEvent: return nvapiOff ? kEventNvapiOff : kNone;
        default: return reached;
      }
    }
    case Role::kSending:
    case Role::kSendExit: return op == kCreate ? kCreateAnnounce : kNone;
    case Role::kRegistering: return op == kCreate ? kCreateRegister : op == kGet || op == kSet ? kBindRegister : kNone;
    case Role::kUnregistering: return op == kDestroy ? kDestroyUnregister : op == kEvent ? kEventUnregister : kNone;
    default: return reached;
  }
}

const SiteTable& Sites() {
  static const SiteTable table;
  return table;
}

bool Match(std::string_view format, std::string_view text, std::vector<std::string>* args) {
  while (!format.empty()) {
    if (format.front() != '%') {
      if (text.empty() || text.front() != format.front()) return false;
      format.remove_prefix(1);
      text.remove_prefix(1);
      continue;
    }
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
      for (size_t n = 0; n <= text.size(); ++n) {
        const size_t mark = args->size();
        args->emplace_back(text.substr(0, n));
        if (Match(format, text.substr(n), args)) return true;
        args->resize(mark);
      }
      return false;
    }
    size_t n = 0;
    if (conversion == 'd' && !text.empty() && text.front() == '-') n = 1;
    const auto digit = [conversion](char c) {
      return conversion == 'X' ? std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c)
                               : std::isdigit(static_cast<unsigned char>(c)) != 0;
    };
    const size_t first = n;
    while (n < text.size() && digit(text[n])) ++n;
    if (n == first || n - first > 20) return false;
    args->emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return text.empty();
}

std::optional<int64_t> Number(const std::string& text, int base) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

}  // namespace qorahost::explain
