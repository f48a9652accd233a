// The matching of one component of a file pattern against one name (the
// folders and the order are the command-line cases' part).
#include <gtest/gtest.h>

#include "file_patterns.h"

namespace {

TEST(QoraHostPatterns, NamesMatchAsAShellMatchesThem) {
  const struct {
    const char* pattern;
    const char* name;
    bool matches;
  } kCases[] = {
      {"*.qs", "get_codes.qs", true},
      {"*.qs", "get_codes.qsx", false},
      {"*.qs", ".qs", false},  // a leading '.' only by a pattern's own
      {".*", ".hidden", true},
      {"*", ".", false},
      {"?.qs", "a.qs", true},
      {"?.qs", "ab.qs", false},
      {"?.qs", "ü.qs", true},  // one letter, two bytes
      {"??.qs", "ü.qs", false},
      {"Ж?к", "Жук", true},
      {"?", "\xff", true},  // a stray byte is one character
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*ab", "aaab", true},  // the `*` has to give back what it took
      {"*a*b", "xaxxab", true},
      {"a*a", "a", false},
      {"a**b", "ab", true},
      {"*", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"get_codes.qs", "GET_CODES.QS", false},  // exact on POSIX; Windows folds ASCII
      {"é*", "e.qs", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(qorahost::NameMatches(c.pattern, c.name), c.matches) << c.pattern << " against " << c.name;
  }
}

TEST(QoraHostPatterns, OnlyStarAndQuestionMarkArePatterns) {
  EXPECT_TRUE(qorahost::IsFilePattern("scenarios/*.qs"));
  EXPECT_TRUE(qorahost::IsFilePattern("host?.log"));
  EXPECT_FALSE(qorahost::IsFilePattern("scenarios/[ab].qs"));
}

}  // namespace
