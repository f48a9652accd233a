// The command language of qora-host: scenario files, the shell and the
// built-in demo all speak it. One command a line; '#' starts a comment
// outside double quotes; "..." quotes a text (\" and \\ inside).
//
// Parsing only: a line becomes a Command or an error that names the file,
// the line and what was expected ("s.qs:7: expected 'ac', 'dc' or a number
// after 'event power-source', got 'acc'"). Session executes commands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorahost {

// The order is used as three ranges, by IsModuleCall and IsExpectation: the
// calls into the module first, the expectations last, the host's own
// commands between. A new kind goes into its range.
enum class CommandKind : uint8_t {
  // Calls into the module: each happens --step after the command before it.
  kCreate, kDestroy, kGet, kSet,
  kEventPowerSource, kEventVerbosity, kEventUnregister, kEventRaw,
  // The host's own commands.
  kLoad, kWait, kFail, kAutoEnum, kTraceLevel, kGpu, kShow, kNote, kHelp, kQuit,
  // Expectations: they check what happened and print no command line.
  kExpectStatus, kExpectValue, kExpectTrace, kExpectNoTrace, kExpectViolations,
  kExpectPrimitive, kExpectGpu, kExpectBound, kExpectNvapi, kExpectAnnounced, kExpectHostFinding,
};
inline constexpr CommandKind kLastModuleCall = CommandKind::kEventRaw;
inline constexpr CommandKind kFirstExpectation = CommandKind::kExpectStatus;
constexpr bool IsModuleCall(CommandKind kind) { return kind <= kLastModuleCall; }
constexpr bool IsExpectation(CommandKind kind) { return kind >= kFirstExpectation; }

struct Command {
  CommandKind kind = CommandKind::kHelp;
  std::string file;  // for messages
  int line = 0;
  std::string source;  // the line as written, without comment

  uint32_t code = 0;                    // get, set
  int64_t value = 0;                    // set, events, load, wait, trace-level, gpu, expectations
  bool hasValue = false;                // event raw
  std::optional<uint64_t> participant;  // get, set, events, expect bound (nullopt: default / none)
  uint32_t eventType = 0;               // event raw
  uint16_t primitive = 0;               // fail, expect primitive (0: none)
  std::optional<int32_t> status;        // fail (nullopt: off), expect status
  std::string text;                     // trace texts, note, auto-enum list, gpu field, show topic
  std::vector<std::string> names;       // expect announced
};

// A command of the language, for parsing and for help.
struct CommandHelp {
  const char* usage;
  const char* what;
};
std::span<const CommandHelp> CommandList();

// One line: nullopt with an empty *error for a blank or comment line;
// nullopt with *error set ("file:line: ...") when the line is wrong.
std::optional<Command> ParseLine(std::string_view line, std::string_view file, int lineNumber,
                                 std::string* error);

// A whole script in memory, its lines read as line_reader.h reads them: a
// UTF-8 byte order mark at its start is skipped; lines end in "\n", "\r\n"
// or a lone "\r" (as old Mac editors write). Parsing stops at the first wrong
// line. qora-host runs a script as it reads it instead, so that its length
// costs no memory; this serves short texts.
struct Script {
  std::vector<Command> commands;
  std::optional<std::string> error;  // the first wrong line; the commands are those before it
};
Script ParseScript(std::string_view text, std::string_view file);
// Why `text` is no script text ("a NUL byte at line 3", "invalid UTF-8 at
// line 1"), or nullopt when it is UTF-8 without NUL bytes; `line` numbers
// its first line, and "\r\n" ends one line.
std::optional<std::string> TextProblem(std::string_view text, int line = 1);
// The text without a UTF-8 byte order mark at its start.
std::string_view SkipByteOrderMark(std::string_view text);

// A primitive of the host's vocabulary by name or number; nullopt for
// anything else, numbers outside the vocabulary included.
std::optional<uint16_t> ParseKnownPrimitive(std::string_view text);
// Every primitive of the vocabulary, for messages: "139 GET_PARTICIPANT_TYPE,
// 290 GET_TEMPERATURE_SUR, ...".
std::string KnownPrimitives();

// The trace levels the module takes, for messages and --trace-level.
inline constexpr const char* kTraceLevelWhat =
    "a trace level (a signed 32-bit number: 0 and below silence the module, 1 Error, 2 Warning, 3 Info, "
    "4 Debug and above trace everything)";

}  // namespace qorahost
