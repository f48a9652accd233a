// The Windows console, played: what qora-host decides from the console's
// answers (colour, line input, Ctrl-C), on every system.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "output.h"
#include "script.h"

namespace {

using qorahost::ConsoleApi;
using qorahost::PromptLine;
using qorahost::Stream;

class FakeConsole final : public ConsoleApi {
 public:
  struct Piece {
    ReadResult result;
    std::string text;
  };

  bool GetMode(Stream stream, uint32_t* mode) override {
    if (!console[size_t(stream)]) return false;
    *mode = mode_[size_t(stream)];
    return true;
  }
  bool SetMode(Stream stream, uint32_t mode) override {
    ++setModeCalls;
    if (!acceptsVirtualTerminal && (mode & qorahost::kConsoleVirtualTerminal) != 0 && stream != Stream::kIn) {
      return false;
    }
    mode_[size_t(stream)] = mode;
    return true;
  }
  ReadResult Read(std::string* text) override {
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
    EXPECT_EQ(console.mode(Stream::kOut) & ~kVt, 0x0003u);  // the other bits stay
    EXPECT_EQ(console.setModeCalls, c.setModeCalls);
  }

  // Already on (a terminal that enables them itself): nothing to change.
  FakeConsole on;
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
    EXPECT_EQ(console.awaited, c.awaited);
    EXPECT_TRUE(console.reads.empty());
  }

  // The shell reads with line input, echo and Ctrl-C as an event, whatever
  // the console had; without a console there is nothing to set.
  FakeConsole console;
  ASSERT_TRUE(qorahost::PrepareConsoleInput(console));
  EXPECT_EQ(console.mode(Stream::kIn), qorahost::kConsoleProcessedInput | qorahost::kConsoleLineInput |
                                           qorahost::kConsoleEchoInput);
  console.console[size_t(Stream::kIn)] = false;
  EXPECT_FALSE(qorahost::PrepareConsoleInput(console));
}

TEST(QoraHostConsole, ASecondCtrlCWhileACommandRunsEndsTheProgram) {
  qorahost::InterruptCounter counter;
  EXPECT_TRUE(counter.Arrive());  // at the prompt, any number
  EXPECT_TRUE(counter.Arrive());
  EXPECT_TRUE(counter.Take());
  EXPECT_FALSE(counter.Take());

  counter.Arrive();  // before the command: forgotten when it begins
  counter.BeginCommand();
  EXPECT_TRUE(counter.Arrive());
  EXPECT_FALSE(counter.Arrive());
  EXPECT_TRUE(counter.EndCommand());

  counter.BeginCommand();
  EXPECT_FALSE(counter.EndCommand());
  EXPECT_TRUE(counter.Arrive());  // the prompt again
  EXPECT_TRUE(counter.Arrive());
}

}  // namespace
