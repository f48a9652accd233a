#include "script.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "gpu_model.h"
#include "line_reader.h"
#include "kor_iface_cpp.h"
#include "qora_vocabulary.h"
#include "sim_tables.h"

namespace qorahost {
namespace {

// quoted keeps a text in quotes apart from a bare word: ParseLine takes no quoted command word and
// Integer no quoted number, so "5" with its quotes is not the number 5.
struct Token {
  std::string text;
  bool quoted = false;
};

// Splits a line into words and quoted texts; stops at '#' outside quotes.
bool Tokenize(std::string_view line, std::vector<Token>* tokens, std::string* error) {
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '#') break;
    Token token;
    if (c == '"') {
      token.quoted = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) {
          token.text += line[i++];
          continue;
        }
        token.text += d;
      }
      if (!closed) {
        *error = "unterminated text: a '\"' is missing";
        return false;
      }
    } else {
      // A quote inside a bare word is an ordinary character: ab"c d" gives the two words ab"c and
      // d".
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) && line[i] != '#')
        token.text += line[i++];
    }
    // An empty pair of quotes still yields a token, with empty text.
    tokens->push_back(std::move(token));
  }
  return true;
}

// Reads the words of one command; each reader names what it expected when
// the next word does not fit.
class Cursor {
 public:
  // `start` is the first word after the command. Tokens and error string are held by reference and
  // pointer, so both must outlive the cursor.
  Cursor(const std::vector<Token>& tokens, size_t start, std::string* error)
      : tokens_(tokens), pos_(start), error_(error) {}

  bool AtEnd() const { return pos_ >= tokens_.size(); }
  // Needs !AtEnd(); there is no bounds check.
  const Token& Peek() const { return tokens_[pos_]; }

  // `choices`, when given, lists what would have fitted.
  bool Fail(const std::string& expected, const std::string& choices = "") {
    *error_ = "expected " + expected + " after '" + Excerpt(Prefix()) + "'";
    if (!AtEnd()) *error_ += ", got '" + Excerpt(Peek().text) + "'";
    if (!choices.empty()) *error_ += " (one of " + choices + ")";
    return false;
  }

  // Like the other readers, this returns true and steps past the word, or sets the error through
  // Fail and leaves pos_ where it was, which lets the parsers chain readers with &&. A quoted
  // word, a word that is no integer and one outside min..max (both ends allowed) all give the same
  // message.
  bool Integer(int64_t* value, const char* what = "a number", int64_t min = INT64_MIN,
               int64_t max = INT64_MAX) {
    if (AtEnd()) return Fail(what);
    const std::optional<int64_t> v = Peek().quoted ? std::nullopt : ParseInteger(Peek().text);
    if (!v || *v < min || *v > max) return Fail(what);
    *value = *v;
    ++pos_;
    return true;
  }

  bool Code(uint32_t* code) {
    if (AtEnd()) return Fail("a four-character action code");
    const std::optional<uint32_t> c = ParseActionCode(Peek().text);
    if (!c) return Fail("a four-character action code");
    *code = *c;
    ++pos_;
    return true;
  }

  // `known`: only a status the vocabulary names (by name or number).
  bool Status(std::optional<int32_t>* status, bool known = false) {
    const char* what = known ? "a status the vocabulary names (a name or its number)" : "a status name or number";
    if (AtEnd()) return Fail(what);
    const std::optional<int32_t> s = ParseStatus(Peek().text);
    // "NA" is taken as the name of a number the vocabulary does not know. The string_view makes
    // this a comparison of text, not of pointers.
    if (!s || (known && std::string_view(StatusName(*s)) == "NA")) return Fail(what);
    *status = s;
    ++pos_;
    return true;
  }

  bool Primitive(uint16_t* primitive, const char* what = "a primitive name or number") {
    // At the end of the line p stays empty, so a missing word and an unknown one share the error,
    // which lists the known primitives.
    const std::optional<uint16_t> p = AtEnd() ? std::nullopt : ParseKnownPrimitive(Peek().text);
    if (!p) return Fail(what, KnownPrimitives());
    *primitive = *p;
    ++pos_;
    return true;
  }

  // A name of the simulated GPU's values: any, or only those `gpu` sets.
  bool GpuName(std::string* name, bool settable) {
    const char* what = settable ? "a GPU setting" : "a GPU value name";
    const std::span<const std::string_view> names = KoraxGpu::FieldNames(settable);
    // Names must match in exact case here, unlike the words OneOf compares.
    if (AtEnd() || std::find(names.begin(), names.end(), Peek().text) == names.end()) {
      std::string choices;
      for (const std::string_view n : names) choices += (choices.empty() ? "" : ", ") + std::string(n);
      return Fail(what, choices);
    }
    *name = Peek().text;
    ++pos_;
    return true;
  }

  // A bare word is taken too, in spite of the default wording of `what`; some parsers use this to
  // step over a word they have already peeked at.
  bool Text(std::string* text, const char* what = "a text in double quotes") {
    if (AtEnd()) return Fail(what);
    *text = Peek().text;
    ++pos_;
    return true;
  }

  // A word out of a fixed set; returns its index.
  bool OneOf(std::initializer_list<const char*> words, size_t* index, const std::string& what) {
    if (!AtEnd()) {
      size_t i = 0;
      for (const char* w : words) {
        // The typed word is lowered but the list is not, so callers must give the list in lower
        // case.
        if (Lower(Peek().text) == w) {
          *index = i;
          ++pos_;
          return true;
        }
        ++i;
      }
    }
    return Fail(what);
  }

  // gpu, korax, mcp, host or a number.
  bool Participant(std::optional<uint64_t>* participant) {
    static constexpr struct {
      const char* name;
      uint64_t id;
    } kNames[] = {{"gpu", kGpuParticipant}, {"korax", kGpuParticipant}, {"mcp", kMcpParticipant},
                  {"host", kQoraHostParticipant}};
    if (!AtEnd()) {
      const std::string word = Lower(Peek().text);
      for (const auto& n : kNames) {
        if (word == n.name) {
          *participant = n.id;
          ++pos_;
          return true;
        }
      }
      if (const std::optional<int64_t> v = ParseInteger(word)) {
        *participant = uint64_t(*v);
        ++pos_;
        return true;
      }
    }
    return Fail("a participant (gpu, mcp, host or a number)");
  }

  // A missing word succeeds and leaves *participant as it was; a word that is no participant is
  // still an error and is not passed over.
  bool OptionalParticipant(std::optional<uint64_t>* participant) {
    return AtEnd() || Participant(participant);
  }

  bool End() {
    if (AtEnd()) return true;
    *error_ = "unexpected '" + Excerpt(Peek().text) + "' after '" + Excerpt(Prefix()) + "'";
    return false;
  }

  static std::string Lower(std::string text) {
    // std::tolower takes the value of an unsigned char or EOF, so a char that is negative, as a
    // UTF-8 byte may be, must be converted first.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

 private:
  std::string Prefix() const {
    std::string prefix;
    // Joins the words already read with single blanks and without their quotes, so the result can
    // differ from the line as typed.
    for (size_t i = 0; i < pos_ && i < tokens_.size(); ++i) {
      if (i) prefix += ' ';
      prefix += tokens_[i].text;
    }
    return prefix;
  }

  const std::vector<Token>& tokens_;
  size_t pos_;
  std::string* error_;
};

using ParseFn = bool (*)(Cursor& in, Command& cmd);

// The host's request and event records carry UINT32 values.
constexpr const char* kUint32What = "a UINT32 value (0..4294967295)";

bool ParseNothing(Cursor& in, Command&) { return in.End(); }

bool ParseGet(Cursor& in, Command& cmd) {
  return in.Code(&cmd.code) && in.OptionalParticipant(&cmd.participant) && in.End();
}

bool ParseSet(Cursor& in, Command& cmd) {
  return in.Code(&cmd.code) && in.Integer(&cmd.value, kUint32What, 0, UINT32_MAX) &&
         in.OptionalParticipant(&cmd.participant) && in.End();
}

bool ParsePowerSource(Cursor& in, Command& cmd) {
  const char* what = "'ac', 'dc' or a number";
  if (in.AtEnd()) return in.Fail(what);
  const std::string word = Cursor::Lower(in.Peek().text);
  if (word == "ac" || word == "dc") {
    cmd.value = word == "dc" ? 1 : 0;
    size_t ignored;
    // The value is set already; this call just steps over the word and cannot fail, because the
    // word is one of the two.
    in.OneOf({"ac", "dc"}, &ignored, what);
  } else if (!in.Integer(&cmd.value, what, INT32_MIN, INT32_MAX)) {
    return false;
  }
  return in.OptionalParticipant(&cmd.participant) && in.End();
}

bool ParseVerbosity(Cursor& in, Command& cmd) {
  // Shared by 'event verbosity' and 'trace-level'; the range check lets all 32-bit integers pass,
  // negative ones included.
  return in.Integer(&cmd.value, kTraceLevelWhat, INT32_MIN, INT32_MAX) && in.End();
}

bool ParseUnregister(Cursor& in, Command& cmd) { return in.OptionalParticipant(&cmd.participant) && in.End(); }

bool ParseRawEvent(Cursor& in, Command& cmd) {
  if (in.AtEnd()) return in.Fail("an event name or number");
  const std::optional<uint32_t> event = ParseEvent(in.Peek().text);
  if (!event) return in.Fail("an event name or number");
  cmd.eventType = *event;
  std::string ignored;
  in.Text(&ignored);
  if (!in.AtEnd()) {
    // A participant can only follow a value: in 'event raw 84 gpu' the word gpu is read as the
    // value and refused.
    if (!in.Integer(&cmd.value, kUint32What, 0, UINT32_MAX)) return false;
    // Tells an event with the value 0 from one without a value.
    cmd.hasValue = true;
  }
  return in.OptionalParticipant(&cmd.participant) && in.End();
}

bool ParseLoad(Cursor& in, Command& cmd) {
  return in.Integer(&cmd.value, "a workload in % (0..100)", 0, 100) && in.End();
}

bool ParseWait(Cursor& in, Command& cmd) {
  static const std::string what = "a time in ms (0.." + std::to_string(kMaxAdvanceMs) + ")";
  return in.Integer(&cmd.value, what.c_str(), 0, int64_t(kMaxAdvanceMs)) && in.End();
}

bool ParseFail(Cursor& in, Command& cmd) {
  if (!in.Primitive(&cmd.primitive)) return false;
  if (!in.AtEnd() && Cursor::Lower(in.Peek().text) == "off") {
    std::string ignored;
    in.Text(&ignored);
    // An empty status is how 'off' is passed on in the command.
    cmd.status.reset();
    return in.End();
  }
  if (!in.Status(&cmd.status)) return false;
  return in.End();
}

bool ParseTextArg(Cursor& in, Command& cmd) { return in.Text(&cmd.text) && in.End(); }

bool ParseGpu(Cursor& in, Command& cmd) {
  if (!in.GpuName(&cmd.text, true)) return false;
  // GpuName has accepted cmd.text as settable, and the dereference relies on SettableMax having a
  // value for each such name.
  const std::string what = "a value of " + cmd.text + " (0.." + std::to_string(*KoraxGpu::SettableMax(cmd.text)) + ")";
  return in.Integer(&cmd.value, what.c_str(), 0, *KoraxGpu::SettableMax(cmd.text)) && in.End();
}

bool ParseShow(Cursor& in, Command& cmd) {
  size_t index = 0;
  // OneOf returns a position, so this list and the one in the call must keep the same order.
  static constexpr const char* kTopics[] = {"gpu", "participants", "state", "summary"};
  if (!in.OneOf({"gpu", "participants", "state", "summary"}, &index,
                "'gpu', 'participants', 'state' or 'summary'"))
    return false;
  cmd.text = kTopics[index];
  return in.End();
}

bool ParseExpectStatus(Cursor& in, Command& cmd) { return in.Status(&cmd.status, true) && in.End(); }
// The range spans the signed and the unsigned reading of 32 bits, so both -1 and 4294967295 are
// accepted.
bool ParseExpectValue(Cursor& in, Command& cmd) {
  return in.Integer(&cmd.value, "a 32-bit value", INT32_MIN, UINT32_MAX) && in.End();
}
bool ParseExpectCount(Cursor& in, Command& cmd) {
  return in.Integer(&cmd.value, "a count (0 or more)", 0) && in.End();
}

bool ParseExpectPrimitive(Cursor& in, Command& cmd) {
  if (!in.AtEnd() && Cursor::Lower(in.Peek().text) == "none") {
    std::string ignored;
    in.Text(&ignored);
    cmd.primitive = 0;
    return in.End();
  }
  return in.Primitive(&cmd.primitive, "a primitive name or number, or 'none'") && in.End();
}

bool ParseExpectGpu(Cursor& in, Command& cmd) {
  return in.GpuName(&cmd.text, false) && in.Integer(&cmd.value) && in.End();
}

bool ParseExpectBound(Cursor& in, Command& cmd) {
  if (!in.AtEnd() && Cursor::Lower(in.Peek().text) == "none") {
    std::string ignored;
    in.Text(&ignored);
    cmd.participant.reset();
    return in.End();
  }
  return in.Participant(&cmd.participant) && in.End();
}

bool ParseExpectNvapi(Cursor& in, Command& cmd) {
  size_t index = 0;
  if (!in.OneOf({"off", "on"}, &index, "'on' or 'off'")) return false;
  // The list puts off first so that the index is the value: off gives 0, on gives 1.
  cmd.value = int64_t(index);
  return in.End();
}

bool ParseExpectAnnounced(Cursor& in, Command& cmd) {
  if (in.AtEnd()) return in.Fail("participant names (KORAX, MCP) or 'none'");
  // At least one word is needed. Names are kept in the order given, repeats included, and in upper
  // case whatever the script wrote; 'none' alone leaves the list empty.
  while (!in.AtEnd()) {
    size_t index = 0;
    if (!in.OneOf({"korax", "mcp", "none"}, &index, "'KORAX', 'MCP' or 'none'")) return false;
    if (index == 2) return in.End();
    cmd.names.push_back(index == 0 ? "KORAX" : "MCP");
  }
  return true;
}

struct CommandRow {
  const char* word;
  const char* sub;  // second word, or null
  CommandKind kind;
  ParseFn parse;
  CommandHelp help;
};

constexpr CommandRow kCommands[] = {
    {"create", nullptr, CommandKind::kCreate, ParseNothing,
     {"create", "ActionCreate: start-up, announcements, event registrations"}},
    {"destroy", nullptr, CommandKind::kDestroy, ParseNothing, {"destroy", "ActionDestroy"}},
    {"get", nullptr, CommandKind::kGet, ParseGet,
     {"get CODE [PARTICIPANT]", "ActionGet for a four-character code (default participant: gpu)"}},
    {"set", nullptr, CommandKind::kSet, ParseSet,
     {"set CODE VALUE [PARTICIPANT]", "ActionSet with a UINT32 request holding VALUE"}},
    {"event", "power-source", CommandKind::kEventPowerSource, ParsePowerSource,
     {"event power-source ac|dc|N", "event 44 (OS power source) with 0, 1 or N"}},
    {"event", "verbosity", CommandKind::kEventVerbosity, ParseVerbosity,
     {"event verbosity N", "event 34: the module's new trace level"}},
    {"event", "unregister", CommandKind::kEventUnregister, ParseUnregister,
     {"event unregister [PARTICIPANT]", "event 84 (participant unregistered), default gpu"}},
    {"event", "raw", CommandKind::kEventRaw, ParseRawEvent,
     {"event raw EVENT [VALUE [PARTICIPANT]]", "any event type, with a UINT32 value or none"}},
    {"load", nullptr, CommandKind::kLoad, ParseLoad, {"load PERCENT", "the simulated GPU's workload"}},
    {"wait", nullptr, CommandKind::kWait, ParseWait, {"wait MS", "advance the simulated clock"}},
    {"fail", nullptr, CommandKind::kFail, ParseFail,
     {"fail PRIMITIVE STATUS|off", "answer a primitive with a status (by name or number)"}},
    {"auto-enum", nullptr, CommandKind::kAutoEnum, ParseTextArg,
     {"auto-enum \"LIST\"", "the host's auto-enumeration list (GET_AUTO_ENUM_LIST)"}},
    {"trace-level", nullptr, CommandKind::kTraceLevel, ParseVerbosity,
     {"trace-level N", "the trace level the host hands to the next create"}},
    {"gpu", nullptr, CommandKind::kGpu, ParseGpu,
     {"gpu NAME VALUE", "change a value of the simulated GPU directly"}},
    {"show", nullptr, CommandKind::kShow, ParseShow,
     {"show gpu|participants|state|summary", "print the simulator's state"}},
    {"note", nullptr, CommandKind::kNote, ParseTextArg, {"note \"TEXT\"", "print a remark"}},
    {"help", nullptr, CommandKind::kHelp, ParseNothing, {"help", "list the commands"}},
    {"quit", nullptr, CommandKind::kQuit, ParseNothing, {"quit", "leave the shell (also: exit)"}},
    {"exit", nullptr, CommandKind::kQuit, ParseNothing, {nullptr, nullptr}},
    {"expect", "status", CommandKind::kExpectStatus, ParseExpectStatus,
     {"expect status STATUS", "the last call into the module returned STATUS"}},
    {"expect", "value", CommandKind::kExpectValue, ParseExpectValue,
     {"expect value N", "the last GET answered N (its first 32 bits)"}},
    {"expect", "trace", CommandKind::kExpectTrace, ParseTextArg,
     {"expect trace \"TEXT\"", "a trace line since the last command holds TEXT"}},
    {"expect", "no-trace", CommandKind::kExpectNoTrace, ParseTextArg,
     {"expect no-trace \"TEXT\"", "no trace line since the last command holds TEXT"}},
    {"expect", "host-finding", CommandKind::kExpectHostFinding, ParseTextArg,
     {"expect host-finding \"TEXT\"",
      "the checked build reported a breach of the host's holding TEXT since the last command (the module's own "
      "build reports none: there it holds)"}},
    {"expect", "violations", CommandKind::kExpectViolations, ParseExpectCount,
     {"expect violations N", "the audit has found N violations so far"}},
    {"expect", "primitive", CommandKind::kExpectPrimitive, ParseExpectPrimitive,
     {"expect primitive PRIMITIVE|none", "the last command executed PRIMITIVE (or none at all)"}},
    {"expect", "gpu", CommandKind::kExpectGpu, ParseExpectGpu,
     {"expect gpu NAME N", "a value of the simulated GPU"}},
    {"expect", "bound", CommandKind::kExpectBound, ParseExpectBound,
     {"expect bound PARTICIPANT|none", "the participant the module has bound"}},
    {"expect", "nvapi", CommandKind::kExpectNvapi, ParseExpectNvapi,
     {"expect nvapi on|off", "the host's NVAPI action is switched on or off"}},
    {"expect", "announced", CommandKind::kExpectAnnounced, ParseExpectAnnounced,
     {"expect announced KORAX|MCP...|none", "the participants the last create announced"}},
};

// The words that may stand first (first == null) or second after `first`,
// quoted: "'a', 'b' or 'c'".
std::string Words(const char* first) {
  std::vector<std::string> words;
  for (const CommandRow& entry : kCommands) {
    std::string word = entry.word;
    if (first != nullptr) {
      if (entry.sub == nullptr || Cursor::Lower(first) != entry.word) continue;
      word = entry.sub;
    }
    word = "'" + word + "'";
    // event and expect head several rows, so a word is added just where it first occurs.
    if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
  }
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    // For "event" the result is 'power-source', 'verbosity', 'unregister' or 'raw'.
    if (i > 0) text += i + 1 == words.size() ? " or " : ", ";
    text += words[i];
  }
  return text;
}

std::vector<CommandHelp> BuildHelp() {
  std::vector<CommandHelp> list;
  for (const CommandRow& entry : kCommands)
    if (entry.help.usage != nullptr) list.push_back(entry.help);
  return list;
}

}  // namespace

// An id whose name comes back as "NA" is refused, so a bare number passes only if the vocabulary
// names it.
std::optional<uint16_t> ParseKnownPrimitive(std::string_view text) {
  const std::optional<uint16_t> id = ParsePrimitive(text);
  if (!id || std::string_view(PrimitiveName(*id)) == "NA") return std::nullopt;
  return id;
}

std::string KnownPrimitives() {
  std::string text;
  for (const QoraNamedValue& row : PrimitiveTable())
    text += (text.empty() ? "" : ", ") + std::to_string(row.value) + " " + row.name;
  return text;
}

std::span<const CommandHelp> CommandList() {
  // A function-local static, so the list is built once and the returned span stays valid after the
  // call.
  static const std::vector<CommandHelp> list = BuildHelp();
  return list;
}

std::optional<Command> ParseLine(std::string_view line, std::string_view file, int lineNumber,
                                 std::string* error) {
  error->clear();
  std::vector<Token> tokens;
  std::string problem;
  const std::string where = std::string(file) + ":" + std::to_string(lineNumber) + ": ";
  if (!Tokenize(line, &tokens, &problem)) {
    *error = where + problem;
    return std::nullopt;
  }
  if (tokens.empty()) return std::nullopt;

  const std::string first = Cursor::Lower(tokens[0].text);
  const std::string second = tokens.size() > 1 ? Cursor::Lower(tokens[1].text) : "";
  const CommandRow* entry = nullptr;
  bool firstKnown = false;
  for (const CommandRow& s : kCommands) {
    if (first != s.word || tokens[0].quoted) continue;
    firstKnown = true;
    if (s.sub == nullptr || second == s.sub) {
      entry = &s;
      break;
    }
  }
  if (entry == nullptr) {
    if (firstKnown) {
      *error = where + "expected " + Words(tokens[0].text.c_str()) + " after '" + tokens[0].text + "'";
      if (tokens.size() > 1) *error += ", got '" + Excerpt(tokens[1].text) + "'";
    } else {
      *error = where + "unknown command '" + Excerpt(tokens[0].text) + "' (expected one of " + Words(nullptr) + ")";
    }
    return std::nullopt;
  }

  Command cmd;
  cmd.kind = entry->kind;
  cmd.file = std::string(file);
  cmd.line = lineNumber;
  std::string source(line);
  // Keep the command as written, without a trailing comment or blanks.
  const size_t hash = [&] {
    bool quoted = false;
    for (size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '"' && (i == 0 || source[i - 1] != '\\')) quoted = !quoted;
      if (source[i] == '#' && !quoted) return i;
    }
    return source.size();
  }();
  source.resize(hash);
  while (!source.empty() && std::isspace(static_cast<unsigned char>(source.back()))) source.pop_back();
  source.erase(0, source.find_first_not_of(" \t"));
  cmd.source = source;

  Cursor in(tokens, entry->sub == nullptr ? 1 : 2, &problem);
  if (!entry->parse(in, cmd)) {
    *error = where + problem;
    return std::nullopt;
  }
  return cmd;
}

std::optional<std::string> TextProblem(std::string_view text, int line) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n' || (byte == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++line;
    if (byte == 0) return "a NUL byte at line " + std::to_string(line);
    // The length of the sequence a lead byte starts, and the least code
    // point it may encode (shorter forms are overlong).
    size_t length = 1;
    uint32_t point = byte;
    uint32_t least = 0;
    if (byte >= 0xF0 && byte <= 0xF4) length = 4, point = byte & 0x07u, least = 0x10000;
    else if (byte >= 0xE0 && byte <= 0xEF) length = 3, point = byte & 0x0Fu, least = 0x800;
    else if (byte >= 0xC2 && byte <= 0xDF) length = 2, point = byte & 0x1Fu, least = 0x80;
    else if (byte >= 0x80) return "invalid UTF-8 at line " + std::to_string(line);
    if (i + length > text.size()) return "invalid UTF-8 at line " + std::to_string(line);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return "invalid UTF-8 at line " + std::to_string(line);
      point = point << 6 | (next & 0x3Fu);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return "invalid UTF-8 at line " + std::to_string(line);
    i += length;
  }
  return std::nullopt;
}

std::string_view SkipByteOrderMark(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // substr stops at the end of the text, so fewer than three bytes simply compare unequal. One
  // mark is removed, not a run of them.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  return text;
}

Script ParseScript(std::string_view text, std::string_view file) {
  Script script;
  LineReader reader(text, std::string(file), LineReader::Source::kScript);
  std::string error;
  for (std::string line; reader.Next(&line);) {
    if (std::optional<Command> cmd = ParseLine(line, file, reader.lineNumber(), &error)) {
      script.commands.push_back(std::move(*cmd));
    } else if (!error.empty()) {
      script.error = std::move(error);
      return script;
    }
  }
  if (!reader.error().empty()) script.error = reader.error();
  return script;
}

}  // namespace qorahost
