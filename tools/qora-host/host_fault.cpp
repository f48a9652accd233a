/*
 * Turns the text of a --host-fault option, NAME=ARGUMENT, into a HostFault: the kind of breach,
 * its numbers, and the piece of the report it must draw. Constant tables describe the forms, and
 * the help text and the list of forms are built from them. The parser uses the tables for the word
 * variants too, so a word added to an existing variant table shows up in all three places, while a
 * form that takes numbers has its own branch in ParseHostFault. Events that would break nothing
 * are refused. The code here describes a fault and does not carry it out.
 */
#include "host_fault.h"

#include <span>
#include <string_view>

#include "qora_vocabulary.h"
#include "script.h"
#include "sim_tables.h"

namespace qorahost {
namespace {

// Most variants leave withheld null, and TakeVariant then leaves that field of the fault as it
// was.
struct Variant {
  const char* name;
  const char* expected;
  const char* withheld = nullptr;  // HostFault::withheld
};

// The variants of the faults that take a word, with the piece of the report
// each must draw.
constexpr Variant kCalls[] = {
    {"before-create", "called before ActionCreate"},
    {"after-destroy", "called after ActionDestroy"},
    {"create-twice", "ActionCreate called again"},
    {"destroy-twice", "ActionDestroy called again"},
};
constexpr Variant kThreads[] = {
    {"during-destroy", "while ActionDestroy runs on thread"},
    {"lock-wait", "for the start-up lock while ActionCreate is inside"},
};
constexpr Variant kAutoEnums[] = {
    {"names-past", "wrote names past its data length"},
    {"needed-not-above", "not above the buffer length"},
    // Both 910s of KORAX's announcement, the first of start-up: the module
    // takes a list it cannot read as enumeration refused.
    {"second-1300", "again after the buffer grew", "KORAX"},
};

// The span refers to one of the arrays above, which live as long as the program.
struct WordFault {
  const char* name;
  std::span<const Variant> variants;
};
// The order here is the order in the help and in the list of forms. A new row also needs a branch
// in ParseHostFault, which names the variant tables directly.
constexpr WordFault kWordFaults[] = {{"call", kCalls}, {"thread", kThreads}, {"auto-enum", kAutoEnums}};

// The forms that take numbers, with instances the demo reaches (the three
// buffers an overrun may reach; a GET's answer and the list for a length).
struct NumberForm {
  // Text for the reader: the parser does not consult it, so a change to the syntax has to be made
  // in both places.
  const char* form;
  const char* note;  // for --help, or ""
  // Slots without an initializer are null, and HostFaultForms skips them.
  const char* instances[4];  // the first ones; the rest null
};
constexpr NumberForm kNumberForms[] = {
    {"overrun=PRIMITIVE:BYTES", " (1..64, checked build only)",
     {"overrun=290:8", "overrun=290:64", "overrun=139:1", "overrun=910:16"}},
    {"length=PRIMITIVE:N", "", {"length=290:12", "length=910:500"}},
    {"event=44:VALUE", "", {"event=44:7"}},
    {"event=84@PARTICIPANT", "", {"event=84@7"}},
    {"event=TYPE[:VALUE]", "", {"event=1234:0"}},
    {"short-event=34:LENGTH", "", {"short-event=34:2"}},
};

// The word must match exactly, case included. On false the fault is untouched and the caller words
// the error.
bool TakeVariant(std::span<const Variant> variants, const std::string& word, HostFault* fault) {
  for (const Variant& v : variants) {
    if (word != v.name) continue;
    fault->what = v.name;
    fault->expected = v.expected;
    if (v.withheld != nullptr) fault->withheld = v.withheld;
    return true;
  }
  return false;
}

// The separator goes before each name but the first; error messages use the comma, the help uses
// "|".
std::string VariantNames(std::span<const Variant> variants, const char* between = ", ") {
  std::string names;
  for (const Variant& v : variants) names += (names.empty() ? "" : between) + std::string(v.name);
  return names;
}

// The bounds are 64-bit so that UINT32_MAX can be one of them and the number is compared before it
// is narrowed. They must lie within 0..UINT32_MAX themselves, or the cast would change an accepted
// value.
std::optional<uint32_t> Count(std::string_view text, int64_t low, int64_t high) {
  const std::optional<int64_t> n = ParseInteger(text);
  if (!n || *n < low || *n > high) return std::nullopt;
  return uint32_t(*n);
}

// The event types the module registers; any other is unregistered.
bool Registered(uint32_t type) {
  return type == QORA_EVENT_LOG_VERBOSITY_CHANGED || type == QORA_EVENT_OS_POWER_SOURCE_CHANGED ||
         type == QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE;
}

// Takes TYPE[:VALUE][@PARTICIPANT] apart from the right: "84@7" gives participant 7 and leaves
// "84", "44:7" gives value 7 and type "44". Every false return sets *error, which the caller
// relies on; *f may be partly filled by then.
bool ParseEventFault(std::string_view arg, HostFault* f, std::string* error) {
  std::string_view rest = arg;
  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    const std::optional<int64_t> who = ParseInteger(rest.substr(at + 1));
    if (!who || *who < 0) {
      *error = "expected a participant id after '@', got '" + std::string(rest.substr(at + 1)) + "'";
      return false;
    }
    f->participant = uint64_t(*who);
    rest = rest.substr(0, at);
  }
  std::string_view type = rest;
  if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
    type = rest.substr(0, colon);
    const std::optional<int64_t> value = ParseInteger(rest.substr(colon + 1));
    // Accepts the signed and the unsigned spelling of a 32-bit value: -1 and 4294967295 are both
    // stored as -1.
    if (!value || *value < INT32_MIN || *value > UINT32_MAX) {
      *error = "expected a 32-bit value after ':', got '" + std::string(rest.substr(colon + 1)) + "'";
      return false;
    }
    f->value = int32_t(uint32_t(*value));
  }
  const std::optional<uint32_t> event = ParseEvent(type);
  if (!event) {
    *error = "'" + std::string(type) + "' names no event";
    return false;
  }
  f->eventType = *event;
  // An unregistered type is a breach whatever comes with it, so it is tested first. A registered
  // one needs more: 44:7 passes, while 44:1 is refused because 1 is a proper power source. For 84
  // a participant must be given, but whether it is registered is not checked here.
  if (!Registered(*event)) {
    f->expected = "a type the module never registered";
  } else if (*event == QORA_EVENT_OS_POWER_SOURCE_CHANGED && f->value && *f->value != 0 && *f->value != 1) {
    f->expected = "value " + std::to_string(*f->value) + " is neither";
  } else if (*event == QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE && f->participant) {
    f->expected = "for participant";
  } else {
    *error = "event " + EventText(*event) +
             " breaks nothing so: give 44 a value other than 0 or 1, 84 an unregistered participant (@ID), "
             "or name a type the module does not register (short-event=34:LENGTH for data of the wrong size)";
    return false;
  }
  return true;
}

}  // namespace

// Forms with numbers come first, each with its sample instances; a word variant such as
// "call=before-create" is both the form and its one instance. The list is built once, so the
// reference stays valid.
const std::vector<HostFaultForm>& HostFaultForms() {
  static const std::vector<HostFaultForm> forms = [] {
    std::vector<HostFaultForm> all;
    for (const NumberForm& f : kNumberForms) {
      all.push_back({f.form, {}});
      for (const char* instance : f.instances)
        if (instance != nullptr) all.back().instances.push_back(instance);
    }
    for (const WordFault& w : kWordFaults) {
      for (const Variant& v : w.variants) {
        const std::string form = std::string(w.name) + "=" + v.name;
        all.push_back({form, {form}});
      }
    }
    return all;
  }();
  return forms;
}

const std::string& HostFaultHelp() {
  static const std::string help = [] {
    std::string forms;
    std::string withheld;
    for (const NumberForm& f : kNumberForms) forms += (forms.empty() ? "" : ", ") + std::string(f.form) + f.note;
    // The comma needs no test for an empty string, because the number forms have already been
    // added.
    for (const WordFault& w : kWordFaults) {
      forms += ", " + std::string(w.name) + "=" + VariantNames(w.variants, "|");
      for (const Variant& v : w.variants) {
        if (v.withheld == nullptr) continue;
        withheld += std::string("; ") + w.name + "=" + v.name + " keeps the module from announcing " + v.withheld +
                    ", which expect announced then allows";
      }
    }
    return "make the simulated host break the contract once (repeatable): " + forms + withheld;
  }();
  return help;
}

// Each branch reports a refusal by filling why, and an empty why at the end means success. The
// text is split at the first '=', so a later one stays in the argument.
std::optional<HostFault> ParseHostFault(const std::string& text, std::string* error) {
  const size_t eq = text.find('=');
  const std::string name = text.substr(0, eq);
  // Without '=' the position is npos, and npos + 1 wraps to 0, which would pass the whole text on
  // as the argument; hence the test.
  const std::string arg = eq == std::string::npos ? "" : text.substr(eq + 1);
  HostFault f;
  f.given = text;
  std::string why;
  // Parses "290:8" into primitive 290 and count 8. An unknown primitive is reported before a bad
  // number, and a missing colon counts as a bad number. The fault is filled in once both parts
  // hold.
  const auto primitiveAnd = [&](int64_t low, int64_t high) {
    const size_t colon = arg.find(':');
    const std::optional<uint16_t> p = ParseKnownPrimitive(arg.substr(0, colon));
    const std::optional<uint32_t> n =
        colon == std::string::npos ? std::nullopt : Count(std::string_view(arg).substr(colon + 1), low, high);
    if (!p) why = "'" + arg.substr(0, colon) + "' names no primitive (one of " + KnownPrimitives() + ")";
    else if (!n) why = "expected PRIMITIVE:N with N in " + std::to_string(low) + ".." + std::to_string(high);
    if (!why.empty()) return false;
    f.primitive = *p;
    f.count = *n;
    return true;
  };
  if (name == "overrun") {
    f.kind = FaultKind::kOverrun;
    // The wording follows the count: 1 gives "wrote 1 byte past", 8 gives "wrote 8 bytes past",
    // and a count at kMaxOverrun gives "at least".
    if (primitiveAnd(1, kMaxOverrun)) {
      f.expected = PrimitiveText(f.primitive) + " wrote " +
                   (f.count >= kMaxOverrun ? "at least " + std::to_string(kMaxOverrun)
                                           : std::to_string(f.count)) +
                   (f.count == 1 ? " byte past" : " bytes past");
    }
  } else if (name == "length") {
    f.kind = FaultKind::kDataLength;
    if (primitiveAnd(1, UINT32_MAX)) f.expected = PrimitiveText(f.primitive) + " set data length " + std::to_string(f.count);
  } else if (name == "event") {
    f.kind = FaultKind::kEvent;
    // The result can be ignored, since a refusal leaves its reason in why and the check at the end
    // sees it.
    ParseEventFault(arg, &f, &why);
  } else if (name == "short-event") {
    f.kind = FaultKind::kShortEvent;
    const size_t colon = arg.find(':');
    const std::optional<uint32_t> event = ParseEvent(arg.substr(0, colon));
    // 0 to 3 are the lengths too short for a 32-bit value; with 4 the event would be well formed.
    const std::optional<uint32_t> n =
        colon == std::string::npos ? std::nullopt : Count(std::string_view(arg).substr(colon + 1), 0, 3);
    if (!event || *event != QORA_EVENT_LOG_VERBOSITY_CHANGED)
      why = "expected the event whose data the module reads as a 32-bit value (34), got '" + arg.substr(0, colon) + "'";
    else if (!n) why = "expected TYPE:LENGTH with LENGTH in 0..3";
    else {
      f.eventType = *event;
      f.count = *n;
      f.expected = "data is not a 32-bit value";
    }
  } else if (name == "call") {
    f.kind = FaultKind::kCall;
    if (!TakeVariant(kCalls, arg, &f)) why = "expected one of " + VariantNames(kCalls) + ", got '" + arg + "'";
  } else if (name == "thread") {
    f.kind = FaultKind::kThread;
    if (!TakeVariant(kThreads, arg, &f)) why = "expected one of " + VariantNames(kThreads) + ", got '" + arg + "'";
  } else if (name == "auto-enum") {
    f.kind = FaultKind::kAutoEnum;
    if (!TakeVariant(kAutoEnums, arg, &f)) why = "expected one of " + VariantNames(kAutoEnums) + ", got '" + arg + "'";
  } else {
    why = "unknown fault '" + name + "' (one of overrun, length, event, short-event, call, thread, auto-enum)";
  }
  // The fault may be half filled at this point, so it is dropped and only the message goes out. On
  // success *error is not touched.
  if (!why.empty()) {
    *error = "--host-fault " + text + ": " + why;
    return std::nullopt;
  }
  return f;
}

}  // namespace qorahost
