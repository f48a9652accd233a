/*
 * Loads the module under test and runs it against a scripted host, then turns both sides of the
 * exchange into text lines that tests can compare. The fixture frees and reloads the module around
 * each test, and its helpers negotiate, create and query through the host. Describe renders
 * recorded service calls, and the conversation builders produce the expected calls in the same
 * wording, so the two must change together. For trace output, the module's own sources are scanned
 * once for trace macros, and a received line must match a call found there as well as the expected
 * text and buffer size.
 */
#include "kor_test_support.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

#include "qora/alloc_hook.h"
#if defined(_WIN32)
#include "qora/win_text.h"
#endif

namespace kortest {

// An unset variable and one set to an empty string are treated alike: both fall back to the path
// fixed at build time.
std::string ModulePath() {
#if defined(_WIN32)
  // In UTF-16: getenv would give it in the ANSI code page.
  const wchar_t* wide = _wgetenv(L"KOR_MODULE_PATH");
  const std::string path = wide != nullptr ? qora::Narrow(wide) : std::string();
#else
  const char* given = std::getenv("KOR_MODULE_PATH");
  const std::string path = given != nullptr ? given : "";
#endif
  return path.empty() ? KOR_MODULE_BUILD_PATH : path;
}

// Goes by the path's text alone, so a checked module must keep this name in its path or its host
// findings will not be expected.
bool CheckedBuild() {
  return ModulePath().find("kor_nvapi_checked") != std::string::npos;
}

// Takes the lines a checked module reports and returns them unchanged for such a build, or an
// empty list for another one.
std::vector<std::string> HostFindings(std::vector<std::string> lines) {
  if (!CheckedBuild()) lines.clear();
  return lines;
}

ExpectedLine HostFinding(std::string function, std::string source, std::string message) {
  // Read before the message is moved from in the return below. "Warning: x" gives level 2. The
  // closing true marks the line as one ExpectTrace drops when the build is not checked.
  const int32_t level = LevelOfMessage(message);
  return ExpectedLine{level, std::move(function), std::move(source), std::move(message), true};
}

// An allocation failure armed by one test must never reach the next.
void ModuleTest::SetUp() {
  qora::alloc::Reset();
  Reload();
}

void ModuleTest::TearDown() {
  // A host ends the action before it unloads the module; without an action
  // ActionDestroy does nothing.
  qora::alloc::Reset();
  // host_ is null on the first SetUp and after a failed load, and a host that never negotiated has
  // no action to end.
  if (host_ != nullptr && host_->negotiated()) {
    // Hook and script go before Destroy, so the calls it makes do not run into what the test left
    // there.
    host_->SetHook(nullptr);
    host_->ClearScript();
    host_->Destroy();
  }
  // The host was built on the library's entry point, so it goes before the library that holds that
  // code.
  host_.reset();
  library_.reset();
}

// Also callable in mid-test to start over with a new module and host. When loading fails the
// assertion leaves only this method, with host_ still null, so the caller must not go on to use
// the host.
void ModuleTest::Reload() {
  TearDown();
  std::string error;
  library_ = qora::ModuleLibrary::Load(ModulePath(), qora::LoadMode::kFresh, &error);
  ASSERT_NE(library_, nullptr) << error;
  host_ = std::make_unique<qora::Host>(library_->entry());
}

// Negotiation has to succeed before Create is tried. A failed assertion returns from this helper
// only; the calling test carries on unless it checks for fatal failures.
void ModuleTest::StartAction(int32_t level, qora::ServiceSet services) {
  ASSERT_EQ(host().Negotiate(level, services), QORA_OK);
  ASSERT_EQ(host().Create(), QORA_OK);
}

// The participant type answer is queued before the Get that needs it. Only the status is returned;
// the temperature written to the response is dropped.
int32_t ModuleTest::GetTemperature(uint64_t participantId) {
  host().Queue(GET_PARTICIPANT_TYPE, qora::PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
  CodeRecord p1("NTMP");
  ValueRecord<uint32_t> response(QORA_DATA_UINT32);
  return host().Get(participantId, &p1.record, &response.record);
}

// The parameter takes a four-letter literal with its NUL and rejects other lengths at compile
// time. The record points into this object's own text, so the object must outlive its use and stay
// in place.
CodeRecord::CodeRecord(const char (&code)[5]) {
  std::memcpy(text, code, sizeof text);
  record = QoraData{QORA_DATA_STRING, text, sizeof text, sizeof text};
}

std::string Describe(const qora::ServiceCall& call) {
  // Signed, so that an id with all bits set reads as -1 and not as a twenty-digit number.
  const std::string participant = std::to_string(int64_t(call.participantId));
  switch (call.kind) {
    case qora::ServiceKind::kTraceWrite:
      return "trace " + std::to_string(call.level);
    case qora::ServiceKind::kSendEvent:
      return "send " + std::to_string(call.eventType) + " for " + participant;
    case qora::ServiceKind::kRegisterEvent:
      return std::string(call.enable != 0 ? "register " : "unregister ") +
             std::to_string(call.eventType) + " for " + participant;
    case qora::ServiceKind::kExecutePrimitive:
      return "execute " + std::to_string(call.primitiveId) + " for " + participant;
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets the
  // compiler warn when a new kind is not handled.
  return "?";
}

std::vector<std::string> Describe(const std::vector<qora::ServiceCall>& calls) {
  std::vector<std::string> lines;
  lines.reserve(calls.size());
  for (const qora::ServiceCall& call : calls) lines.push_back(Describe(call));
  return lines;
}

namespace {

// Must give exactly the text Describe gives for an executed primitive, as the two are compared as
// strings.
std::string ExecuteOnHost(uint16_t primitiveId) {
  return "execute " + std::to_string(primitiveId) + " for " + std::to_string(kQoraHostParticipant);
}

// The events ActionCreate registers and ActionDestroy unregisters.
std::vector<std::string> CreateRegistrations(const char* verb) {
  // The verb is "register" or "unregister", as Describe prints them. The table's order becomes the
  // expected call order.
  std::vector<std::string> calls;
  for (const qora::FollowedEvent& event : qora::FollowedEvents())
    if (event.registeredAtCreate)
      calls.push_back(std::string(verb) + " " + std::to_string(event.type) + " for " +
                      std::to_string(int64_t(event.participant)));
  return calls;
}

}  // namespace

// The expected order is disable, enable, the announcements, then the registrations. Pass registers
// as false for a startup that ends before events are registered.
std::vector<std::string> StartupConversation(const std::vector<std::string>& announcements,
                                             bool registers) {
  std::vector<std::string> calls = {ExecuteOnHost(SET_NVAPI_ACTION_STATE_DISABLE),
                                    ExecuteOnHost(SET_NVAPI_ACTION_STATE_ENABLE)};
  calls.insert(calls.end(), announcements.begin(), announcements.end());
  if (registers) {
    const std::vector<std::string> registrations = CreateRegistrations("register");
    calls.insert(calls.end(), registrations.begin(), registrations.end());
  }
  return calls;
}

std::vector<std::string> SuccessfulStartup() {
  std::vector<std::string> announcements;
  // Each participant adds an enumeration followed by a create event, both addressed to the host
  // participant. Two participants thus give four lines between the enable and the registrations.
  for (size_t i = 0; i < qora::Participants().size(); ++i) {
    announcements.push_back(ExecuteOnHost(GET_AUTO_ENUM_LIST));
    announcements.push_back("send " + std::to_string(QORA_EVENT_PARTICIPANT_CREATE) + " for " +
                            std::to_string(kQoraHostParticipant));
  }
  return StartupConversation(announcements);
}

// The disable is expected only when bound is set. The unregistrations follow in the same order as
// the registrations, not reversed.
std::vector<std::string> DestroyConversation(bool bound) {
  std::vector<std::string> calls;
  if (bound) calls.push_back(ExecuteOnHost(SET_NVAPI_ACTION_STATE_DISABLE));
  const std::vector<std::string> unregistrations = CreateRegistrations("unregister");
  calls.insert(calls.end(), unregistrations.begin(), unregistrations.end());
  return calls;
}

std::vector<std::string> Joined(const std::vector<std::vector<std::string>>& parts) {
  std::vector<std::string> joined;
  for (const std::vector<std::string>& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

int32_t LevelOfMessage(const std::string& message) {
  static constexpr std::string_view kWords[] = {"Error: ", "Warning: ", "Info: ", "Debug: "};
  // The level is the word's position plus one: "Info: x" matches at index 2 and gives 3. Case and
  // the space after the colon count, and a message with none of the words gives 0.
  for (size_t i = 0; i < std::size(kWords); ++i)
    if (std::string_view(message).substr(0, kWords[i].size()) == kWords[i]) return int32_t(i + 1);
  return 0;
}

namespace {

constexpr size_t kModuleNameLength = 9;   // "KOR_NVAPI"
// Counts the characters of the format string itself, conversions included: each %s counts as two,
// %llu as four.
constexpr size_t kPrefixFormatLength = 24;  // "%s:[%s@%s#%d]<%llu ms>: "

bool EndsWithNewline(std::string_view text) { return !text.empty() && text.back() == '\n'; }

}  // namespace

namespace {

// The offset past the ')' that closes the '(' at `open`; string and
// character literals are skipped. npos when nothing closes it.
size_t CloseOf(const std::string& text, size_t open) {
  // For "(a(b))" and open 0 the depth runs 1, 2, 1, 0 and the result is 6. An open of npos skips
  // the loop and gives npos, so a failed search can be passed straight on.
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      // Runs to the matching quote, stepping over the character after a backslash, so that neither
      // \" nor a parenthesis inside a literal disturbs the depth.
      for (++i; i < text.size() && text[i] != c; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i + 1;
    }
  }
  return std::string::npos;
}

int64_t LineAt(const std::string& text, size_t offset) {
  // Lines count from 1. A newline at the offset itself still belongs to the line it ends.
  return 1 + std::count(text.begin(), text.begin() + ptrdiff_t(offset), '\n');
}

std::string Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\n");
  const size_t last = text.find_last_not_of(" \t\n");
  return first == std::string_view::npos ? "" : std::string(text.substr(first, last - first + 1));
}

// The first argument of the parenthesised list `list`, trimmed.
std::string FirstArgument(const std::string& list) {
  int depth = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (c == '"' || c == '\'') {
      for (++i; i < list.size() && list[i] != c; ++i)
        if (list[i] == '\\') ++i;
    } else if (c == '(') {
      ++depth;
    } else if ((c == ')' && --depth == 0) || (c == ',' && depth == 1)) {
      // The list begins with its '(', which the substring leaves out: "(a, b)" stops at index 2
      // and yields "a". Commas in literals or nested parentheses do not end the argument.
      return Trimmed(std::string_view(list).substr(1, i - 1));
    }
  }
  return "";
}

// Collects calls of the form MACRO(level, function)(format, ...). One macro is searched to the end
// of the text before the next, so the result is not in line order overall.
void ReadCalls(const std::string& unit, const std::string& path, std::vector<TraceCall>& calls) {
  std::ifstream file(std::filesystem::path(std::u8string(path.begin(), path.end())),  // UTF-8 on Windows too
                     std::ios::binary);
  if (!file) {
    ADD_FAILURE() << "cannot read the module source " << path;
    return;
  }
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  static constexpr std::string_view kMacros[] = {"KOR_TRACE(", "KOR_HOST_CHECK("};
  for (const std::string_view macro : kMacros) {
    for (size_t at = text.find(macro); at != std::string::npos; at = text.find(macro, at + 1)) {
      // Skips a longer identifier that merely ends in the macro's name.
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_'))
        continue;
      const size_t lineStart = text.rfind('\n', at) + 1;  // npos + 1 is 0
      const std::string before = Trimmed(std::string_view(text).substr(lineStart, at - lineStart));
      if (before.rfind("#define", 0) == 0 || before.rfind("//", 0) == 0) continue;
      const size_t open = at + macro.size() - 1;
      const size_t close = CloseOf(text, open);
      TraceCall call;
      call.unit = unit;
      call.line = LineAt(text, at);
      // A call is identified by a single line number, so its first argument list has to end where
      // it begins. One that does not is reported and left out.
      if (close == std::string::npos || LineAt(text, close) != call.line) {
        ADD_FAILURE() << path << ":" << call.line << ": the call's own macro arguments do not "
                      << "close on the line where it begins";
        continue;
      }
      const std::string head = text.substr(open + 1, close - open - 2);
      // Without a comma, npos + 1 wraps to 0 and both first and second become the whole argument
      // list, so a sole string literal is still read as the function name.
      const size_t comma = head.find(',');
      const std::string first = Trimmed(std::string_view(head).substr(0, comma));
      const std::string second = Trimmed(std::string_view(head).substr(comma + 1));
      if (macro == "KOR_TRACE(") {
        // Drops any qualifier: "a::kInfo" leaves "kInfo". An unknown word becomes -1, which no
        // received level from 1 to 4 matches.
        const std::string level = first.substr(first.rfind(':') + 1);
        call.level = level == "kError" ? 1 : level == "kWarning" ? 2 : level == "kInfo" ? 3
                     : level == "kDebug" ? 4 : -1;
      }
      // A function given as anything but a literal leaves the name as it was; CallOfLine takes an
      // empty name to match any function.
      if (second.size() > 2 && second.front() == '"' && second.back() == '"')
        call.function = second.substr(1, second.size() - 2);
      // The second list is taken to open right where the first one closed. If it never closes, the
      // npos carries through: no format is stored and spansLines is false.
      const size_t rest = CloseOf(text, close);
      const size_t end = text.find(';', rest);
      call.spansLines = end != std::string::npos && LineAt(text, end) != call.line;
      if (rest != std::string::npos) call.format = FirstArgument(text.substr(close, rest - close));
      calls.push_back(call);
    }
  }
}

}  // namespace

const std::vector<TraceCall>& TraceCalls() {
  // Read on first use and kept until exit, so the pointers CallOfLine returns stay valid. A source
  // that cannot be read fails only the test that first came here.
  static const std::vector<TraceCall> calls = [] {
    std::vector<TraceCall> read;
    ReadCalls(kIface, std::string(KOR_SOURCES_DIR) + "/" + kIface, read);
    ReadCalls(kAction, std::string(KOR_SOURCES_DIR) + "/win/" + kAction, read);
    return read;
  }();
  return calls;
}

const TraceCall* CallOfLine(const qora::TraceLineParts& parts, int32_t level) {
  for (const TraceCall& call : TraceCalls()) {
    if (call.unit == parts.source && call.line == parts.line &&
        (call.level == level || (call.level == 0 && level <= 2)) &&
        (call.function.empty() || call.function == parts.function))
      return &call;
  }
  return nullptr;
}

qora::TraceLineParts CheckLineShape(const qora::TraceLine& line) {
  SCOPED_TRACE(testing::Message() << "trace line \"" << line.text << "\"");
  const std::optional<qora::TraceLineParts> parsed = qora::ParseTraceLine(line.text);
  EXPECT_TRUE(parsed.has_value()) << "not in the trace line format";
  // The failure is already recorded; the empty parts let the caller go on comparing.
  if (!parsed) return {};
  EXPECT_EQ(parsed->module, "KOR_NVAPI");
  EXPECT_GT(parsed->line, 0);
  EXPECT_EQ(line.type, uint32_t{QORA_DATA_STRING});
  EXPECT_GE(line.level, 1);
  EXPECT_LE(line.level, 4);
  EXPECT_EQ(line.level, LevelOfMessage(parsed->message)) << "level does not match the level word";
  EXPECT_NE(CallOfLine(*parsed, line.level), nullptr)
      << "no trace call of its level and function begins on line " << parsed->line << " of "
      << parsed->source;

  // The module measured the message, sized the buffer from it and reports
  // that size as both lengths; the line ends in exactly one newline of its
  // own or appended, and the buffer's rest is zero.
  EXPECT_EQ(line.bufferLength, line.dataLength);
  EXPECT_TRUE(line.nulTerminated) << "no NUL within the buffer";
  EXPECT_TRUE(EndsWithNewline(parsed->message)) << "line does not end in a newline";
  // With a source name of 5 characters and a function of 3 this is 9 + 24 + 5 + 3 + 20 = 61. The
  // message "Info: x\n" has 8, so the buffer must be 69 if the newline is the message's own and 68
  // if it was appended.
  const size_t fixed = kModuleNameLength + kPrefixFormatLength + parsed->source.size() +
                       parsed->function.size() + 20;
  const size_t text = parsed->message.size();
  // m is the message without an appended newline: text or text - 1.
  const bool ownNewline = line.bufferLength == fixed + text;
  const bool appended = line.bufferLength == fixed + text - 1;
  EXPECT_TRUE(ownNewline || appended)
      << "buffer length " << line.bufferLength << " is not 9 + 24 + m + " << parsed->source.size()
      << " + " << parsed->function.size() << " + 20 for a message of " << text << " characters";
  if (appended && text >= 2) {
    EXPECT_NE(parsed->message[text - 2], '\n') << "a message ending in a newline got a second one";
  }
  EXPECT_EQ(parsed->source.find_first_of("/\\"), std::string::npos) << "source name has a path";
  size_t nonZero = 0;
  for (size_t i = line.text.size(); i < line.bytes.size(); ++i) nonZero += line.bytes[i] != 0;
  EXPECT_EQ(nonZero, 0u) << "bytes after the text are not zero";
  return *parsed;
}

void ExpectTrace(const std::vector<qora::TraceLine>& lines,
                 const std::vector<ExpectedLine>& allExpected) {
  // Host findings are dropped first, so one expectation list serves both checked and other builds.
  std::vector<ExpectedLine> expected;
  for (const ExpectedLine& line : allExpected)
    if (!line.hostFinding || CheckedBuild()) expected.push_back(line);
  std::vector<std::string> texts;
  for (const qora::TraceLine& line : lines) texts.push_back(line.text);
  // Fatal, because the loop below indexes both lists with the same counter.
  ASSERT_EQ(lines.size(), expected.size()) << "lines received:\n"
                                           << testing::PrintToString(texts);
  uint64_t previous = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "line " << i << ": \"" << lines[i].text << "\"");
    const ExpectedLine& want = expected[i];
    const qora::TraceLineParts parts = CheckLineShape(lines[i]);
    EXPECT_EQ(parts.function, want.function);
    EXPECT_EQ(parts.source, want.source);
    // Expected messages may be written without the newline; the size check below still uses them
    // as written. Expecting "Info: x" therefore means m is 7 and the newline was appended, while
    // "Info: x\n" means 8.
    const std::string message =
        EndsWithNewline(want.message) ? want.message : want.message + "\n";
    EXPECT_EQ(parts.message, message);
    EXPECT_EQ(lines[i].level, want.level);
    // The exact size: 9 + 24 + m + c + d + 20 with the expected message.
    EXPECT_EQ(lines[i].bufferLength, 9 + 24 + want.message.size() + want.source.size() +
                                         want.function.size() + 20);
    EXPECT_GE(parts.milliseconds, previous) << "milliseconds went backwards";
    previous = parts.milliseconds;
  }
}

std::string NullPointerText() {
  char text[32];
  // The text of %p for null differs between C libraries, so it is produced at run time and not
  // written out.
  std::snprintf(text, sizeof text, "%p", static_cast<void*>(nullptr));
  return text;
}

}  // namespace kortest

namespace qora {

// GoogleTest finds PrintTo by argument-dependent lookup, so these must stay in the namespace of
// the row types. They make failures show the code and not raw bytes.
void PrintTo(const GetCodeRow& row, std::ostream* out) { *out << "GET " << row.code; }
void PrintTo(const SetCodeRow& row, std::ostream* out) { *out << "SET " << row.code; }

}  // namespace qora
