// The parts of qora-host that can be wrong without the module noticing: the
// script parser's messages, the simulated GPU's set/clear rules per power
// source, and the contract audit, which must flag every bad record (and
// nothing in a clean conversation).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audit.h"
#include "console.h"
#include "gpu_model.h"
#include "kor_iface_cpp.h"
#include "output.h"
#include "qora/contract.h"
#include "qora_vocabulary.h"
#include "script.h"
#include "session.h"
#include "shell.h"
#include "sim_tables.h"
#include "timeline.h"
#include "verdict.h"

namespace {

using qorahost::Command;
using qorahost::CommandKind;

// ---------------------------------------------------------------------------
// Script parser.

struct ParseErrorCase {
  // Handed to ParseLine exactly as written, quotes and backslash escapes included, so a row shows
  // what a script author would type.
  const char* line;
  const char* message;  // the whole message after "t.qs:1: "
};

// Parses single lines that must be refused and compares the complete message, so a reworded hint
// or a changed keyword list shows up here. Numeric rows sit just past a limit: 4294967296 is one
// above the largest UINT32, 86400001 one above the longest wait, and -2147483649 one below the
// smallest signed 32-bit number. When a keyword is added to the language, the row that lists the
// choices has to be extended in the same order in which the parser prints them.
TEST(QoraHostScript, WrongLinesNameWhatWasExpected) {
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
  // The rows are independent: ParseLine gets the file name and line number 1 afresh for each,
  // which is why the expected text can start with a fixed "t.qs:1: ".
  for (const ParseErrorCase& c : kCases) {
    SCOPED_TRACE(c.line);
    std::string error;
    EXPECT_FALSE(qorahost::ParseLine(c.line, "t.qs", 1, &error).has_value());
    // The prefix is wrapped in std::string because two plain character pointers cannot be joined
    // with +.
    EXPECT_EQ(error, std::string("t.qs:1: ") + c.message);
  }
}

// Names that must exist, refused with the list of those that do.
TEST(QoraHostScript, UnknownPrimitivesAndGpuValuesListTheValidOnes) {
  // The text is taken from the program rather than spelled out, so that a new primitive does not
  // break the messages below. Two checks keep it honest: it must begin with the two entries 139
  // and 290, in that order, and its commas plus one must equal the size of the primitive table.
  // The count relies on names that contain no comma.
  const std::string primitives = qorahost::KnownPrimitives();
  EXPECT_EQ(primitives.rfind("139 GET_PARTICIPANT_TYPE, 290 GET_TEMPERATURE_SUR, ", 0), 0u) << primitives;
  EXPECT_EQ(size_t(std::count(primitives.begin(), primitives.end(), ',')) + 1, PrimitiveTable().size());
  // Leaves a trailing ", " after the last setting, so that a row can append "load)" or the
  // measured names directly and get a well-formed list.
  std::string settings;
  for (const qorahost::SettingFacts& s : qorahost::Settings()) settings += std::string(s.name) + ", ";
  // Names that 'expect gpu' offers after the settings. Apart from load, which 'gpu' takes too,
  // they are results of the simulation and can be read but not set; 'gpu energy 1' is therefore
  // refused below although 'energy' is a valid name for 'expect gpu'.
  const std::string measured = "temperature, utilization, power-state, energy, power, split-ratio-active, load, time";
  // The messages are std::string because they are joined at run time from the lists above; a
  // constexpr table as in the previous test is not possible here.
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
    // FieldNames(false) gives the names that can be read and FieldNames(true) those that can be
    // set. Both loops use the value 1, so a new setting has to accept 1 or this loop needs a value
    // of its own for it.
    std::string error;
    EXPECT_TRUE(qorahost::ParseLine("expect gpu " + std::string(name) + " 1", "t.qs", 1, &error)) << error;
  }
  for (const std::string_view name : qorahost::KoraxGpu::FieldNames(true)) {
    std::string error;
    EXPECT_TRUE(qorahost::ParseLine("gpu " + std::string(name) + " 1", "t.qs", 1, &error)) << error;
  }

  // ParseFailure reads the PRIMITIVE=STATUS form of the --fail option. It has no script line to
  // point at, so its message starts with the option's name instead of a file and line.
  uint16_t primitive = 0;
  int32_t status = 0;
  std::string error;
  EXPECT_FALSE(qorahost::ParseFailure("1000=QORA_OK", &primitive, &status, &error));
  EXPECT_EQ(error, "--fail: '1000' names no primitive (one of " + primitives + ")");
  // The primitive may be given in hexadecimal: 0x122 is 290, the number of GET_TEMPERATURE_SUR.
  // The status is accepted without its QORA_E_ prefix.
  EXPECT_TRUE(qorahost::ParseFailure("0x122=NOT_SUPPORTED", &primitive, &status, &error)) << error;
  EXPECT_EQ(primitive, GET_TEMPERATURE_SUR);
}

// The byte order mark is a string literal of its own because a hexadecimal escape takes in as many
// hex digits as follow: written in one piece, the 'c' of "create" would become part of the last
// escape.
TEST(QoraHostScript, AByteOrderMarkAndCrlfLineEndsAreAccepted) {
  const qorahost::Script script =
      qorahost::ParseScript("\xEF\xBB\xBF" "create\r\nexpect trace \"Entry\"\r\n\r\nget NTMP mcp\r\n", "s.qs");
  ASSERT_TRUE(script.errors.empty()) << script.errors[0];
  ASSERT_EQ(script.commands.size(), 3u);
  EXPECT_EQ(script.commands[0].kind, CommandKind::kCreate);
  EXPECT_EQ(script.commands[1].text, "Entry");
  EXPECT_EQ(script.commands[2].source, "get NTMP mcp");
  EXPECT_EQ(script.commands[2].line, 4);
  // A mark anywhere else is no blank.
  EXPECT_EQ(qorahost::ParseScript("create\n\xEF\xBB\xBF" "destroy\n", "s.qs").errors.size(), 1u);
}

// A script is UTF-8 text without NUL bytes; the first fault names its line.
TEST(QoraHostScript, TextProblemsNameTheirLine) {
  const struct {
    // A string_view, so that the row with the embedded NUL can state its length; built from a
    // plain pointer, the view would end at the NUL and the row would check nothing. The 15
    // characters reach to the end of "NTMP".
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
    // The streamed *problem is evaluated only if the assertion fails, which is just when the
    // optional holds a value, so a passing row does not read an empty optional.
    if (c.problem == nullptr) EXPECT_FALSE(problem.has_value()) << *problem;
    else EXPECT_EQ(problem.value_or("(none)"), c.problem);
  }
  EXPECT_EQ(qorahost::TextProblem("x\n\xff", 40).value_or(""), "invalid UTF-8 at line 41");
}

TEST(QoraHostScript, ScriptErrorsCarryTheirLineNumbers) {
  const qorahost::Script script =
      qorahost::ParseScript("# header\ncreate\n\nget NTMP  # read it\nevent verbosity loud\r\ndestroy\nbogus\n", "s.qs");
  ASSERT_EQ(script.errors.size(), 2u);
  EXPECT_EQ(script.errors[0], "s.qs:5: expected a trace level (a signed 32-bit number: 0 and below silence the module, 1 Error, 2 Warning, 3 Info, 4 Debug and above trace everything) after 'event verbosity', got 'loud'");
  EXPECT_EQ(script.errors[1].rfind("s.qs:7: unknown command 'bogus'", 0), 0u) << script.errors[1];
  ASSERT_EQ(script.commands.size(), 3u);
  EXPECT_EQ(script.commands[1].line, 4);
  EXPECT_EQ(script.commands[1].source, "get NTMP");
}

TEST(QoraHostScript, CommandsCarryTheirArguments) {
  std::string error;
  // A refused line is reported and replaced by a default Command, so the checks that follow it
  // fail one by one instead of reading an empty optional.
  const auto parse = [&](const char* line) {
    std::optional<Command> cmd = qorahost::ParseLine(line, "t.qs", 1, &error);
    EXPECT_TRUE(cmd.has_value()) << line << ": " << error;
    return cmd.value_or(Command{});
  };
  Command c = parse("get NTMP mcp");
  EXPECT_EQ(c.kind, CommandKind::kGet);
  EXPECT_EQ(c.code, QoraCode("NTMP"));
  EXPECT_EQ(c.participant, qorahost::kMcpParticipant);

  // An action code can be written as a number, with the first character in the lowest byte:
  // 0x5050544E is the bytes 4E 54 50 50, "NTPP". The value 4294967295 here and the negative trace
  // levels below have to fit the same field, which therefore needs a signed type wider than 32
  // bits.
  c = parse("set 0x5050544E 4294967295 0x10");
  EXPECT_EQ(c.code, QoraCode("NTPP"));
  EXPECT_EQ(c.value, 4294967295);
  EXPECT_EQ(c.participant, 0x10u);

  // Keywords are matched without regard to case, and 'dc' becomes the value 1. A participant that
  // is left out stays empty rather than turning into a default number, so later code can tell the
  // two apart.
  c = parse("EVENT Power-Source DC");
  EXPECT_EQ(c.kind, CommandKind::kEventPowerSource);
  EXPECT_EQ(c.value, 1);
  EXPECT_FALSE(c.participant.has_value());

  // The event is accepted by name and stored as its number, 18. hasValue records that a value was
  // written in the line, and 'host' resolves to participant 1.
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

  // A number and a name lead to the same fields: 290 is kept as the primitive and NOT_SUPPORTED
  // becomes 1002. With 'off' the status stays empty, which tells switching an injected failure off
  // from injecting QORA_OK.
  c = parse("fail 290 NOT_SUPPORTED");
  EXPECT_EQ(c.primitive, 290);
  EXPECT_EQ(c.status, 1002);
  c = parse("fail GET_TEMPERATURE_SUR off");
  EXPECT_FALSE(c.status.has_value());

  // A '#' inside quotes belongs to the text, and only the one after the closing quote starts a
  // comment. The text field holds the unescaped form used for matching, while source keeps the
  // escapes as typed.
  c = parse("expect trace \"Warning: \\\"x\\\" # not a comment\"  # a comment");
  EXPECT_EQ(c.text, "Warning: \"x\" # not a comment");
  EXPECT_EQ(c.source, "expect trace \"Warning: \\\"x\\\" # not a comment\"");

  // 'none' is stored as an empty participant. Announced names are stored in their canonical
  // spelling, so 'mcp' comes back as "MCP" and can be compared without folding case.
  c = parse("expect bound none");
  EXPECT_FALSE(c.participant.has_value());
  c = parse("expect announced mcp");
  EXPECT_EQ(c.names, std::vector<std::string>{"MCP"});

  // A line without a command also returns no value. A caller must look at the error text to tell
  // it from a wrong line: empty means there was nothing to do.
  EXPECT_FALSE(qorahost::ParseLine("   # only a comment", "t.qs", 1, &error).has_value());
  EXPECT_TRUE(error.empty());
}

// ---------------------------------------------------------------------------
// Simulated GPU.

class GpuModelTest : public ::testing::Test {
 protected:
  // Runs a set or clear primitive and hands back the raw status, so a test can check a refusal as
  // well as a success. The record is the type, the buffer, the buffer's size and the data length;
  // the response is VOID because these primitives answer with a status alone.
  int32_t Set(uint16_t primitive, uint32_t value) {
    QoraData request{QORA_DATA_UINT32, &value, 4, 4};
    QoraData response{QORA_DATA_VOID, nullptr, 0, 0};
    qorahost::GpuEffect effect;
    return gpu_.Execute(primitive, &request, &response, &effect);
  }
  // Reads a primitive that answers one UINT32. The value starts as a recognizable pattern, so a
  // primitive that reports QORA_OK without writing its answer gives 0xDEADBEEF and not a plausible
  // zero.
  uint32_t Get(uint16_t primitive) {
    uint32_t value = 0xDEADBEEF;
    QoraData response{QORA_DATA_UINT32, &value, 4, 4};
    qorahost::GpuEffect effect;
    EXPECT_EQ(gpu_.Execute(primitive, nullptr, &response, &effect), QORA_OK) << primitive;
    return value;
  }
  qorahost::KoraxGpu gpu_;
};

// One set primitive with the two getters of its setting. The untouched power source is read as
// well, because a set that wrote both would otherwise pass.
struct SetCase {
  uint16_t set;
  uint16_t getAc;
  uint16_t getDc;
  uint32_t value;
  bool changesDc;  // the primitive writes the DC setting
};

// Reads both sides before and after the set and expects one of them to move. In the first row AC
// goes from its default 115000 to 90000 while DC must still read 80000.
TEST_F(GpuModelTest, SetPrimitivesChangeOnlyTheirPowerSource) {
  static constexpr SetCase kCases[] = {
      {SET_TGP_MAX_AC_SUR, GET_TGP_MAX_AC_SUR, GET_TGP_MAX_DC_SUR, 90000, false},
      {SET_TGP_MAX_DC_SUR, GET_TGP_MAX_AC_SUR, GET_TGP_MAX_DC_SUR, 70000, true},
      {SET_TPG_TPP_LIMIT_AC_SUR, GET_TPG_TPP_LIMIT_AC_SUR, GET_TPG_TPP_LIMIT_DC_SUR, 120000, false},
      {SET_TPG_TPP_LIMIT_DC_SUR, GET_TPG_TPP_LIMIT_AC_SUR, GET_TPG_TPP_LIMIT_DC_SUR, 60000, true},
      {SET_GPU_SPLIT_RATIO_AC_SUR, GET_GPU_SPLIT_RATIO_AC_SUR, GET_GPU_SPLIT_RATIO_DC_SUR, 75, false},
      {SET_GPU_SPLIT_RATIO_DC_SUR, GET_GPU_SPLIT_RATIO_AC_SUR, GET_GPU_SPLIT_RATIO_DC_SUR, 35, true},
      {SET_GPU_SPLIT_RATIO_MAX_AC_SUR, GET_GPU_SPLIT_RATIO_MAX_AC_SUR, GET_GPU_SPLIT_RATIO_MAX_DC_SUR, 95, false},
      {SET_GPU_SPLIT_RATIO_MAX_DC_SUR, GET_GPU_SPLIT_RATIO_MAX_AC_SUR, GET_GPU_SPLIT_RATIO_MAX_DC_SUR, 55, true},
      {SET_GPU_OPBOOST_ENABLE_AC_SUR, GET_GPU_OPBOOST_ENABLE_AC_SUR, GET_GPU_OPBOOST_ENABLE_DC_SUR, 0, false},
      {SET_GPU_OPBOOST_ENABLE_DC_SUR, GET_GPU_OPBOOST_ENABLE_AC_SUR, GET_GPU_OPBOOST_ENABLE_DC_SUR, 1, true},
      {SET_CPU_OPBOOST_ENABLE_AC_SUR, GET_CPU_OPBOOST_ENABLE_AC_SUR, GET_CPU_OPBOOST_ENABLE_DC_SUR, 0, false},
      {SET_CPU_OPBOOST_ENABLE_DC_SUR, GET_CPU_OPBOOST_ENABLE_AC_SUR, GET_CPU_OPBOOST_ENABLE_DC_SUR, 1, true},
  };
  for (const SetCase& c : kCases) {
    SCOPED_TRACE(PrimitiveName(c.set));
    // Rows share the GPU of the fixture, and neighbouring rows work on the same setting. Without
    // the reset the DC row would start from the AC value the row before it left behind.
    gpu_.RestoreDefaults();
    const uint32_t ac = Get(c.getAc);
    const uint32_t dc = Get(c.getDc);
    // If a default were changed to a row's value, the set would have no visible effect and the
    // checks below would prove nothing; the assertion stops the test at that point.
    ASSERT_NE(c.changesDc ? dc : ac, c.value) << "the case must change something";
    EXPECT_EQ(Set(c.set, c.value), QORA_OK);
    EXPECT_EQ(Get(c.getAc), c.changesDc ? ac : c.value);
    EXPECT_EQ(Get(c.getDc), c.changesDc ? c.value : dc);
  }
}

// Both power sources are moved off their defaults first, so that a clear which restores the wrong
// one, or both, is noticed. The request value selects the source: 0 is AC, 1 is DC, and 2 is
// refused as out of bounds.
TEST_F(GpuModelTest, ClearsRestoreTheDefaultOfThePowerSourceTheyAreSent) {
  ASSERT_EQ(Set(SET_TGP_MAX_AC_SUR, 90000), QORA_OK);
  ASSERT_EQ(Set(SET_TGP_MAX_DC_SUR, 60000), QORA_OK);
  EXPECT_EQ(Set(SET_TGP_MAX_CLEAR_SUR, 1), QORA_OK);  // DC only
  EXPECT_EQ(Get(GET_TGP_MAX_AC_SUR), 90000u);
  EXPECT_EQ(Get(GET_TGP_MAX_DC_SUR), 80000u);
  EXPECT_EQ(Set(SET_TGP_MAX_CLEAR_SUR, 0), QORA_OK);  // AC
  EXPECT_EQ(Get(GET_TGP_MAX_AC_SUR), 115000u);
  EXPECT_EQ(Set(SET_TGP_MAX_CLEAR_SUR, 2), QORA_E_PARAMETER_IS_OUT_OF_BOUNDS);

  ASSERT_EQ(Set(SET_TPG_TPP_LIMIT_AC_SUR, 100000), QORA_OK);
  ASSERT_EQ(Set(SET_TPG_TPP_LIMIT_DC_SUR, 50000), QORA_OK);
  EXPECT_EQ(Set(SET_TPG_TPP_LIMIT_CLEAR_SUR, 0), QORA_OK);
  EXPECT_EQ(Get(GET_TPG_TPP_LIMIT_AC_SUR), 140000u);
  EXPECT_EQ(Get(GET_TPG_TPP_LIMIT_DC_SUR), 50000u);

  ASSERT_EQ(Set(SET_TGP_MIN_AC_SUR, 40000), QORA_OK);
  EXPECT_EQ(Set(SET_TGP_MIN_CLEAR_SUR, 1), QORA_OK);  // the DC minimum, which no GET reads
  // Since the DC minimum cannot be read back, what is checked is that clearing it leaves the AC
  // minimum at 40000.
  EXPECT_EQ(Get(GET_TGP_MIN_AC_SUR), 40000u);
  EXPECT_EQ(Set(SET_TGP_MIN_CLEAR_SUR, 0), QORA_OK);
  EXPECT_EQ(Get(GET_TGP_MIN_AC_SUR), 35000u);

  // The opboost and split-ratio clears take no power source: both go back.
  ASSERT_EQ(Set(SET_GPU_SPLIT_RATIO_AC_SUR, 10), QORA_OK);
  ASSERT_EQ(Set(SET_GPU_SPLIT_RATIO_DC_SUR, 20), QORA_OK);
  // The value 1 would select DC in the TGP clears. Here it selects nothing: the AC ratio returns
  // from 10 to 60 and the DC ratio from 20 to 50 with one call.
  EXPECT_EQ(Set(SET_GPU_SPLIT_RATIO_CLEAR_SUR, 1), QORA_OK);
  EXPECT_EQ(Get(GET_GPU_SPLIT_RATIO_AC_SUR), 60u);
  EXPECT_EQ(Get(GET_GPU_SPLIT_RATIO_DC_SUR), 50u);
}

// The simulated GPU and the contract name the same surrogate primitives:
// every one a row may execute is served (a GET one answers its row's record
// in full, in the unit the simulator shows the code's answer in), and the GPU
// serves no other.
TEST_F(GpuModelTest, ServesExactlyThePrimitivesTheContractsRowsUse) {
  // Collects the ids found in the GET and SET tables; the loop at the end compares this set with
  // what the GPU says it serves, in both directions.
  std::set<uint16_t> used;
  for (const qora::GetCodeRow& row : qora::GetCodes()) {
    const qorahost::Unit unit = qorahost::GetCodeUnit(row.value());
    // A row without an AC primitive has no simulated answer to show in a unit, and kRaw stands for
    // exactly those rows. Any other row must name a real unit, and the GPU must name the same one
    // for both of the row's primitives.
    EXPECT_EQ(unit == qorahost::Unit::kRaw, row.ac.id == 0) << row.code;
    for (const qora::Primitive& primitive : {row.ac, row.dc}) {
      // An id of 0 marks a power source for which the row has no primitive; it must not get into
      // the set, or the final loop would demand that the GPU serve primitive 0.
      if (primitive.id == 0) continue;
      used.insert(primitive.id);
      EXPECT_EQ(qorahost::KoraxGpu::AnswerUnit(primitive.id), unit) << primitive.name();
      // The GPU is told the row's answerSize and not the size of this array, so the array must be
      // at least as large as the largest answer in the table. Enlarge it before adding a row with
      // a longer one.
      uint8_t bytes[16] = {};
      QoraData response{row.responseType, bytes, row.answerSize, row.answerSize};
      qorahost::GpuEffect effect;
      EXPECT_EQ(gpu_.Execute(primitive.id, nullptr, &response, &effect), QORA_OK) << primitive.name();
      EXPECT_EQ(response.dataLength, row.answerSize) << primitive.name();
    }
  }
  for (const qora::SetCodeRow& row : qora::SetCodes()) {
    for (const qora::Primitive& primitive : {row.ac, row.dc}) {
      if (primitive.id == 0) continue;
      used.insert(primitive.id);
      // Asks only whether the primitive is known. The value sent need not suit it, so a refusal
      // for another reason is accepted here. Set primitives return no data, hence the empty answer
      // unit below.
      EXPECT_NE(Set(primitive.id, uint32_t(qora::kPowerSourceAc)), QORA_E_PRIMITIVE_NOT_FOUND_IN_DSP)
          << primitive.name();
      EXPECT_EQ(qorahost::KoraxGpu::AnswerUnit(primitive.id), std::nullopt) << primitive.name();
    }
  }
  // The counter is 32 bits wide on purpose: a uint16_t would wrap from 65535 to 0 and the loop
  // would not end. The id is narrowed only for the calls.
  for (uint32_t id = 0; id <= UINT16_MAX; ++id)
    EXPECT_EQ(qorahost::KoraxGpu::Serves(uint16_t(id)), used.count(uint16_t(id)) == 1) << id;
}

// A refusal must leave the model as it was: after 200000 mW is rejected, the AC maximum still
// reads its default of 115000.
TEST_F(GpuModelTest, RefusesValuesAndRecordsThatDoNotFit) {
  EXPECT_EQ(Set(SET_TGP_MAX_AC_SUR, 200000), QORA_E_PARAMETER_IS_OUT_OF_BOUNDS);
  EXPECT_EQ(Get(GET_TGP_MAX_AC_SUR), 115000u);
  EXPECT_EQ(Set(SET_GPU_SPLIT_RATIO_AC_SUR, 101), QORA_E_PARAMETER_IS_OUT_OF_BOUNDS);
  EXPECT_EQ(Set(SET_GPU_OPBOOST_ENABLE_AC_SUR, 2), QORA_E_PARAMETER_IS_OUT_OF_BOUNDS);

  // Correct primitive, wrong record: a UINT16 of two bytes where a UINT32 is expected. The type
  // and size check has to come before the value is used, as four bytes read from this buffer would
  // run past it.
  uint16_t small = 0;
  QoraData shortRequest{QORA_DATA_UINT16, &small, 2, 2};
  qorahost::GpuEffect effect;
  EXPECT_EQ(gpu_.Execute(SET_TGP_MAX_AC_SUR, &shortRequest, nullptr, &effect), QORA_E_REQ_SIZE_TYPE_MISTMATCH);

  // The answer takes 16 bytes and the buffer has 8. The status says so and dataLength carries the
  // size needed, which lets a caller allocate and ask again.
  uint8_t info[8] = {};
  QoraData shortResponse{QORA_DATA_BINARY, info, sizeof info, 0};
  EXPECT_EQ(gpu_.Execute(GET_RAPL_ENERGY_COUNTER_INFO_SUR, nullptr, &shortResponse, &effect),
            QORA_E_NEED_LARGER_BUFFER);
  EXPECT_EQ(shortResponse.dataLength, 16u);
}

TEST_F(GpuModelTest, TemperatureFollowsLoadAndEnergyFollowsPowerAndTime) {
  EXPECT_EQ(Get(GET_TEMPERATURE_SUR), 52u);  // 30 C + 0.55 C per % at 40 %
  EXPECT_EQ(Get(GET_RAPL_ENERGY_GPU_SUR), 0u);
  gpu_.Advance(1000);
  // 8 W idle + 40 % of the rest up to the AC TGP maximum (115 W): 50.8 W.
  EXPECT_EQ(gpu_.PowerMilliwatt(), 50800u);
  // Energy is power in milliwatts times milliseconds, which gives microjoules: 50800 mW for 1000
  // ms is 50800000. The getter answers in 32 bits, so the spans used with it are kept short.
  EXPECT_EQ(Get(GET_RAPL_ENERGY_GPU_SUR), 50800u * 1000);

  // A load change moves the target and not the temperature itself. At 90 % the target is 30 + 0.55
  // * 90 = 79.5 C, and half a second later the value is about 56 C, so both bounds below are
  // strict. After a further minute it has settled and reads 80.
  gpu_.SetLoad(90);
  gpu_.Advance(500);
  const uint32_t warming = Get(GET_TEMPERATURE_SUR);
  EXPECT_GT(warming, 52u);
  EXPECT_LT(warming, 80u);
  gpu_.Advance(60000);
  EXPECT_EQ(Get(GET_TEMPERATURE_SUR), 80u);  // 79.5 C, rounded

  // On DC the power is capped by the DC limits.
  gpu_.SetPowerSource(1);
  // The load is still 90 %, so the DC maximum of 80000 mW gives 8000 + 72000 * 90 / 100 = 72800
  // mW. The active split ratio follows the power source too and now reads the DC default of 50.
  EXPECT_EQ(gpu_.PowerMilliwatt(), 8000u + (80000u - 8000u) * 90 / 100);
  EXPECT_EQ(Get(GET_GPU_SPLIT_RATIO_ACTIVE_SUR), 50u);
}

// The clock moves in closed form: one long span is the same as many short
// ones, and the longest span a script may ask for lands on exact values.
TEST_F(GpuModelTest, OneSpanEqualsItsPartsUpToTheLongest) {
  // A second GPU with the same load covers the same 4000 ms in 40 steps of 100 ms. Temperatures
  // are compared with a tolerance because the steps round differently, while energy and clock are
  // integers and must match exactly.
  qorahost::KoraxGpu stepped;
  gpu_.SetLoad(90);
  stepped.SetLoad(90);
  gpu_.Advance(4000);
  for (int i = 0; i < 40; ++i) stepped.Advance(100);
  EXPECT_NEAR(gpu_.TemperatureExactC(), stepped.TemperatureExactC(), 1e-9);
  // The gap to the target shrinks by exp(-t / 3000 ms). It begins at 79.5 - 52 = 27.5 C, and after
  // 4000 ms the factor is exp(-4/3), about 0.264, which leaves roughly 72.25 C.
  EXPECT_NEAR(gpu_.TemperatureExactC(), 79.5 - 27.5 * std::exp(-4.0 / 3), 1e-9);  // from 52 C towards 79.5 C
  EXPECT_EQ(gpu_.Energy(), stepped.Energy());
  EXPECT_EQ(gpu_.now(), stepped.now());

  // The energy already counted is subtracted so that the long span is checked by itself. The power
  // is widened to 64 bits before multiplying: 104300 mW over a day of 86400000 ms is about 9.0e12,
  // far beyond 32 bits.
  const uint64_t before = gpu_.Energy();
  gpu_.Advance(qorahost::kMaxAdvanceMs);
  EXPECT_EQ(gpu_.now(), 4000 + qorahost::kMaxAdvanceMs);
  EXPECT_EQ(gpu_.Energy() - before, uint64_t(gpu_.PowerMilliwatt()) * qorahost::kMaxAdvanceMs);
  // Exact equality holds here because the remaining gap is multiplied by exp(-28800), which is
  // zero in a double. The temperature therefore equals the target itself.
  EXPECT_EQ(gpu_.TemperatureExactC(), 79.5);
  EXPECT_EQ(Get(GET_TEMPERATURE_SUR), 80u);

  gpu_.SetLoad(0);
  gpu_.Advance(0);
  EXPECT_EQ(gpu_.TemperatureExactC(), 79.5);  // no time, no change
  // At load 0 the target is 30 C and the gap 49.5 C. After 3000 ms the gap is divided by e, so
  // about 48.2 C is expected.
  gpu_.Advance(3000);
  EXPECT_NEAR(gpu_.TemperatureExactC(), 30 + 49.5 / std::exp(1.0), 1e-9);  // one time constant
}

// SetField serves the script's 'gpu' lines and is wider than the SET primitives: it takes
// 4294967295 for a TGP maximum, where the primitive for the AC maximum refuses 200000. A script
// can thus put the GPU into states the module could not reach. Refused fields return false and
// change nothing, as the last two checks confirm.
TEST_F(GpuModelTest, SetFieldTakesWhatTheScriptLanguageOffers) {
  EXPECT_TRUE(gpu_.SetField("load", 100));
  EXPECT_EQ(*gpu_.Field("utilization"), 100);
  EXPECT_TRUE(gpu_.SetField("tgp-max-dc", 4294967295));
  EXPECT_EQ(gpu_.setting(qorahost::kTgpMaxDc), 4294967295u);
  EXPECT_FALSE(gpu_.SetField("load", 101));
  EXPECT_FALSE(gpu_.SetField("tgp-max-ac", -1));
  EXPECT_FALSE(gpu_.SetField("temperature", 40));
  EXPECT_EQ(gpu_.setting(qorahost::kTgpMaxAc), 115000u);
  EXPECT_EQ(*gpu_.Field("utilization"), 100);
}

// ---------------------------------------------------------------------------
// Output.

TEST(QoraHostOutput, ColourFollowsTheModeTheTerminalAndTheEnvironment) {
  using qorahost::ColorMode;
  // Null means that the variable is not set, which differs from an empty string. In automatic mode
  // a terminal is required, and either a non-empty NO_COLOR or TERM=dumb turns colour off; the
  // modes 'always' and 'never' override all three inputs.
  const struct {
    ColorMode mode;
    bool terminal;
    const char* noColor;
    const char* term;
    bool colour;
  } kCases[] = {
      {ColorMode::kAuto, true, nullptr, "xterm-256color", true},
      {ColorMode::kAuto, true, nullptr, nullptr, true},
      {ColorMode::kAuto, false, nullptr, "xterm", false},
      {ColorMode::kAuto, true, "1", "xterm", false},
      {ColorMode::kAuto, true, "", "xterm", true},  // set but empty: no effect
      {ColorMode::kAuto, true, nullptr, "dumb", false},
      {ColorMode::kAlways, false, "1", "dumb", true},
      {ColorMode::kNever, true, nullptr, "xterm", false},
  };
  for (const auto& c : kCases) {
    // Prints unset variables as "(unset)", so that a failing row with an empty NO_COLOR can be
    // told from one without the variable.
    SCOPED_TRACE(testing::Message() << int(c.mode) << " " << c.terminal << " " << (c.noColor ? c.noColor : "(unset)")
                                    << " " << (c.term ? c.term : "(unset)"));
    EXPECT_EQ(qorahost::ColorWanted(c.mode, c.terminal, c.noColor, c.term), c.colour);
  }
}

TEST(QoraHostOutput, ErrorsAreTextOnTheirStreamOrJsonOnTheOne) {
  std::ostringstream out;
  std::ostringstream err;
  qorahost::Reporter text(out, err, /*json=*/false, /*color=*/true);
  // Colour is on for this reporter, yet the error arrives without escape sequences. The second
  // argument is the exit status; the text form leaves it out, and the JSON form below prints it as
  // exitCode.
  text.Error("qora-host: cannot read x: No such file or directory", 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "qora-host: cannot read x: No such file or directory\n");

  // A text never reaches the terminal with its control bytes.
  err.str("");
  // Covers four kinds of byte: ESC and DEL are single control bytes, C2 9B is the UTF-8 form of
  // the control character U+009B, and FF is not valid UTF-8. Each comes out as a visible escape,
  // while the accented letter is printed unchanged.
  text.Error("s.qs:1: unknown command '\x1b[2J\x7f\xc2\x9b\xff' (\xc3\xa9)", 2);
  EXPECT_EQ(err.str(), "s.qs:1: unknown command '\\x1B[2J\\x7F\\u009B\\xFF' (\xc3\xa9)\n");
  // Tabs and line breaks in the text are kept, but a carriage return is escaped because it would
  // let later text overwrite the line. The reporter's own colour codes are added after the
  // escaping, or they would be made visible too.
  text.Emit(qorahost::EntryKind::kNote, "tab\tand\nnewline\r");
  EXPECT_EQ(out.str(), "\x1b[35mtab\tand\nnewline\\x0D\x1b[0m\n");

  // JSON begins with the start object, before an error too.
  out.str("");
  // Both streams are given, but in JSON mode the error goes to the first one, so a reader of the
  // output finds every object in one place. The keys are expected in alphabetical order.
  qorahost::Reporter json(out, err, /*json=*/true, /*color=*/false);
  json.SetVersion("1.2.3");
  json.Error("s.qs:1: unknown \"x\"", 2);
  EXPECT_EQ(out.str(),
            "{\"kind\":\"start\",\"schema\":1,\"text\":\"qora-host 1.2.3\",\"version\":\"1.2.3\"}\n"
            "{\"exitCode\":2,\"kind\":\"error\",\"text\":\"s.qs:1: unknown \\\"x\\\"\"}\n");
}

// ---------------------------------------------------------------------------
// The timeline's time axis: one label a tick, each at its own place, however
// short the span (a log's calls may all fall within a few milliseconds).

TEST(QoraHostTimeline, TimeAxisTicksAreDistinctForShortSpans) {
  // The spans run from 2 ms, where a label rounded to seconds would repeat, to 250 seconds, where
  // an axis needs much coarser steps.
  for (const uint64_t spanMs : {uint64_t(2), uint64_t(7), uint64_t(1800), uint64_t(250000)}) {
    qorahost::Timeline timeline;
    timeline.SetFromLog(true);
    // Two marks, at 0 and at the end, are enough to fix the length of the axis.
    timeline.Mark({0, qorahost::MarkKind::kCreate, "create", "QORA_OK", "log:1", "create"});
    timeline.Mark({spanMs, qorahost::MarkKind::kDestroy, "destroy", "QORA_OK", "log:2", "destroy"});
    const std::string svg = timeline.Svg("log");
    // Takes the x position and the label of each tick out of the SVG. The pattern depends on the
    // attribute order, so a change in how ticks are written has to be followed here.
    const std::regex tick("<text x=\"([0-9.]+)\" y=\"[0-9.]+\" class=\"tick\" text-anchor=\"middle\">([^<]*)</text>");
    std::set<std::string> places;
    std::set<std::string> labels;
    // Counts the matches, whereas the two sets drop duplicates: if two ticks shared a place or a
    // label, the set would be smaller than this count.
    size_t ticks = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tick); it != std::sregex_iterator(); ++it) {
      places.insert((*it)[1]);
      labels.insert((*it)[2]);
      ++ticks;
    }
    // Guards the comparisons below, which would also hold if the pattern matched nothing and all
    // three sizes were 0.
    EXPECT_GE(ticks, 2u) << spanMs << " ms";
    EXPECT_EQ(places.size(), ticks) << spanMs << " ms: two ticks at one place";
    EXPECT_EQ(labels.size(), ticks) << spanMs << " ms: two ticks with one label";
  }
}

// ---------------------------------------------------------------------------
// The verdict: the exit status and the line, from the counts of a run.

TEST(QoraHostVerdict, ExitStatusAndLineFollowTheCounts) {
  const struct {
    // Filled by position, in this order: scripts, expectations met, expectations failed,
    // violations, report only, the reason for exit status 2, primitives the GPU lacked, calls
    // explained. Fields added to the struct belong at the end, or the rows change their meaning
    // without a compiler error.
    qorahost::RunCounts counts;
    int exitCode;
    const char* text;
  } kCases[] = {
      {{1, 3, 0, 0, false, ""}, 0, "PASS: 3 expectations met, 0 violations"},
      {{1, 1, 0, 0, false, ""}, 0, "PASS: 1 expectation met, 0 violations"},
      {{1, 2, 1, 0, false, ""}, 1, "FAIL: 2 expectations met, 1 failed, 0 violations (exit status 1: an expectation failed)"},
      {{1, 0, 2, 0, false, ""}, 1, "FAIL: 0 expectations met, 2 failed, 0 violations (exit status 1: expectations failed)"},
      {{1, 4, 0, 1, false, ""}, 1, "FAIL: 4 expectations met, 0 failed, 1 violation (exit status 1: violations fail the run)"},
      {{1, 4, 0, 2, true, ""}, 0, "PASS: 4 expectations met, 2 violations (report only: violations do not fail the run)"},
      {{1, 0, 1, 2, false, ""}, 1,
       "FAIL: 0 expectations met, 1 failed, 2 violations (exit status 1: an expectation failed, and violations fail "
       "the run)"},
      {{3, 7, 0, 0, false, ""}, 0, "PASS: 3 scripts, 7 expectations met, 0 violations"},
      {{1, 9, 0, 0, true, "", 1}, 1,
       "FAIL: 9 expectations met, 0 failed, 0 violations (exit status 1: the simulated GPU lacked a primitive)"},
      {{1, 1, 0, 0, false, "a wrong line in the shell's input"}, 2,
       "FAIL: 1 expectation met, 0 failed, 0 violations (exit status 2: a wrong line in the shell's input)"},
      // explain: the calls read back from a log in place of the expectations.
      {{1, 0, 0, 0, false, "", 0, 12}, 0, "PASS: 12 calls explained, 0 violations"},
      {{1, 0, 0, 1, false, "", 0, 1}, 1,
       "FAIL: 1 call explained, 1 violation (exit status 1: the log breaks the contract)"},
      {{1, 0, 0, 3, true, "", 0, 5}, 0,
       "PASS: 5 calls explained, 3 violations (report only: violations do not fail the run)"},
  };
  // The rows show the ranking: a wrong input gives 2, and failed expectations, violations or a
  // lacking primitive give 1. Report only lifts the violations and nothing else, as the row with a
  // lacking primitive still fails. Counts of one take the singular, and the failed count is
  // printed only in a FAIL line.
  for (const auto& c : kCases) {
    const qorahost::Verdict verdict = qorahost::Judge(c.counts);
    EXPECT_EQ(verdict.text, c.text);
    EXPECT_EQ(verdict.exitCode, c.exitCode) << c.text;
    EXPECT_EQ(verdict.ok, c.exitCode == 0) << c.text;
  }
}

// ---------------------------------------------------------------------------
// The Windows console, played: what qora-host decides from the console's
// answers (colour, line input, Ctrl-C), on every system.

using qorahost::ConsoleApi;
using qorahost::PromptLine;
using qorahost::Stream;

// Stands in for the system's console: the flags say how it behaves, `reads` holds what the user
// types, and the counters record what the code under test asked of it.
class FakeConsole final : public ConsoleApi {
 public:
  struct Piece {
    ReadResult result;
    std::string text;
  };

  // A false result means that the stream is not a console, as when it is redirected to a file. The
  // mode is then left unwritten.
  bool GetMode(Stream stream, uint32_t* mode) override {
    if (!console[size_t(stream)]) return false;
    *mode = mode_[size_t(stream)];
    return true;
  }
  bool SetMode(Stream stream, uint32_t mode) override {
    // Counted before the refusal below, so an attempt that fails still shows. The colour test uses
    // this to tell "tried and was refused" from "did not try".
    ++setModeCalls;
    // An old console refuses the whole mode when the escape-sequence bit is set. Input is exempt
    // because on Windows the same bit in an input mode means echo, which old consoles do support.
    if (!acceptsVirtualTerminal && (mode & qorahost::kConsoleVirtualTerminal) != 0 && stream != Stream::kIn) {
      return false;
    }
    mode_[size_t(stream)] = mode;
    return true;
  }
  ReadResult Read(std::string* text) override {
    // Once the prepared pieces are used up the console reports failure, so a loop that reads too
    // far ends instead of hanging.
    if (reads.empty()) return ReadResult::kFailed;
    const Piece next = reads.front();
    reads.erase(reads.begin());
    *text = next.text;
    return next.result;
  }
  void AwaitInterrupt() override { ++awaited; }
  const char* Environment(const char* name) override {
    if (std::strcmp(name, "NO_COLOR") == 0) return noColor;
    if (std::strcmp(name, "TERM") == 0) return term;
    return nullptr;
  }
  uint32_t mode(Stream stream) const { return mode_[size_t(stream)]; }

  // Indexed by the Stream value, like mode_, so the enumeration's order and this size of three
  // belong together.
  bool console[3] = {true, true, true};
  bool acceptsVirtualTerminal = true;
  const char* noColor = nullptr;
  const char* term = nullptr;
  std::vector<Piece> reads;
  int setModeCalls = 0;
  int awaited = 0;

 private:
  uint32_t mode_[3] = {0, 0x0003, 0x0003};  // output: processed, wrap at the end of a line
};

TEST(QoraHostConsole, ColourNeedsAConsoleThatTakesEscapeSequences) {
  using qorahost::ColorMode;
  constexpr uint32_t kVt = qorahost::kConsoleVirtualTerminal;
  // Each row gives the answer and also the side effects. An old console is asked once and keeps
  // its mode; a redirected stream, NO_COLOR and 'never' must not touch the mode at all. With
  // 'always' the answer is yes even when the console refuses.
  const struct {
    const char* what;
    ColorMode mode;
    bool console;
    bool acceptsVt;
    const char* noColor;
    bool colour;
    bool vtSwitchedOn;  // the console's mode afterwards
    int setModeCalls;
  } kCases[] = {
      {"auto, a console that takes them", ColorMode::kAuto, true, true, nullptr, true, true, 1},
      {"auto, an old console", ColorMode::kAuto, true, false, nullptr, false, false, 1},
      {"auto, redirected", ColorMode::kAuto, false, true, nullptr, false, false, 0},
      {"auto, NO_COLOR", ColorMode::kAuto, true, true, "1", false, false, 0},
      {"always, redirected", ColorMode::kAlways, false, true, nullptr, true, false, 0},
      {"always, an old console", ColorMode::kAlways, true, false, "1", true, false, 1},
      {"never, a console", ColorMode::kNever, true, true, nullptr, false, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeConsole console;
    console.console[size_t(Stream::kOut)] = c.console;
    console.acceptsVirtualTerminal = c.acceptsVt;
    console.noColor = c.noColor;
    EXPECT_EQ(qorahost::ConsoleColor(c.mode, console, Stream::kOut), c.colour);
    EXPECT_EQ((console.mode(Stream::kOut) & kVt) != 0, c.vtSwitchedOn);
    // The mode has to be read and written back with one bit added. Writing the bit alone would
    // lose the output processing and line wrap that were set before.
    EXPECT_EQ(console.mode(Stream::kOut) & ~kVt, 0x0003u);  // the other bits stay
    EXPECT_EQ(console.setModeCalls, c.setModeCalls);
  }

  // Already on (a terminal that enables them itself): nothing to change.
  FakeConsole on;
  // This preparation goes through SetMode itself and raises the counter, which is why the counter
  // is set back before the check.
  ASSERT_TRUE(on.SetMode(Stream::kErr, 0x0003 | kVt));
  on.setModeCalls = 0;
  EXPECT_TRUE(qorahost::ConsoleColor(ColorMode::kAuto, on, Stream::kErr));
  EXPECT_EQ(on.setModeCalls, 0);
  // TERM=dumb says no, as on a terminal.
  FakeConsole dumb;
  dumb.term = "dumb";
  EXPECT_FALSE(qorahost::ConsoleColor(ColorMode::kAuto, dumb, Stream::kOut));
}

TEST(QoraHostConsole, LineInputEndsAtCtrlZAndCancelsAtCtrlC) {
  using Kind = PromptLine::Kind;
  using R = ConsoleApi::ReadResult;
  // `reads` is what the console delivers piece by piece, and `awaited` how often the reader has to
  // wait for the Ctrl-C notice. A piece without a line end means that more is to come: the two
  // pieces of the third row are joined into one line. Ctrl-Z ends the input only as the first
  // character of a line.
  const struct {
    const char* what;
    std::vector<FakeConsole::Piece> reads;
    Kind kind;
    std::string text;
    int awaited;
  } kCases[] = {
      {"a line", {{R::kText, "get NTMP\r\n"}}, Kind::kLine, "get NTMP", 0},
      {"an empty line", {{R::kText, "\r\n"}}, Kind::kLine, "", 0},
      {"a line in pieces", {{R::kText, "note \xce\xa9"}, {R::kText, "\xe4\xb8\xad\r\n"}}, Kind::kLine,
       "note \xce\xa9\xe4\xb8\xad", 0},
      {"Ctrl-Z, Enter", {{R::kText, "\x1a\r\n"}}, Kind::kEnd, "", 0},
      {"Ctrl-Z after text is text", {{R::kText, "note a\x1a\r\n"}}, Kind::kLine, "note a\x1a", 0},
      {"Ctrl-C", {{R::kInterrupted, ""}}, Kind::kCancelled, "", 1},
      {"Ctrl-C after a piece", {{R::kText, "get"}, {R::kInterrupted, ""}}, Kind::kCancelled, "", 1},
      {"the console is gone", {{R::kFailed, ""}}, Kind::kEnd, "", 0},
      {"a read of nothing", {{R::kText, ""}}, Kind::kEnd, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeConsole console;
    console.reads = c.reads;
    const PromptLine line = qorahost::ReadConsoleLine(console);
    EXPECT_EQ(line.kind, c.kind);
    EXPECT_EQ(line.text, c.text);
    EXPECT_FALSE(line.cancelledText);  // the console drops what was typed
    // On an interrupted read the reader must wait for the interrupt handler once, so that the
    // Ctrl-C is counted before the prompt goes on. Waiting after an ordinary read could block for
    // good.
    EXPECT_EQ(console.awaited, c.awaited);
    // Shows that the reader went on until the line was complete and left no piece for the next
    // prompt.
    EXPECT_TRUE(console.reads.empty());
  }

  // The shell reads with line input, echo and Ctrl-C as an event, whatever
  // the console had; without a console there is nothing to set.
  FakeConsole console;
  ASSERT_TRUE(qorahost::PrepareConsoleInput(console));
  // The fake's input mode starts at 0, so the three bits can come only from the call, and the
  // exact comparison also rules out extra ones.
  EXPECT_EQ(console.mode(Stream::kIn), qorahost::kConsoleProcessedInput | qorahost::kConsoleLineInput |
                                           qorahost::kConsoleEchoInput);
  console.console[size_t(Stream::kIn)] = false;
  EXPECT_FALSE(qorahost::PrepareConsoleInput(console));
}

TEST(QoraHostConsole, ASecondCtrlCWhileACommandRunsEndsTheProgram) {
  // Arrive answers whether the program goes on: true means the Ctrl-C was noted, false that the
  // program should end now. Take reports a noted Ctrl-C at the prompt and clears it, so the second
  // Take finds nothing.
  qorahost::InterruptCounter counter;
  EXPECT_TRUE(counter.Arrive());  // at the prompt, any number
  EXPECT_TRUE(counter.Arrive());
  EXPECT_TRUE(counter.Take());
  EXPECT_FALSE(counter.Take());

  counter.Arrive();  // before the command: forgotten when it begins
  // Starting a command resets the count. Without that, the Ctrl-C from the prompt would count as
  // the first, and a single one during the command would already end the program.
  counter.BeginCommand();
  EXPECT_TRUE(counter.Arrive());
  EXPECT_FALSE(counter.Arrive());
  // Tells the shell that a Ctrl-C came while the command ran, and returns the counter to the
  // prompt's rule, where repeated ones are harmless.
  EXPECT_TRUE(counter.EndCommand());

  counter.BeginCommand();
  EXPECT_FALSE(counter.EndCommand());
  EXPECT_TRUE(counter.Arrive());  // the prompt again
  EXPECT_TRUE(counter.Arrive());
}

// ---------------------------------------------------------------------------
// Contract audit, fed by hand: the form of each call, and the model's
// differences. The conversations run at trace level 0 unless a test raises
// it, so that the contract gives lines only where a test writes them.

class AuditTest : public ::testing::Test {
 protected:
  // Findings are kept as plain text in the order they are reported, since some tests look at
  // found_[0] or compare the whole list. The interface record is filled with the host's real
  // functions, so that the checks of the record itself stay quiet.
  AuditTest() {
    audit_.SetSink([this](const qorahost::Violation& v) { found_.push_back(v.what); });
    iface_.interfaceType = kQoraInterfaceType;
    iface_.interfaceVersion = kQoraInterfaceVersion;
    iface_.recordSize = kQoraInterfaceSize;
    iface_.traceWrite = qora::HostTraceWrite();
    iface_.sendEvent = qora::HostSendEvent();
    iface_.registerEvent = qora::HostRegisterEvent();
    iface_.executePrimitive = qora::HostExecutePrimitive();
  }

  // A call into the module; GET and SET get hostRecord_, events `data`.
  void Begin(qorahost::OpKind kind, uint64_t participant = 0, uint32_t code = 0, QoraData* data = nullptr,
             uint32_t eventType = 0) {
    qorahost::Operation op;
    op.kind = kind;
    op.label = "test";
    op.participant = participant;
    op.eventType = eventType;
    // p1_ points at this member, so the code must be stored before the audit reads it. Members are
    // used rather than locals because the pointers in the operation are still followed when End
    // runs.
    code_ = code;
    op.iface = &iface_;
    op.p1 = &p1_;
    // The audit gets a pointer and not a copy. A test plays the module's answer by changing
    // hostValue_ between Begin and End.
    op.hostRecord = kind == qorahost::OpKind::kEvent ? data : &hostRecord_;
    audit_.Begin(std::move(op));
  }

  // Describes a host call as the module would make it. The defaults suit most primitives; the TGP
  // maximum expects instance 0, which tests pass explicitly.
  qora::ServiceCall Primitive(uint64_t participant, uint16_t id, uint8_t instance = kQoraNoInstance,
                              uint16_t domain = kQoraDomainD0) {
    qora::ServiceCall call;
    call.kind = qora::ServiceKind::kExecutePrimitive;
    call.participantId = participant;
    call.primitiveId = id;
    call.instance = instance;
    call.domain = domain;
    return call;
  }

  // `answer` is written into the response before the host answers.
  void Execute(const qora::ServiceCall& call, QoraData* request, QoraData* response, int32_t status = QORA_OK,
               std::optional<uint32_t> answer = std::nullopt) {
    // Keeps the order of a real call: the audit sees the request, the host writes its answer, and
    // the audit then sees the result. Pass `answer` only with a response whose buffer holds at
    // least four bytes, as the copy does not look at the record.
    audit_.OnPrimitive(call, request, response);
    if (answer) std::memcpy(response->buffer, &*answer, 4);
    audit_.OnPrimitiveAnswered(call, status, response);
  }

  // The defaults, enable 1 and action type 82, are what the contract asks for; tests override one
  // to get a finding. The host is taken to answer QORA_OK.
  void Register(uint64_t participant, uint32_t event, uint8_t enable = 1, uint32_t actionType = 82) {
    qora::ServiceCall call;
    call.kind = qora::ServiceKind::kRegisterEvent;
    call.participantId = participant;
    call.eventType = event;
    call.enable = enable;
    call.actionType = actionType;
    call.domain = kQoraDomainD0;
    audit_.OnRegisterEvent(call, QORA_OK);
  }

  void Send(QoraData* data) {
    qora::ServiceCall call;
    call.kind = qora::ServiceKind::kSendEvent;
    call.participantId = kQoraHostParticipant;
    call.eventType = QORA_EVENT_PARTICIPANT_CREATE;
    call.domain = kQoraDomainD0;
    audit_.OnSendEvent(call, data, QORA_OK);
  }

  // The switches carry a UINT32 zero. Changing this value would bring a finding into every test
  // that starts with a create.
  void SwitchNvapi(uint16_t primitive) {
    uint32_t zero = 0;
    QoraData request{QORA_DATA_UINT32, &zero, 4, 4};
    QoraData response{QORA_DATA_VOID, nullptr, 0, 0};
    Execute(Primitive(1, primitive), &request, &response);
  }

  // The list request with an empty list, then the participant's announcement.
  void Announce(int32_t domainType) {
    // The response keeps its data length of 0 and nothing is written into it, which is how the
    // list comes back empty and the announcement becomes due.
    std::vector<char> list(qora::kAutoEnumFirstSize, '\0');
    QoraData response{QORA_DATA_STRING, list.data(), uint32_t(list.size()), 0};
    Execute(Primitive(1, GET_AUTO_ENUM_LIST), nullptr, &response);
    // The record is built from the contract's own table, so its name and GUID fit by construction.
    // The type must be one that the table knows, as the result of the lookup is dereferenced at
    // once.
    ParticipantCreateRecord record = qora::ParticipantRecord(*qora::FindParticipant(domainType));
    QoraData data{QORA_DATA_STRUCTURE, &record, sizeof record, sizeof record};
    Send(&data);
  }

  // A clean start-up and binding, as the module does them.
  void CreateAndBind() {
    // The order is part of the contract: NVAPI is disabled and enabled again, KORAX is announced
    // before the MCP participant, and the verbosity registration precedes the power-source one.
    // Swapping two of these lines gives findings in every test that calls this method.
    Begin(qorahost::OpKind::kCreate);
    SwitchNvapi(SET_NVAPI_ACTION_STATE_DISABLE);
    SwitchNvapi(SET_NVAPI_ACTION_STATE_ENABLE);
    Announce(QORA_DOMAIN_TYPE_KORAX);
    Announce(QORA_DOMAIN_TYPE_DGFXMCP);
    Register(kQoraVerbosityParticipant, QORA_EVENT_LOG_VERBOSITY_CHANGED);
    Register(1, QORA_EVENT_OS_POWER_SOURCE_CHANGED);
    audit_.End(QORA_OK, nullptr);

    // The first GET binds participant 0x10. Before its own primitive the module asks for the
    // participant's type (44 is QORA_DOMAIN_TYPE_KORAX) and registers for its unregister event.
    Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NTMP"));
    uint32_t type = 0;
    QoraData typeResponse{QORA_DATA_UINT32, &type, 4, 0};
    Execute(Primitive(0x10, GET_PARTICIPANT_TYPE), nullptr, &typeResponse, QORA_OK, 44);
    Register(0x10, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE);
    uint32_t temperature = 0;
    QoraData voidRequest{QORA_DATA_VOID, nullptr, 0, 0};
    QoraData answer{QORA_DATA_UINT32, &temperature, 4, 4};
    Execute(Primitive(0x10, GET_TEMPERATURE_SUR), &voidRequest, &answer, QORA_OK, 52);
    hostValue_ = temperature;  // the module's copy into the host's response
    audit_.End(QORA_OK);
    // Back to the value the SET tests send; it also appears in the trace line "using value:
    // 90000".
    hostValue_ = 90000;
  }

  // Delivers an event that must cause no host call. Verbosity changes are addressed to a
  // participant of their own, the others to participant 1. The value stays in effect for later
  // calls, as both the cached power source and the trace level live in the audit.
  void Event(uint32_t type, int32_t value) {
    QoraData data{QORA_DATA_UINT32, &value, 4, 4};
    Begin(qorahost::OpKind::kEvent, type == QORA_EVENT_LOG_VERBOSITY_CHANGED ? kQoraVerbosityParticipant : 1, 0,
          &data, type);
    audit_.End(QORA_OK);
  }

  // Writes a well-formed line, so that a finding can come only from the level, function or message
  // under test. The buffer may be longer than the text, here by 20 bytes, provided that both
  // lengths state the same size.
  void Trace(int32_t level, const char* function, const char* message) {
    qora::TraceLine line;
    line.level = level;
    line.type = QORA_DATA_STRING;
    line.text = std::string("KOR_NVAPI:[") + function + "@nvapi_action.cpp#321]<5 ms>: " + message + "\n";
    line.bufferLength = line.dataLength = uint32_t(line.text.size() + 20);
    line.nulTerminated = true;
    audit_.OnTrace(line);
  }

  bool Found(const std::string& part) const {
    for (const std::string& f : found_)
      if (f.find(part) != std::string::npos) return true;
    return false;
  }

  // Serves as the failure message and, compared with an exact text, as proof that nothing else was
  // found. Each finding ends with a line break, which such expected texts must include.
  std::string All() const {
    std::string all;
    for (const std::string& f : found_) all += f + "\n";
    return all;
  }

  qorahost::ContractAudit audit_;
  std::vector<std::string> found_;
  ActionInterface iface_{};
  uint32_t code_ = 0;
  // Points at code_, so Begin changes the code by assigning that member; the record itself stays
  // the same for all calls.
  QoraData p1_{QORA_DATA_UINT32, &code_, 4, 4};
  uint32_t hostValue_ = 90000;
  QoraData hostRecord_{QORA_DATA_UINT32, &hostValue_, 4, 4};
};

// The counterpart of the tests below: the same kinds of call done correctly must give no finding.
TEST_F(AuditTest, CleanConversationHasNoFindings) {
  CreateAndBind();
  Event(QORA_EVENT_OS_POWER_SOURCE_CHANGED, 1);
  EXPECT_EQ(audit_.bound(), 0x10u);
  EXPECT_EQ(audit_.powerSource(), 1);

  // The power source is now DC, so NPLH must go to the DC primitive with instance 0, and the
  // request must be hostRecord_ itself rather than a copy.
  Begin(qorahost::OpKind::kSet, 0x10, QoraCode("NPLH"));
  QoraData voidResponse{QORA_DATA_VOID, nullptr, 0, 0};
  Execute(Primitive(0x10, SET_TGP_MAX_DC_SUR, 0), &hostRecord_, &voidResponse);
  audit_.End(QORA_OK);

  // A clear does not pass on the host's record. The module sends one of its own that holds the
  // cached power source, 1 after the event above.
  Begin(qorahost::OpKind::kSet, 0x10, QoraCode("NTPC"));
  uint32_t source = 1;
  QoraData sourceRecord{QORA_DATA_UINT32, &source, 4, 4};
  Execute(Primitive(0x10, SET_TPG_TPP_LIMIT_CLEAR_SUR), &sourceRecord, &voidResponse);
  audit_.End(QORA_OK);

  // At trace level 2 a refused power source writes the row's two warnings.
  Event(QORA_EVENT_LOG_VERBOSITY_CHANGED, 2);
  // The event with the unknown source 5 is itself accepted. The refusal comes with the next GET,
  // which makes no host call and returns QORA_E_INVALID_REQUEST_TYPE.
  Event(QORA_EVENT_OS_POWER_SOURCE_CHANGED, 5);
  Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NTPP"));
  Trace(2, "KorAx_GetTPPLimit", "Warning: Unexpected value for power source, unable to get TPP_LIMIT");
  Trace(2, "KorAx_GetTPPLimit", "Warning: GET_TPG_TPP_LIMIT failed for NVAPI KOR");
  audit_.End(QORA_E_INVALID_REQUEST_TYPE);

  // An unknown action code ends with QORA_E_NOT_IMPLEMENTED, with no host call and, at trace level
  // 2, no line.
  Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NOPE"));
  audit_.End(QORA_E_NOT_IMPLEMENTED);
  EXPECT_TRUE(found_.empty()) << All();
}

struct TraceCase {
  const char* name;
  int32_t level;
  uint32_t type;
  // Signed, because the row about lengths needs a data length three below the buffer's size; 0
  // gives the correct, equal lengths.
  int32_t lengthSkew;  // data length minus buffer length
  bool nul;
  const char* text;
  const char* finding;
};

// Each line is sent during a GET of an unknown code, which needs no host call, so the line is the
// one thing out of order. The trace level is still 0 and a bad line may cause further findings, so
// the test searches for the expected one instead of counting.
TEST_F(AuditTest, FlagsEveryBadTraceLine) {
  static constexpr TraceCase kCases[] = {
      {"type", 3, QORA_DATA_BINARY, 0, true, "KOR_NVAPI:[F@kor_iface.cpp#1]<1 ms>: Info: x\n", "record type QORA_DATA_BINARY(7)"},
      {"lengths", 3, QORA_DATA_STRING, -3, true, "KOR_NVAPI:[F@kor_iface.cpp#1]<1 ms>: Info: x\n", "both must be the buffer size"},
      {"nul", 3, QORA_DATA_STRING, 0, false, "KOR_NVAPI:[F@kor_iface.cpp#1]<1 ms>: Info: x\n", "no NUL"},
      {"level word", 2, QORA_DATA_STRING, 0, true, "KOR_NVAPI:[F@kor_iface.cpp#1]<1 ms>: Info: x\n", "does not begin \"Warning: \""},
      {"above the trace level", 4, QORA_DATA_STRING, 0, true, "KOR_NVAPI:[F@kor_iface.cpp#1]<1 ms>: Debug: x\n",
       "trace line the contract does not write (level 4, F) \"Debug: x\""},
      {"level range", 5, QORA_DATA_STRING, 0, true, "KOR_NVAPI:[F@kor_iface.cpp#1]<1 ms>: Debug: x\n", "level 5 (1..4)"},
      {"format", 1, QORA_DATA_STRING, 0, true, "Error: no prefix\n", "not in the line format"},
      {"module", 1, QORA_DATA_STRING, 0, true, "KOR_NVAPX:[F@kor_iface.cpp#1]<1 ms>: Error: x\n", "module name"},
      {"source", 1, QORA_DATA_STRING, 0, true, "KOR_NVAPI:[F@C:\\src\\kor_iface.cpp#1]<1 ms>: Error: x\n", "source unit"},
      {"newline", 1, QORA_DATA_STRING, 0, true, "KOR_NVAPI:[F@kor_iface.cpp#1]<1 ms>: Error: x", "newline"},
  };
  CreateAndBind();
  for (const TraceCase& c : kCases) {
    SCOPED_TRACE(c.name);
    found_.clear();
    qora::TraceLine line;
    line.level = c.level;
    line.type = c.type;
    line.text = c.text;
    // The buffer's size includes the terminating NUL, hence the one added to the text. The row
    // "lengths" then reports three bytes less as its data length.
    line.bufferLength = uint32_t(line.text.size() + 1);
    line.dataLength = uint32_t(int32_t(line.bufferLength) + c.lengthSkew);
    line.nulTerminated = c.nul;
    Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NOPE"));
    audit_.OnTrace(line);
    audit_.End(QORA_E_NOT_IMPLEMENTED);
    EXPECT_TRUE(Found(c.finding)) << All();
  }
}

// The model's differences in the lines: a line missing, one that differs,
// one the contract does not write.
TEST_F(AuditTest, FlagsLinesThatDifferFromTheContract) {
  // No power-source event has arrived, so the contract refuses NTPP and expects two warnings. The
  // first line has the wrong level, the second the wrong function, and the third is one too many:
  // three findings, since lines are compared in order and a wrong one still uses up its place.
  CreateAndBind();
  Event(QORA_EVENT_LOG_VERBOSITY_CHANGED, 2);
  Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NTPP"));
  Trace(1, "KorAx_GetTPPLimit", "Error: Unexpected value for power source, unable to get TPP_LIMIT");
  Trace(2, "KorAx_GetTPP", "Warning: GET_TPG_TPP_LIMIT failed for NVAPI KOR");
  Trace(2, "KorAx_GetTPPLimit", "Warning: one more");
  audit_.End(QORA_E_INVALID_REQUEST_TYPE);
  EXPECT_TRUE(Found("trace line (level 1, KorAx_GetTPPLimit) \"Error: Unexpected value for power source, unable to "
                    "get TPP_LIMIT\", the contract gives (level 2, KorAx_GetTPPLimit) \"Warning: Unexpected value "
                    "for power source, unable to get TPP_LIMIT\""))
      << All();
  EXPECT_TRUE(Found("trace line (level 2, KorAx_GetTPP) \"Warning: GET_TPG_TPP_LIMIT failed for NVAPI KOR\", the "
                    "contract gives (level 2, KorAx_GetTPPLimit) \"Warning: GET_TPG_TPP_LIMIT failed for NVAPI KOR\""))
      << All();
  EXPECT_TRUE(Found("trace line the contract does not write (level 2, KorAx_GetTPPLimit) \"Warning: one more\""))
      << All();
  EXPECT_EQ(found_.size(), 3u) << All();

  found_.clear();
  // Here the first warning is right and the second does not come. A missing line can be noticed
  // only at End, when no more can follow; the 90000 in it is the value of the host's record.
  Begin(qorahost::OpKind::kSet, 0x10, QoraCode("NPLH"));
  Trace(2, "KorAx_SetPl1PowerLimitMax", "Warning: Unexpected value for power source, unable to SET_TGP_MAX");
  audit_.End(QORA_E_INVALID_REQUEST_TYPE);
  EXPECT_EQ(All(), "missing trace line (level 2, KorAx_SetPl1PowerLimitMax) \"Warning: SET_TGP_MAX failed for "
                   "NVAPI KOR, using value: 90000\"\n");
}

TEST_F(AuditTest, FlagsBadPrimitiveCalls) {
  CreateAndBind();
  Event(QORA_EVENT_OS_POWER_SOURCE_CHANGED, 1);
  // One word and one response serve all the calls of this test. The audit compares the module's
  // answer in hostValue_ with what was written here, so the two must stay separate variables.
  uint32_t word = 0;
  QoraData voidRecord{QORA_DATA_VOID, nullptr, 0, 0};
  QoraData answer{QORA_DATA_UINT32, &word, 4, 4};

  // GET NPLH on DC must read 940 with instance 0.
  Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NPLH"));
  Execute(Primitive(0x10, GET_TGP_MAX_AC_SUR, 0), &voidRecord, &answer);
  audit_.End(QORA_OK);
  EXPECT_TRUE(Found("the contract's host call here is execute GET_TGP_MAX_DC_SUR(940) on 0x10, instance 0")) << All();

  found_.clear();
  Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NPLH"));
  // Three faults in one call: instance 255 in place of 0, domain 0x3144 (12612 in decimal), and a
  // host failure that End turns into QORA_OK. Each must have its own finding, so one must not hide
  // the next.
  Execute(Primitive(0x10, GET_TGP_MAX_DC_SUR, 255, 0x3144), &voidRecord, &answer, QORA_E_NOT_SUPPORTED);
  audit_.End(QORA_OK);
  EXPECT_TRUE(Found("instance 255, the contract gives 0")) << All();
  EXPECT_TRUE(Found("domain 12612")) << All();
  EXPECT_TRUE(Found("status QORA_OK(0), the contract gives QORA_E_NOT_SUPPORTED(1002)")) << All();

  // The power-source choice must refuse DC for NPLL: nothing executed.
  found_.clear();
  // NPLL has a primitive for AC only. On DC the contract expects a refusal without a host call, so
  // both the call and the success are wrong.
  Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NPLL"));
  Execute(Primitive(0x10, GET_TGP_MIN_AC_SUR), &voidRecord, &answer);
  audit_.End(QORA_OK);
  EXPECT_TRUE(Found("a host call the contract does not make")) << All();
  EXPECT_TRUE(Found("status QORA_OK(0), the contract gives QORA_E_INVALID_REQUEST_TYPE(1205)")) << All();

  // A GET answers the primitive's bytes, and nothing else.
  found_.clear();
  Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NTMP"));
  Execute(Primitive(0x10, GET_TEMPERATURE_SUR), &voidRecord, &answer, QORA_OK, 52);
  // The host wrote 52 and the module passes on 53. The finding shows the bytes in memory order,
  // lowest first: 35 for 53 against 34 for 52.
  hostValue_ = 53;
  audit_.End(QORA_OK);
  hostValue_ = 90000;
  EXPECT_EQ(All(), "response bytes 35 00 00 00, the contract gives 34 00 00 00\n");

  // SET rows pass the host's record on; the clears send the power source.
  found_.clear();
  // Equal in value but at another address. The audit compares the record's identity, so passing on
  // a copy with the same 90000 is still a finding.
  uint32_t copy = hostValue_;
  QoraData copied{QORA_DATA_UINT32, &copy, 4, 4};
  Begin(qorahost::OpKind::kSet, 0x10, QoraCode("NTPP"));
  Execute(Primitive(0x10, SET_TPG_TPP_LIMIT_DC_SUR), &copied, &voidRecord);
  audit_.End(QORA_OK);
  EXPECT_TRUE(Found("not the host's own record")) << All();

  found_.clear();
  // The request is well formed and 0 would be valid on AC; it is wrong only because the cached
  // power source is 1.
  uint32_t wrongSource = 0;
  QoraData sourceRecord{QORA_DATA_UINT32, &wrongSource, 4, 4};
  Begin(qorahost::OpKind::kSet, 0x10, QoraCode("NPHC"));
  Execute(Primitive(0x10, SET_TGP_MAX_CLEAR_SUR), &sourceRecord, &voidRecord);
  audit_.End(QORA_OK);
  EXPECT_TRUE(Found("power-source record holds 0, the cached power source is 1")) << All();

  // The NVAPI switches carry a UINT32 zero, and an event the module does not
  // follow switches nothing.
  found_.clear();
  uint32_t one = 1;
  QoraData badState{QORA_DATA_UINT32, &one, 4, 4};
  // The module does not follow this event, so a correct call returns QORA_E_NOT_SUPPORTED and asks
  // nothing of the host. The status given to End is therefore right, and the findings concern the
  // primitive alone.
  Begin(qorahost::OpKind::kEvent, 0x10, 0, nullptr, QORA_EVENT_PARTICIPANT_CREATE);
  Execute(Primitive(0x10, SET_NVAPI_ACTION_STATE_DISABLE), &badState, &voidRecord);
  audit_.End(QORA_E_NOT_SUPPORTED);
  EXPECT_TRUE(Found("request value 1, expected 0")) << All();
  EXPECT_TRUE(Found("a host call the contract does not make")) << All();

  // A second create finds the context and executes nothing.
  found_.clear();
  word = 0;
  // The context from CreateAndBind still exists. QORA_E_UNSPECIFIED is the status the contract
  // gives for a second create, so the exact comparison leaves room for the host call and nothing
  // more.
  Begin(qorahost::OpKind::kCreate);
  Execute(Primitive(0x10, GET_TEMPERATURE_SUR), &voidRecord, &answer);
  audit_.End(QORA_E_UNSPECIFIED, nullptr);
  EXPECT_EQ(All(), "a host call the contract does not make\n");
}

// Past a host call out of place, what holds on any path is still checked:
// the answer's bytes against what the host's service wrote, the status
// against those the call may return, each line against the trace level.
TEST_F(AuditTest, GoesOnAfterAHostCallOutOfPlace) {
  CreateAndBind();
  uint32_t word = 0;
  QoraData voidRecord{QORA_DATA_VOID, nullptr, 0, 0};
  QoraData answer{QORA_DATA_UINT32, &word, 4, 4};
  // The module's GET executes the wrong primitive; the host answers 60 with `status`.
  const auto wrong = [&](int32_t status) {
    // The host's answer of 60 goes into `word`. What the module hands back is in hostValue_, which
    // each step below sets between this call and End.
    word = 0;
    Begin(qorahost::OpKind::kGet, 0x10, QoraCode("NRAC"));
    Execute(Primitive(0x10, GET_GPU_SPLIT_RATIO_AC_SUR), &voidRecord, &answer, status, 60);
  };
  const char* wrongPrimitive =
      "the contract's host call here is execute GET_GPU_SPLIT_RATIO_ACTIVE_SUR(1114) on 0x10, instance 255";

  // The wrong primitive, then bytes of the module's own.
  wrong(QORA_OK);
  // 12345 is 0x3039 and reads 39 30 00 00 in memory, while the host's 60 is 3C 00 00 00. The
  // answer is held against the primitive that was executed, as the contract's own path has been
  // left.
  hostValue_ = 12345;
  audit_.End(QORA_OK);
  EXPECT_EQ(All(), std::string(wrongPrimitive) +
                       "\nresponse bytes 39 30 00 00, the host's service wrote 3C 00 00 00 (execute "
                       "GET_GPU_SPLIT_RATIO_AC_SUR(1112))\n");

  // The host's bytes passed on: only the call out of place.
  found_.clear();
  wrong(QORA_OK);
  hostValue_ = 60;
  audit_.End(QORA_OK);
  EXPECT_EQ(All(), std::string(wrongPrimitive) + "\n");

  // A failure passed on is a status the call may return; one of the
  // module's own making that the contract never gives is not, nor is a
  // success when the host's last answer failed, nor a wrong data length.
  const struct {
    int32_t hostStatus;
    // The status the module returns. It may repeat the host's failure; a failure after a
    // successful answer, or a success after a failed one, is a finding.
    int32_t returned;
    uint32_t dataLength;
    const char* finding;  // besides the call out of place; null: none
  } kStatuses[] = {
      {QORA_E_NOT_SUPPORTED, QORA_E_NOT_SUPPORTED, 4, nullptr},
      {QORA_OK, QORA_E_NOT_SUPPORTED, 4, "status QORA_E_NOT_SUPPORTED(1002), which the contract does not give here"},
      {QORA_E_NOT_SUPPORTED, QORA_OK, 4, "status QORA_OK(0), which the contract does not give here"},
      {QORA_OK, QORA_OK, 8, "response data length 8, the answer is 4 bytes"},
  };
  for (const auto& c : kStatuses) {
    SCOPED_TRACE(c.finding ? c.finding : "none");
    found_.clear();
    hostValue_ = 60;
    // Set before `wrong` begins the operation and restored after End, because hostRecord_ is
    // shared by all rows.
    hostRecord_.dataLength = c.dataLength;
    wrong(c.hostStatus);
    audit_.End(c.returned);
    hostRecord_.dataLength = 4;
    // Stops here if nothing was found, since the next line reads the first element.
    ASSERT_FALSE(found_.empty());
    EXPECT_EQ(found_[0], wrongPrimitive);
    EXPECT_EQ(found_.size(), c.finding ? 2u : 1u) << All();
    if (c.finding) {
      EXPECT_TRUE(Found(c.finding)) << All();
    }
  }

  // At trace level 0 no line may be written, whatever the path.
  found_.clear();
  // The host call and the answer are the same as in the clean step above, so the second finding
  // can come only from the line.
  wrong(QORA_OK);
  Trace(4, "KorAx_GetSplitRatioActive", "Debug: Exit status = QORA_OK(0)");
  hostValue_ = 60;
  audit_.End(QORA_OK);
  EXPECT_TRUE(Found("trace line (level 4, KorAx_GetSplitRatioActive) \"Debug: Exit status = QORA_OK(0)\" above "
                    "the trace level 0"))
      << All();
  EXPECT_EQ(found_.size(), 2u) << All();
}

TEST_F(AuditTest, FlagsBadAnnouncementsAndRegistrations) {
  Begin(qorahost::OpKind::kCreate);
  SwitchNvapi(SET_NVAPI_ACTION_STATE_DISABLE);
  SwitchNvapi(SET_NVAPI_ACTION_STATE_ENABLE);
  std::vector<char> list(qora::kAutoEnumFirstSize, '\0');
  QoraData listResponse{QORA_DATA_STRING, list.data(), uint32_t(list.size()), 0};
  Execute(Primitive(1, GET_AUTO_ENUM_LIST), nullptr, &listResponse);
  // The record starts as zeros and gets just a type and a name, so its GUID is wrong, and the name
  // has one letter too many. It is sent with 600 bytes first, to check the lengths, and then with
  // 626, its full size, to check the contents.
  ParticipantCreateRecord record{};
  record.domainType = QORA_DOMAIN_TYPE_KORAX;
  std::strcpy(record.name, "KORAXX");
  QoraData shortData{QORA_DATA_STRUCTURE, &record, 600, 600};
  Send(&shortData);
  EXPECT_TRUE(Found("event data {type QORA_DATA_STRUCTURE(32), buffer set, lengths 600/600}")) << All();

  // The KORAX record a second time, where the MCP participant's belongs.
  found_.clear();
  // The module must ask for the list again before the next announcement, so this call is in order
  // and the findings below concern the record.
  Execute(Primitive(1, GET_AUTO_ENUM_LIST), nullptr, &listResponse);
  QoraData data{QORA_DATA_STRUCTURE, &record, 626, 626};
  Send(&data);
  EXPECT_TRUE(Found("KORAX record: the name at offset 30")) << All();
  EXPECT_TRUE(Found("the GUID at offset 5")) << All();

  // The event is right, but it belongs to the verbosity participant, -2, and not to participant 1.
  // The next line has the right participant and the wrong action type, 81.
  Register(1, QORA_EVENT_LOG_VERBOSITY_CHANGED);
  Register(1, QORA_EVENT_OS_POWER_SOURCE_CHANGED, 1, 81);
  audit_.End(QORA_OK, nullptr);
  EXPECT_TRUE(Found("announces 44 (QORA_DOMAIN_TYPE_KORAX), the contract gives 38 (QORA_DOMAIN_TYPE_DGFXMCP)"))
      << All();
  EXPECT_TRUE(Found("participant 0x1, the contract gives -2")) << All();
  EXPECT_TRUE(Found("action type 81, expected 82")) << All();

  // Binding asks for the participant's type before it registers for it.
  found_.clear();
  // 0x11 has not been bound, so the contract expects the question for its type first. The
  // registration takes that place, and the audit names the call it wanted.
  Begin(qorahost::OpKind::kGet, 0x11, QoraCode("NTMP"));
  Register(0x11, QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE);
  audit_.End(QORA_OK);
  // Its QORA_OK rests on no answer of the host's: a fault of its own.
  ASSERT_EQ(found_.size(), 2u) << All();
  EXPECT_EQ(found_[0], "the contract's host call here is execute GET_PARTICIPANT_TYPE(139) on 0x11, instance 255");
  EXPECT_EQ(found_[1].rfind("status QORA_OK(0), which the contract does not give here (it gives one of ", 0), 0u)
      << All();
}

// ---------------------------------------------------------------------------
// A session against a module that breaks the contract on purpose.

TraceWriteFn g_traceWrite = nullptr;
// Taken from the host's interface in BadCreate, since the module functions are plain functions
// without a context in which to keep it.
SendEventFn g_sendEvent = nullptr;

// Breaks the contract in several ways in one create: a trace line whose data length leaves out the
// NUL, a line without a readable time, and an announcement with an empty record and without the
// NVAPI switches or the list request before it. The event's status is returned, so the create
// succeeds if the host accepts the event.
int32_t BadCreate(ActionInterface* iface, void** slot) {
  g_traceWrite = iface->traceWrite;
  g_sendEvent = iface->sendEvent;
  *slot = nullptr;
  // An array and not a pointer, so that sizeof gives the text with its NUL: the correct size for
  // both lengths.
  char line[] = "KOR_NVAPI:[BadCreate@kor_iface.cpp#1]<0 ms>: Info: Entry\n";
  QoraData text{QORA_DATA_STRING, line, sizeof line, sizeof line - 1};  // data length is not the size
  g_traceWrite(&text, 3);
  char noTime[] = "KOR_NVAPI:[BadCreate@kor_iface.cpp#2]<soon ms>: Info: Entry\n";
  QoraData untimed{QORA_DATA_STRING, noTime, sizeof noTime, sizeof noTime};
  g_traceWrite(&untimed, 3);
  ParticipantCreateRecord record{};
  QoraData data{QORA_DATA_STRUCTURE, &record, 626, 626};  // every field zero
  return g_sendEvent(1, QORA_EVENT_PARTICIPANT_CREATE, kQoraDomainD0, &data);
}
int32_t BadDestroy(const void*) { return QORA_OK; }
int32_t BadGet(const void*, uint64_t, const void*, QoraData*, const void*, const void*, const void*,
               const void*, const void*, QoraData*) {
  return QORA_OK;  // claims an answer without asking the host
}
int32_t BadSet(const void*, uint64_t, const void*, QoraData*, const void*, const void*, const void*,
               const void*, QoraData*) {
  return QORA_OK;
}
int32_t BadEvent(const void*, uint64_t, uint32_t, const void*, QoraData*) { return QORA_OK; }

// Fills in enough for the negotiation to succeed, so that the session gets as far as the calls.
// The action type 83 is wrong on purpose; the audit expects 82.
int32_t BadGetActionInterface(ActionInterface* iface) {
  iface->interfaceVersion = 4;
  iface->recordSize = 222;
  iface->actionType = 83;
  std::strcpy(iface->name, "KOR_NVAPI");
  std::strcpy(iface->description, "KORAX Action");
  iface->flags144 = 1;
  iface->create = BadCreate;
  iface->destroy = BadDestroy;
  iface->get = BadGet;
  iface->set = BadSet;
  iface->receiveEvent = BadEvent;
  return QORA_OK;
}

// Negotiates, creates, sends GET "NTMP" and expects `status` of it, then
// prints the summary: the session of the fake modules below.
void RunCreateAndGet(qorahost::Session& session, const std::string& status, const char* name) {
  EXPECT_TRUE(session.Negotiate());
  // 'get NTMP' is on the second line, which is why findings and results are looked up under
  // "(bad.qs:2)". The expected status is the module's actual one, so that no failed expectation
  // mixes with the violations.
  const qorahost::Script script =
      qorahost::ParseScript("create\nget NTMP\nexpect status " + status + "\n", name);
  EXPECT_TRUE(script.errors.empty());
  for (const Command& cmd : script.commands) session.Execute(cmd);
  EXPECT_EQ(session.failedExpectations(), 0u);
  session.Summary();
}

// A session of the contract-breaking module above; what it printed (JSON).
struct BadRun {
  std::vector<std::string> findings;
  std::vector<nlohmann::json> printed;
  // Neither a pass nor a failure, so a run that did not set its status cannot be mistaken for one.
  int exitStatus = -1;

  // A copy of this helper exists in AuditTest; this one searches the findings that the session's
  // own audit collected.
  bool Found(const char* part) const {
    return std::any_of(findings.begin(), findings.end(),
                       [&](const std::string& f) { return f.find(part) != std::string::npos; });
  }
  std::vector<nlohmann::json> Printed(const char* kind) const {
    std::vector<nlohmann::json> of;
    std::copy_if(printed.begin(), printed.end(), std::back_inserter(of),
                 [&](const nlohmann::json& e) { return e.value("kind", "") == kind; });
    return of;
  }
};

// Runs the module once and returns copies of what it found and printed, so a test can compare two
// runs after both sessions are gone.
BadRun RunBadModule(qorahost::SessionOptions options) {
  std::ostringstream text;
  qorahost::Reporter out(text, text, /*json=*/true, /*color=*/false);
  BadRun run;
  {
    // The session lives in a block of its own: it refers to `out`, and whatever it prints up to
    // its end is in `text` before the text is split into lines.
    qorahost::Session session(BadGetActionInterface, out, std::move(options));
    RunCreateAndGet(session, "QORA_OK", "bad.qs");
    for (const qorahost::Violation& v : session.audit().violations()) run.findings.push_back(v.what);
    run.exitStatus = session.ExitStatus();
  }
  std::istringstream lines(text.str());
  // Also checks the output's form: a line that is not a complete JSON object makes parse throw and
  // fails the test.
  for (std::string line; std::getline(lines, line);) run.printed.push_back(nlohmann::json::parse(line));
  return run;
}

TEST(QoraHostSession, AuditReportsAModuleThatBreaksTheContract) {
  const BadRun run = RunBadModule({});
  EXPECT_TRUE(run.Found("action type is not 82"));
  EXPECT_TRUE(run.Found("both must be the buffer size"));
  EXPECT_TRUE(run.Found("announces domain type 0"));
  EXPECT_TRUE(run.Found("the contract's host call here is execute SET_NVAPI_ACTION_STATE_DISABLE(809) on 0x1"));
  EXPECT_TRUE(run.Found("missing host call: execute GET_PARTICIPANT_TYPE(139) on 0x10, instance 255"));
  // Every finding is printed as one JSON object naming the call it came from;
  // the model's differences say what the module did and what the contract gives.
  bool printedWithCall = false;
  for (const nlohmann::json& entry : run.Printed("violation")) {
    // Adds up over all entries, since one fitting object is enough. A missing call has nothing
    // under "found"; the default "x" makes an absent key count as wrong, because the key must be
    // there and be empty.
    printedWithCall |= entry.value("where", "") == "get NTMP (bad.qs:2)" &&
                       entry.value("violation", "") ==
                           "missing host call: execute GET_PARTICIPANT_TYPE(139) on 0x10, instance 255" &&
                       entry.value("aspect", "") == "host call" && entry.value("found", "x").empty() &&
                       entry.value("expected", "") == "execute GET_PARTICIPANT_TYPE(139) on 0x10, instance 255";
  }
  EXPECT_TRUE(printedWithCall);

  // Each finding prints once, after the result line of the call it concerns.
  size_t result = 0;
  // Positions of the last matching entries. 0 also means "not seen", which is distinct because the
  // output starts with the start object; the checks after the loop rely on that.
  size_t violation = 0;
  for (size_t i = 0; i < run.printed.size(); ++i) {
    const nlohmann::json& entry = run.printed[i];
    if (entry.value("kind", "") == "result" && entry.value("call", "") == "GET NTMP") result = i;
    if (entry.value("kind", "") == "violation" && entry.value("where", "") == "get NTMP (bad.qs:2)") violation = i;
  }
  EXPECT_GT(result, 0u);
  EXPECT_GT(violation, result);
  // Equal counts show that no finding was printed twice or left out.
  EXPECT_EQ(run.Printed("violation").size(), run.findings.size());
}

// All expectations met, violations found: the run fails unless report-only,
// and the summary says which rule held.
TEST(QoraHostSession, ViolationsFailTheRunUnlessReportOnly) {
  const BadRun strict = RunBadModule({});
  ASSERT_FALSE(strict.findings.empty());
  EXPECT_EQ(strict.exitStatus, 1);
  ASSERT_EQ(strict.Printed("summary").size(), 1u);
  // The rule and its result are checked in three forms: as flags and numbers for programs, in the
  // text for readers, and as the exit status of the session.
  const nlohmann::json summary = strict.Printed("summary")[0];
  EXPECT_TRUE(summary["violationsFailRun"].get<bool>());
  EXPECT_EQ(summary["violations"].get<size_t>(), strict.findings.size());
  EXPECT_NE(summary["text"].get<std::string>().find("violations: " + std::to_string(strict.findings.size()) +
                                                    " (violations fail the run)"),
            std::string::npos);
  EXPECT_FALSE(summary["ok"].get<bool>());
  EXPECT_EQ(summary["exitCode"].get<int>(), 1);

  qorahost::SessionOptions options;
  options.reportOnly = true;
  const BadRun reportOnly = RunBadModule(options);
  // Report only changes how findings are judged, not which ones are found, so both runs must give
  // the same list in the same order.
  EXPECT_EQ(reportOnly.findings, strict.findings);
  EXPECT_EQ(reportOnly.exitStatus, 0);
  const nlohmann::json relaxed = reportOnly.Printed("summary").at(0);
  EXPECT_FALSE(relaxed["violationsFailRun"].get<bool>());
  EXPECT_TRUE(relaxed["ok"].get<bool>());
  EXPECT_EQ(relaxed["exitCode"].get<int>(), 0);
  EXPECT_NE(relaxed["text"].get<std::string>().find("(report only: violations do not fail the run)"),
            std::string::npos);
}

// --stable-times changes what is printed, never what the audit reads.
TEST(QoraHostSession, StableTimesPrintTheSimulatedClockAndAuditTheRealLine) {
  qorahost::SessionOptions options;
  options.stableTimes = true;
  // The simulated clock has advanced by one step when the create runs, so both of its lines belong
  // to 250 ms. The module's "<0 ms>" is replaced in print, and "<soon ms>" is kept because it
  // holds no number.
  options.stepMs = 250;
  const BadRun run = RunBadModule(options);
  const std::vector<nlohmann::json> traces = run.Printed("trace");
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0]["text"], "KOR_NVAPI:[BadCreate@kor_iface.cpp#1]<250 ms>: Info: Entry\n");
  EXPECT_EQ(traces[1]["text"], "KOR_NVAPI:[BadCreate@kor_iface.cpp#2]<soon ms>: Info: Entry\n");  // no field to replace
  EXPECT_TRUE(run.Found("both must be the buffer size"));
  EXPECT_TRUE(run.Found("not in the line format"));
  // The comparison with a run without the option shows that the audit read the lines as the module
  // wrote them and not as they were printed.
  EXPECT_EQ(run.findings, RunBadModule({}).findings);
}

// ---------------------------------------------------------------------------
// A module that executes a primitive the simulated GPU lacks: the GPU's own
// 2404 fails the run whatever the audit's rule; one injected with --fail is
// an answer like any other.

constexpr uint16_t kUnservedPrimitive = 1000;  // in no table of the contract
// Saved at create and used by GapGet, which is not handed the interface.
ExecutePrimitiveFn g_gapExecute = nullptr;

int32_t GapCreate(ActionInterface* iface, void** slot) {
  g_gapExecute = iface->executePrimitive;
  *slot = nullptr;
  return QORA_OK;
}
// Forwards the host's own response record and returns the host's status unchanged, so the script
// sees exactly what the GPU, or an injected failure, answered.
int32_t GapGet(const void*, uint64_t, const void*, QoraData*, const void*, const void*, const void*,
               const void*, const void*, QoraData* response) {
  QoraData request{QORA_DATA_VOID, nullptr, 0, 0};
  return g_gapExecute(qorahost::kGpuParticipant, kUnservedPrimitive, kQoraDomainD0, kQoraNoInstance, &request,
                      response);
}

int32_t GapGetActionInterface(ActionInterface* iface) {
  // The overrides must come after this call, which fills in all the functions and would otherwise
  // put the bad ones back.
  BadGetActionInterface(iface);
  iface->create = GapCreate;
  iface->get = GapGet;
  return QORA_OK;
}

struct GapRun {
  int exitStatus = -1;
  std::set<uint16_t> unserved;
  std::string summary;
};

GapRun RunGapModule(qorahost::SessionOptions options) {
  // This module breaks the contract as well. With report only on, and the expected status met, the
  // exit status depends on the lacking primitive alone.
  options.reportOnly = true;  // the audit's findings alone fail nothing
  std::ostringstream text;
  qorahost::Reporter out(text, text, /*json=*/false, /*color=*/false);
  GapRun run;
  qorahost::Session session(GapGetActionInterface, out, std::move(options));
  RunCreateAndGet(session, "QORA_E_PRIMITIVE_NOT_FOUND_IN_DSP", "gap.qs");
  run.exitStatus = session.ExitStatus();
  run.unserved = session.unservedPrimitives();
  run.summary = text.str();
  return run;
}

TEST(QoraHostSession, APrimitiveTheSimulatedGpuLacksFailsTheRun) {
  const GapRun lacking = RunGapModule({});
  EXPECT_EQ(lacking.exitStatus, 1);
  EXPECT_EQ(lacking.unserved, std::set<uint16_t>{kUnservedPrimitive});
  EXPECT_NE(lacking.summary.find("the simulated GPU lacks 1000 (QORA_E_PRIMITIVE_NOT_FOUND_IN_DSP(2404) of "
                                 "its own: the run fails)"),
            std::string::npos)
      << lacking.summary;

  // The same status, but asked for: an injected failure answers in the GPU's place, so the
  // primitive is not listed as unserved and the run passes. The two halves differ in nothing but
  // this option.
  qorahost::SessionOptions injected;
  injected.failures[kUnservedPrimitive] = QORA_E_PRIMITIVE_NOT_FOUND_IN_DSP;
  const GapRun asked = RunGapModule(injected);
  EXPECT_EQ(asked.exitStatus, 0);
  EXPECT_TRUE(asked.unserved.empty());
  EXPECT_EQ(asked.summary.find("the simulated GPU lacks"), std::string::npos);
}

// The shell on a terminal, fed by a played terminal: Ctrl-C at an empty
// prompt warns, a second one ends the session (destroying the action); a
// Ctrl-C while a command ran, or one that cancelled typed text, arms the
// ending as well.
class FakeTerminal final : public qorahost::TerminalInput {
 public:
  struct Step {
    PromptLine::Kind kind;
    std::string text;
    bool cancelledText = false;
    bool interruptedCommand = false;  // a Ctrl-C came while this line's command ran
  };
  explicit FakeTerminal(std::vector<Step> steps) : steps_(std::move(steps)) {}

  PromptLine Read() override {
    PromptLine line;
    // When the steps are used up, a default PromptLine is returned and next_ stays within the
    // list.
    if (next_ == steps_.size()) return line;
    const Step& step = steps_[next_++];
    line.kind = step.kind;
    line.text = step.text;
    line.cancelledText = step.cancelledText;
    return line;
  }
  void BeginCommand() override { ++commands; }
  // Read has already moved on, so the step whose command has just run is the one before next_. It
  // must therefore not be called before the first Read.
  bool EndCommand() override { return steps_[next_ - 1].interruptedCommand; }
  // Reports failure every time, but the shell may say so only once: two lines are remembered below
  // and a single note about the history is expected.
  bool Remember(const std::string& line) override {
    remembered.push_back(line);
    return false;  // a history that cannot be written
  }
  std::string historyPath() const override { return "/no/such/history"; }
  // The name of the key appears in the shell's greeting and in its warning, which is how the test
  // knows that the terminal's own wording is used.
  const char* endKey() const override { return "Ctrl-Z and Enter"; }

  size_t unread() const { return steps_.size() - next_; }

  std::vector<std::string> remembered;
  int commands = 0;

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

TEST(QoraHostShell, CtrlCTwiceAtTheEmptyPromptEndsTheSession) {
  using Kind = PromptLine::Kind;
  FakeTerminal terminal({
      {Kind::kLine, "create"},
      {Kind::kCancelled, ""},                       // warns
      {Kind::kLine, "get NTMP", false, true},       // disarms, then Ctrl-C while it runs arms again
      {Kind::kCancelled, "", /*cancelledText=*/true},  // typed text cancelled: no warning, still armed
      {Kind::kCancelled, ""},                       // ends the session
      {Kind::kLine, "quit"},                        // never read
  });
  std::ostringstream text;
  qorahost::Reporter out(text, text, /*json=*/true, /*color=*/false);
  std::vector<nlohmann::json> printed;
  {
    qorahost::Session session(BadGetActionInterface, out, {});
    ASSERT_TRUE(session.Negotiate());
    // Drops what the negotiation printed, so that the comparison below starts with the shell's
    // greeting.
    text.str("");
    EXPECT_TRUE(qorahost::RunTerminal(session, out, terminal));
  }
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) printed.push_back(nlohmann::json::parse(line));

  // The one step left is 'quit', which shows that the session ended at the Ctrl-C before it. Two
  // commands were run through the terminal; the closing destroy is the host's own and is not
  // counted.
  EXPECT_EQ(terminal.unread(), 1u);
  EXPECT_EQ(terminal.commands, 2);
  EXPECT_EQ(terminal.remembered, (std::vector<std::string>{"create", "get NTMP"}));
  std::vector<std::string> notes;
  std::vector<std::string> commands;
  for (const nlohmann::json& entry : printed) {
    // The shell's notes; the session's own about the bad module's participants aside.
    const std::string said = entry.value("text", "");
    // What remains is the shell's side of the conversation in order. The warning appears once
    // among three cancelled prompts: the first one warns, the second dropped typed text while the
    // ending was already armed, and the third ends the session.
    if (entry["kind"] == "note" && said.rfind("participant ", 0) != 0) notes.push_back(said);
    if (entry["kind"] == "command") commands.push_back(entry["command"]);
  }
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "qora-host shell: 'help' lists the commands; 'quit', Ctrl-Z and Enter or Ctrl-C twice ends "
                       "the session.",
                       "the history cannot be written to /no/such/history",
                       "Ctrl-C again or Ctrl-Z and Enter ends the session.",
                       "interrupted: the call into the module had begun and has returned",
                       "end of the session: the host destroys the action",
                   }));
  // The destroy was not typed. The shell adds it when the session ends, so the action created at
  // the start is released on this way out too.
  EXPECT_EQ(commands, (std::vector<std::string>{"create", "get NTMP", "destroy"}));
}

}  // namespace
