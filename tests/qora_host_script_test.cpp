// qora-host's script language: each wrong line names what was expected,
// every line end and a byte order mark are taken, the first wrong line is a
// script's error, and commands carry their arguments and their place; the
// line reader's limit and the excerpts its messages quote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.h"
#include "qora_vocabulary.h"
#include "script.h"
#include "session.h"

namespace {

using qorahost::Command;
using qorahost::CommandKind;

// Both members are plain pointers to literals, which is what lets the table of these cases be
// constexpr. The loop puts the place prefix in front, so a row holds none.
struct ParseErrorCase {
  const char* line;
  const char* message;  // the whole message after "t.qs:1: "
};

// Each row runs through ParseLine alone and its message is compared for equality, so rewording a
// message means changing its row here too. A missing word and a wrong word differ in the ending:
// "event power-source" stops after the quoted command, while "event power-source acc" goes on with
// ", got 'acc'".
TEST(QoraHostScript, WrongLinesNameWhatWasExpected) {
  // Many of the numbers sit just past an edge. 4294967296 is one above the largest UINT32,
  // 86400001 one above the longest wait and -2147483649 one below the smallest signed 32-bit
  // number. Others catch a check made after narrowing: 4294967299 is 2^32 + 3 and would become the
  // valid level 3 in 32 bits, and 18446744073709551615 would become -1 in a signed 64-bit number.
  static constexpr ParseErrorCase kCases[] = {
      {"event power-source acc", "expected 'ac', 'dc' or a number after 'event power-source', got 'acc'"},
      {"event power-source", "expected 'ac', 'dc' or a number after 'event power-source'"},
      {"event frob", "expected 'power-source', 'verbosity', 'unregister' or 'raw' after 'event', got 'frob'"},
      {"gte NTMP", "unknown command 'gte' (expected one of 'create', 'destroy', 'get', 'set', 'event', 'load', "
                   "'wait', 'fail', 'auto-enum', 'trace-level', 'gpu', 'show', 'note', 'help', 'quit', 'exit' "
                   "or 'expect')"},
      {"get NT", "expected a four-character action code after 'get', got 'NT'"},
      {"get NTMP mcpp", "expected a participant (gpu, mcp, host or a number) after 'get NTMP', got 'mcpp'"},
      {"set NPLH", "expected a UINT32 value (0..4294967295) after 'set NPLH'"},
      {"set NPLH 1e5", "expected a UINT32 value (0..4294967295) after 'set NPLH', got '1e5'"},
      {"set NPLH 4294967296", "expected a UINT32 value (0..4294967295) after 'set NPLH', got '4294967296'"},
      {"set NPLH -5", "expected a UINT32 value (0..4294967295) after 'set NPLH', got '-5'"},
      {"event raw 18 -1", "expected a UINT32 value (0..4294967295) after 'event raw 18', got '-1'"},
      {"expect violations -1", "expected a count (0 or more) after 'expect violations', got '-1'"},
      {"expect status 99999",
       "expected a status the vocabulary names (a name or its number) after 'expect status', got '99999'"},
      {"expect value 4294967296", "expected a 32-bit value after 'expect value', got '4294967296'"},
      {"create now", "unexpected 'now' after 'create'"},
      {"load 150", "expected a workload in % (0..100) after 'load', got '150'"},
      {"wait -5", "expected a time in ms (0..86400000) after 'wait', got '-5'"},
      {"wait 86400001", "expected a time in ms (0..86400000) after 'wait', got '86400001'"},
      {"wait 18446744073709551615", "expected a time in ms (0..86400000) after 'wait', got '18446744073709551615'"},
      {"event verbosity 4294967299", "expected a trace level (a signed 32-bit number: 0 and below silence the module, 1 Error, 2 Warning, 3 Info, 4 Debug and above trace everything) after 'event verbosity', got '4294967299'"},
      {"trace-level 2147483648", "expected a trace level (a signed 32-bit number: 0 and below silence the module, 1 Error, 2 Warning, 3 Info, 4 Debug and above trace everything) after 'trace-level', got '2147483648'"},
      {"event power-source -2147483649", "expected 'ac', 'dc' or a number after 'event power-source', got '-2147483649'"},
      {"gpu load 101", "expected a value of load (0..100) after 'gpu load', got '101'"},
      {"gpu tgp-max-ac -1", "expected a value of tgp-max-ac (0..4294967295) after 'gpu tgp-max-ac', got '-1'"},
      {"fail GET_TEMPERATURE_SUR QORA_E_BOGUS",
       "expected a status name or number after 'fail GET_TEMPERATURE_SUR', got 'QORA_E_BOGUS'"},
      {"expect status QORA_BOGUS",
       "expected a status the vocabulary names (a name or its number) after 'expect status', got 'QORA_BOGUS'"},
      {"expect trace \"unterminated", "unterminated text: a '\"' is missing"},
      {"expect nvapi maybe", "expected 'on' or 'off' after 'expect nvapi', got 'maybe'"},
      {"expect announced KORAX GPU", "expected 'KORAX', 'MCP' or 'none' after 'expect announced KORAX', got 'GPU'"},
      {"show everything", "expected 'gpu', 'participants', 'state' or 'summary' after 'show', got 'everything'"},
  };
  for (const ParseErrorCase& c : kCases) {
    SCOPED_TRACE(c.line);
    // A fresh string for each row, so a message left by the row before cannot satisfy the
    // comparison.
    std::string error;
    // An empty result alone does not prove a refusal, since a line holding only a comment gives
    // one too. The error text is what tells the two apart, so both are checked.
    EXPECT_FALSE(qorahost::ParseLine(c.line, "t.qs", 1, &error).has_value());
    EXPECT_EQ(error, std::string("t.qs:1: ") + c.message);
  }
}

// Names that must exist, refused with the list of those that do.
TEST(QoraHostScript, UnknownPrimitivesAndGpuValuesListTheValidOnes) {
  // The expected messages take the list from the program, so a new primitive needs no change in
  // the rows below. The next two checks pin the list itself, which the rows could not do because
  // they would repeat its mistakes.
  const std::string primitives = qorahost::KnownPrimitives();
  // rfind from position 0 can match only at the very start, so this asks whether the list begins
  // with these two entries, number before name.
  EXPECT_EQ(primitives.rfind("139 GET_PARTICIPANT_TYPE, 290 GET_TEMPERATURE_SUR, ", 0), 0u) << primitives;
  // Commas stand only between entries, so n entries hold n - 1 commas and one is added back. The
  // sum has to equal the size of the vocabulary's table, which shows that no primitive is left
  // out.
  EXPECT_EQ(size_t(std::count(primitives.begin(), primitives.end(), ',')) + 1, PrimitiveTable().size());
  std::string settings;
  // The last setting gets its ", " as well, so the rows can append "load" or the measured names
  // directly.
  for (const qorahost::SettingFacts& s : qorahost::Settings()) settings += std::string(s.name) + ", ";
  // What `expect gpu` offers after the settings. `gpu` offers only load out of these, which is why
  // "gpu energy 1" is refused below although energy can be expected.
  const std::string measured = "temperature, utilization, power-state, energy, power, split-ratio-active, load, time";
  // 9999, 0 and 291 are well-formed numbers and still refused, because a number has to be one the
  // table holds; 291 is right beside the known 290. "Temperature" fails on its capital letter
  // alone: value names are matched exactly, unlike the command words.
  const struct {
    const char* line;
    std::string message;
  } kCases[] = {
      {"fail 9999 QORA_OK", "expected a primitive name or number after 'fail', got '9999' (one of " + primitives + ")"},
      {"fail 0 QORA_OK", "expected a primitive name or number after 'fail', got '0' (one of " + primitives + ")"},
      {"fail GET_NOTHING QORA_OK",
       "expected a primitive name or number after 'fail', got 'GET_NOTHING' (one of " + primitives + ")"},
      {"expect primitive 291",
       "expected a primitive name or number, or 'none' after 'expect primitive', got '291' (one of " + primitives + ")"},
      {"gpu bogus 1", "expected a GPU setting after 'gpu', got 'bogus' (one of " + settings + "load)"},
      {"gpu energy 1", "expected a GPU setting after 'gpu', got 'energy' (one of " + settings + "load)"},
      {"gpu", "expected a GPU setting after 'gpu' (one of " + settings + "load)"},
      {"expect gpu Temperature 52",
       "expected a GPU value name after 'expect gpu', got 'Temperature' (one of " + settings + measured + ")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    std::string error;
    EXPECT_FALSE(qorahost::ParseLine(c.line, "t.qs", 1, &error).has_value());
    EXPECT_EQ(error, "t.qs:1: " + c.message);
  }
  // Every name the lists offer is taken.
  for (const std::string_view name : qorahost::KoraxGpu::FieldNames(false)) {
    std::string error;
    EXPECT_TRUE(qorahost::ParseLine("expect gpu " + std::string(name) + " 1", "t.qs", 1, &error)) << error;
  }
  // The names `gpu` can set. The value 1 has to be in the range of each, so a new setting whose
  // range leaves out 1 needs a value of its own here.
  for (const std::string_view name : qorahost::KoraxGpu::FieldNames(true)) {
    std::string error;
    EXPECT_TRUE(qorahost::ParseLine("gpu " + std::string(name) + " 1", "t.qs", 1, &error)) << error;
  }

  uint16_t primitive = 0;
  int32_t status = 0;
  std::string error;
  // The command line's form of a failure, primitive=status, has no script line to name. Its
  // message therefore starts with the option, but it ends with the same list.
  EXPECT_FALSE(qorahost::ParseFailure("1000=QORA_OK", &primitive, &status, &error));
  EXPECT_EQ(error, "--fail: '1000' names no primitive (one of " + primitives + ")");
  // 0x122 is 256 + 32 + 2 = 290, so a hexadecimal number finds the same primitive as the decimal
  // one, and the status is taken without its prefix.
  EXPECT_TRUE(qorahost::ParseFailure("0x122=NOT_SUPPORTED", &primitive, &status, &error)) << error;
  EXPECT_EQ(primitive, GET_TEMPERATURE_SUR);
}

// LF, CRLF and a lone CR each end a line, mixed too; a blank line between
// them counts.
TEST(QoraHostScript, AByteOrderMarkAndEveryLineEndAreAccepted) {
  for (const std::string_view end : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(end == "\r" ? "CR" : end == "\n" ? "LF" : "CRLF");
    const std::string ends(end);
    // The literal is split after the mark because a hex escape takes every hex digit that follows:
    // joined to "create", the last escape would swallow the 'c'.
    const qorahost::Script script = qorahost::ParseScript(
        "\xEF\xBB\xBF" "create" + ends + "expect trace \"Entry\"" + ends + ends + "get NTMP mcp" + ends, "s.qs");
    ASSERT_FALSE(script.error) << *script.error;
    // Three commands out of four lines, as the blank one gives none. The check is an ASSERT
    // because the lines below index into the list.
    ASSERT_EQ(script.commands.size(), 3u);
    EXPECT_EQ(script.commands[0].kind, CommandKind::kCreate);
    EXPECT_EQ(script.commands[1].text, "Entry");
    EXPECT_EQ(script.commands[2].source, "get NTMP mcp");
    EXPECT_EQ(script.commands[2].line, 4);
    EXPECT_EQ(qorahost::TextProblem("create" + ends + ends + "\xff").value_or(""), "invalid UTF-8 at line 3");
  }
  const qorahost::Script mixed = qorahost::ParseScript("create\rget NTMP\r\nbogus\n", "s.qs");
  ASSERT_TRUE(mixed.error);
  EXPECT_EQ(mixed.error->rfind("s.qs:3: unknown command 'bogus'", 0), 0u) << *mixed.error;
  // A mark anywhere else is no blank.
  EXPECT_TRUE(qorahost::ParseScript("create\n\xEF\xBB\xBF" "destroy\n", "s.qs").error);
}

// A script is UTF-8 text without NUL bytes; the first fault names its line.
TEST(QoraHostScript, TextProblemsNameTheirLine) {
  // The row with the NUL gives its length. Built from the pointer alone, the view would end at
  // "get" and hold nothing to report.
  const struct {
    std::string_view text;
    const char* problem;  // null: text
  } kCases[] = {
      {"create\nget NTMP\n", nullptr},
      {"note \"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"\n", nullptr},
      {std::string_view("create\nget\0NTMP\n", 15), "a NUL byte at line 2"},
      {"a\nb\n\xff\n", "invalid UTF-8 at line 3"},
      {"\xc0\xaf", "invalid UTF-8 at line 1"},          // overlong
      {"\xed\xa0\x80", "invalid UTF-8 at line 1"},      // a surrogate
      {"\xf4\x90\x80\x80", "invalid UTF-8 at line 1"},  // above U+10FFFF
      {"note \xe2\x82", "invalid UTF-8 at line 1"},      // cut short
      {"\x80", "invalid UTF-8 at line 1"},               // a continuation alone
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    const std::optional<std::string> problem = qorahost::TextProblem(c.text);
    // The message may dereference the optional because it is evaluated only when the check fails,
    // and then there is a problem to print.
    if (c.problem == nullptr) EXPECT_FALSE(problem.has_value()) << *problem;
    else EXPECT_EQ(problem.value_or("(none)"), c.problem);
  }
  EXPECT_EQ(qorahost::TextProblem("x\n\xff", 40).value_or(""), "invalid UTF-8 at line 41");
}

// The first wrong line is the script's error; the lines after it are not read.
TEST(QoraHostScript, TheFirstWrongLineIsTheError) {
  const qorahost::Script script =
      qorahost::ParseScript("# header\ncreate\n\nget NTMP  # read it\nevent verbosity loud\r\ndestroy\nbogus\n", "s.qs");
  ASSERT_TRUE(script.error);
  EXPECT_EQ(*script.error, "s.qs:5: expected a trace level (a signed 32-bit number: 0 and below silence the module, 1 Error, 2 Warning, 3 Info, 4 Debug and above trace everything) after 'event verbosity', got 'loud'");
  // The commands before the wrong line stay in the script, so a caller has to look at the error
  // before running them.
  ASSERT_EQ(script.commands.size(), 2u);
  EXPECT_EQ(script.commands[1].line, 4);
  // The source is the command as written, without the trailing comment and the blanks before it.
  EXPECT_EQ(script.commands[1].source, "get NTMP");
}

// One command of each shape, checked for the fields its arguments land in; an argument left out
// has to leave its field empty instead of taking a default.
TEST(QoraHostScript, CommandsCarryTheirArguments) {
  std::string error;
  // A refused line is reported here and yields a default Command, so the checks that follow fail
  // in the ordinary way instead of reading an empty optional.
  const auto parse = [&](const char* line) {
    std::optional<Command> cmd = qorahost::ParseLine(line, "t.qs", 1, &error);
    EXPECT_TRUE(cmd.has_value()) << line << ": " << error;
    return cmd.value_or(Command{});
  };
  Command c = parse("get NTMP mcp");
  EXPECT_EQ(c.kind, CommandKind::kGet);
  EXPECT_EQ(c.code, QoraCode("NTMP"));
  EXPECT_EQ(c.participant, qorahost::kMcpParticipant);

  // A code may be given as a number, with its first letter in the lowest byte: 0x4E is N, 0x54 T
  // and the two 0x50 are P, hence NTPP.
  c = parse("set 0x5050544E 4294967295 0x10");
  EXPECT_EQ(c.code, QoraCode("NTPP"));
  // The largest UINT32 has to come back as a positive number, not as -1, while the same field also
  // carries the negative trace levels below. It therefore needs more than 32 bits.
  EXPECT_EQ(c.value, 4294967295);
  EXPECT_EQ(c.participant, 0x10u);

  // Command words and their arguments are matched without regard to case.
  c = parse("EVENT Power-Source DC");
  EXPECT_EQ(c.kind, CommandKind::kEventPowerSource);
  EXPECT_EQ(c.value, 1);
  EXPECT_FALSE(c.participant.has_value());

  // Names stand for numbers here: the event is 18 and host is participant 1.
  c = parse("event raw QORA_EVENT_PARTICIPANT_CREATE 7 host");
  EXPECT_EQ(c.eventType, 18u);
  EXPECT_TRUE(c.hasValue);
  EXPECT_EQ(c.participant, 1u);

  // The module takes any signed 32-bit trace level.
  for (const char* level : {"-2147483648", "-3", "0", "5", "2147483647"}) {
    c = parse((std::string("event verbosity ") + level).c_str());
    EXPECT_EQ(c.value, std::stoll(level));
  }
  c = parse("expect status 1002");
  EXPECT_EQ(c.status, 1002);

  c = parse("fail 290 NOT_SUPPORTED");
  EXPECT_EQ(c.primitive, 290);
  EXPECT_EQ(c.status, 1002);
  // off leaves the status empty, so it cannot be mistaken for any status a line may name.
  c = parse("fail GET_TEMPERATURE_SUR off");
  EXPECT_FALSE(c.status.has_value());

  // The text comes out unescaped and keeps the # inside the quotes, while the source keeps the
  // backslashes as typed. Only the # after the closing quote starts a comment.
  c = parse("expect trace \"Warning: \\\"x\\\" # not a comment\"  # a comment");
  EXPECT_EQ(c.text, "Warning: \"x\" # not a comment");
  EXPECT_EQ(c.source, "expect trace \"Warning: \\\"x\\\" # not a comment\"");

  c = parse("expect bound none");
  EXPECT_FALSE(c.participant.has_value());
  // Announced names are stored in capitals whatever the script's spelling.
  c = parse("expect announced mcp");
  EXPECT_EQ(c.names, std::vector<std::string>{"MCP"});

  // Nothing to run is not an error: the result is empty and so is the error text, and a caller
  // needs both to tell this from a wrong line.
  EXPECT_FALSE(qorahost::ParseLine("   # only a comment", "t.qs", 1, &error).has_value());
  EXPECT_TRUE(error.empty());
}

// The session takes CommandKind's order as ranges: the calls into the module
// advance the clock, the expectations print no command line. Every command
// of the language falls into the range of what it does.
TEST(QoraHostScript, EveryCommandIsInTheRangeOfItsKind) {
  // A new command needs a row here with both flags, and its kind has to be placed inside the
  // matching range of the enumeration.
  const struct {
    const char* line;
    bool moduleCall;
    bool expectation;
  } kCases[] = {
      {"create", true, false}, {"destroy", true, false}, {"get NTMP", true, false}, {"set NPLH 1", true, false},
      {"event power-source ac", true, false}, {"event verbosity 3", true, false},
      {"event unregister", true, false}, {"event raw 44 0", true, false},
      {"load 50", false, false}, {"wait 10", false, false}, {"fail 290 off", false, false},
      {"auto-enum \"korax\"", false, false}, {"trace-level 3", false, false}, {"gpu load 5", false, false},
      {"show gpu", false, false}, {"note \"x\"", false, false}, {"help", false, false}, {"quit", false, false},
      {"expect status 0", false, true}, {"expect value 1", false, true}, {"expect trace \"x\"", false, true},
      {"expect no-trace \"x\"", false, true}, {"expect violations 0", false, true},
      {"expect primitive 290", false, true}, {"expect gpu load 5", false, true}, {"expect bound none", false, true},
      {"expect nvapi on", false, true}, {"expect announced korax", false, true},
  };
  // A set, so kinds that several rows share count once.
  std::set<CommandKind> seen;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    std::string error;
    const std::optional<Command> cmd = qorahost::ParseLine(c.line, "t.qs", 1, &error);
    ASSERT_TRUE(cmd.has_value()) << error;
    EXPECT_EQ(qorahost::IsModuleCall(cmd->kind), c.moduleCall);
    EXPECT_EQ(qorahost::IsExpectation(cmd->kind), c.expectation);
    seen.insert(cmd->kind);
  }
  // The last kind's value plus one is the number of kinds, given that they count up from zero
  // without gaps. A kind added after kExpectAnnounced has to take its place in this check, or its
  // missing row goes unnoticed.
  EXPECT_EQ(seen.size(), size_t(CommandKind::kExpectAnnounced) + 1) << "a kind without a case here";
}

}  // namespace

namespace {

// What the line reader gives for a text: its lines, and the message it
// ended with (empty at the end of the input).
struct ReadLines {
  std::vector<std::string> lines;
  std::string error;
};
// Drains the reader to its end. Next gives false both at the end of the input and at a fault, so
// the error is read only after the loop.
ReadLines ReadAll(std::string_view text) {
  qorahost::LineReader reader(text, "s.qs", qorahost::LineReader::Source::kScript);
  ReadLines read;
  // The same string is filled again by each call, so the list has to take a copy of it.
  for (std::string line; reader.Next(&line);) read.lines.push_back(line);
  read.error = reader.error();
  return read;
}

// A line end closes a line and does not open another: "a\n" is one line, "a\n\n" two. CR before LF
// is one end, but LF before CR is two, which gives the empty line between c and d. The limit is
// inclusive, so 65536 bytes pass and one more is refused. Lines before a fault are still
// delivered, but nothing of the faulty line is, not even the b before the NUL.
TEST(QoraHostLineReader, LinesEndsAndTheLimit) {
  const std::string longest(qorahost::kMaxLineBytes, 'x');
  const struct {
    std::string text;
    std::vector<std::string> lines;
    std::string error;
  } kCases[] = {
      {"", {}, ""},
      {"a", {"a"}, ""},
      {"a\n", {"a"}, ""},
      {"a\n\n", {"a", ""}, ""},
      {"a\r\nb\rc\n\rd", {"a", "b", "c", "", "d"}, ""},
      {"\xEF\xBB\xBF" "a\r", {"a"}, ""},
      {longest + "\n" + longest, {longest, longest}, ""},
      {"a\n" + longest + "y", {"a"},
       "s.qs:2: a line longer than 65536 bytes, the most a line may hold: 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...'"},
      {std::string("a\nb\0c\n", 6), {"a"},
       "qora-host: s.qs is not a text script: a NUL byte at line 2 (scripts are UTF-8, and a byte order mark is fine)"},
      {"a\r\n\xC3\n", {"a"},
       "qora-host: s.qs is not a text script: invalid UTF-8 at line 2 (scripts are UTF-8, and a byte order mark is fine)"},
  };
  for (const auto& c : kCases) {
    const ReadLines read = ReadAll(c.text);
    // Only the first 20 bytes label a failure, because one of the texts is over 131000 bytes long.
    EXPECT_EQ(read.lines, c.lines) << c.text.substr(0, 20);
    EXPECT_EQ(read.error, c.error) << c.text.substr(0, 20);
  }
}

// The limit counts bytes, not characters, and text of exactly that length gets no dots. In the
// last case 39 letters, a two-byte character and a b make 42 bytes; a cut at 40 would split the
// character, so the excerpt falls back to 39.
TEST(QoraHostLineReader, AnExcerptIsCutWhereACharacterEnds) {
  const std::string forty(qorahost::kQuotedBytes, 'a');
  EXPECT_EQ(qorahost::Excerpt(forty), forty);
  EXPECT_EQ(qorahost::Excerpt(forty + "b"), forty + "...");
  // A two-byte character across the cut is left out whole.
  EXPECT_EQ(qorahost::Excerpt(forty.substr(1) + "\xC3\xA9" "b"), forty.substr(1) + "...");
}

}  // namespace
