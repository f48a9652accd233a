// The verdict: the exit status and the line, from the counts of a run.
#include <gtest/gtest.h>


#include "verdict.h"

namespace {

TEST(QoraHostVerdict, ExitStatusAndLineFollowTheCounts) {
  const struct {
    qorahost::RunCounts counts;
    int exitCode;
    const char* text;
  } kCases[] = {
      {{1, 3, 0, 0, false, "", ""}, 0, "PASS: 3 expectations met, 0 violations"},
      {{1, 1, 0, 0, false, "", ""}, 0, "PASS: 1 expectation met, 0 violations"},
      {{1, 2, 1, 0, false, "", ""}, 1, "FAIL: 2 expectations met, 1 failed, 0 violations (exit status 1: an expectation failed)"},
      {{1, 0, 2, 0, false, "", ""}, 1, "FAIL: 0 expectations met, 2 failed, 0 violations (exit status 1: expectations failed)"},
      {{1, 4, 0, 1, false, "", ""}, 1, "FAIL: 4 expectations met, 0 failed, 1 violation (exit status 1: violations fail the run)"},
      {{1, 4, 0, 2, true, "", ""}, 0, "PASS: 4 expectations met, 2 violations (report only: violations do not fail the run)"},
      {{1, 0, 1, 2, false, "", ""}, 1,
       "FAIL: 0 expectations met, 1 failed, 2 violations (exit status 1: an expectation failed, and violations fail "
       "the run)"},
      {{3, 7, 0, 0, false, "", ""}, 0, "PASS: 3 scripts, 7 expectations met, 0 violations"},
      {{1, 9, 0, 0, true, "", "", 1}, 1,
       "FAIL: 9 expectations met, 0 failed, 0 violations (exit status 1: the simulated GPU lacked a primitive)"},
      {{1, 1, 0, 0, false, "a wrong line in the shell's input", ""}, 2,
       "FAIL: 1 expectation met, 0 failed, 0 violations (exit status 2: a wrong line in the shell's input)"},
      // Nothing checked neither passes nor fails; any failure outranks it.
      {{1, 0, 0, 0, false, "", "the input ended before any command"}, 4,
       "NOTHING CHECKED: the input ended before any command"},
      {{1, 0, 1, 0, false, "", "the input ended before any command"}, 1,
       "FAIL: 0 expectations met, 1 failed, 0 violations (exit status 1: an expectation failed)"},
      // explain: the calls read back from a log in place of the expectations.
      {{1, 0, 0, 0, false, "", "", 0, 12}, 0, "PASS: 12 calls explained, 0 violations"},
      {{1, 0, 0, 1, false, "", "", 0, 1}, 1,
       "FAIL: 1 call explained, 1 violation (exit status 1: the log breaks the contract)"},
      {{1, 0, 0, 3, true, "", "", 0, 5}, 0,
       "PASS: 5 calls explained, 3 violations (report only: violations do not fail the run)"},
      // The checked build's reports on the host: counted apart from the
      // violations; one nothing expected, or one expected that never came,
      // fails even a report-only run.
      {{1, 2, 0, 0, false, "", "", 0, std::nullopt, 0, false, 2, 0, 0}, 0, "PASS: 2 expectations met, 0 violations, 2 host findings"},
      {{1, 2, 0, 0, true, "", "", 0, std::nullopt, 0, false, 1, 1, 0}, 1,
       "FAIL: 2 expectations met, 0 failed, 0 violations, 1 host finding (exit status 1: a host finding was not "
       "expected)"},
      {{1, 2, 0, 0, false, "", "", 0, std::nullopt, 0, false, 0, 0, 1}, 1,
       "FAIL: 2 expectations met, 0 failed, 0 violations, 0 host findings (exit status 1: an expected host finding "
       "is missing)"},
      // Nothing checked: neither a pass nor a failure, unless something failed.
      {{1, 0, 0, 0, false, "", "no line of the module in the log", 0, 0}, 4,
       "NOTHING CHECKED: no line of the module in the log"},
      {{1, 0, 0, 0, false, "", "no call of the module in the log", 0, 0, 2, true}, 1,
       "FAIL: 0 calls explained, 0 violations, 2 log findings (exit status 1: --strict: log findings fail the run)"},
      {{1, 0, 0, 0, false, "the shell's input ended", "the shell's input ended before any command"}, 2,
       "FAIL: 0 expectations met, 0 failed, 0 violations (exit status 2: the shell's input ended)"},
  };
  for (const auto& c : kCases) {
    const qorahost::Verdict verdict = qorahost::Judge(c.counts);
    EXPECT_EQ(verdict.text, c.text);
    EXPECT_EQ(verdict.exitCode, c.exitCode) << c.text;
    EXPECT_EQ(verdict.ok, c.exitCode == 0) << c.text;
  }
}

}  // namespace
