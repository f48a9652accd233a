// qora-host's output: when it is coloured, and where errors go (a line on
// their stream, or a JSON object on the one stream).
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

#if !defined(_WIN32)
#include <csignal>
#include <unistd.h>
#endif

#include "output.h"
#include "platform.h"

namespace {

TEST(QoraHostOutput, ColourFollowsTheModeTheTerminalAndTheEnvironment) {
  using qorahost::ColorMode;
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
    SCOPED_TRACE(testing::Message() << int(c.mode) << " " << c.terminal << " " << (c.noColor ? c.noColor : "(unset)")
                                    << " " << (c.term ? c.term : "(unset)"));
    EXPECT_EQ(qorahost::ColorWanted(c.mode, c.terminal, c.noColor, c.term), c.colour);
  }
}

TEST(QoraHostOutput, ErrorsAreTextOnTheirStreamOrJsonOnTheOne) {
  std::ostringstream out;
  std::ostringstream err;
  qorahost::Reporter text(out, err, /*json=*/false, /*color=*/true);
  text.Error("qora-host: cannot read x: No such file or directory", 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "qora-host: cannot read x: No such file or directory\n");

  // A text never reaches the terminal with its control bytes.
  err.str("");
  text.Error("s.qs:1: unknown command '\x1b[2J\x7f\xc2\x9b\xff' (\xc3\xa9)", 2);
  EXPECT_EQ(err.str(), "s.qs:1: unknown command '\\x1B[2J\\x7F\\u009B\\xFF' (\xc3\xa9)\n");
  text.Emit(qorahost::EntryKind::kNote, "tab\tand\nnewline\r");
  EXPECT_EQ(out.str(), "\x1b[35mtab\tand\nnewline\\x0D\x1b[0m\n");

  // JSON begins with the start object, before an error too.
  out.str("");
  qorahost::Reporter json(out, err, /*json=*/true, /*color=*/false);
  json.SetVersion("1.2.3");
  json.Error("s.qs:1: unknown \"x\"", 2);
  EXPECT_EQ(out.str(),
            "{\"kind\":\"start\",\"schema\":1,\"text\":\"qora-host 1.2.3\",\"version\":\"1.2.3\"}\n"
            "{\"exitCode\":2,\"kind\":\"error\",\"text\":\"s.qs:1: unknown \\\"x\\\"\"}\n");
}

#if !defined(_WIN32)
// A report into a pipe whose reader has gone: the write fails with EPIPE,
// the program lives on, and no SIGPIPE is left for later.
TEST(QoraHostOutput, AWriteIntoAClosedPipeFailsWithoutTheSignal) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  int error = 0;
  EXPECT_FALSE(qorahost::WriteWithoutPipeSignal([&] {
    const bool written = write(ends[1], "report", 6) == 6;
    error = errno;
    return written;
  }));
  EXPECT_EQ(errno, EPIPE);  // kept for the caller's message
  close(ends[1]);
  EXPECT_EQ(error, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  EXPECT_TRUE(qorahost::WriteWithoutPipeSignal([] { return true; }));
}
#endif

}  // namespace
