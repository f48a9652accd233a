// A JUnit XML report of a run, the form CI systems read: one <testsuite>
// per script, one <testcase> per expectation and per audited call that had
// a violation, each failure with its message and FILE:LINE.
//
// Pure functions over plain values, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qorahost {

struct ReportCase {
  std::string name;       // "expect value 52", "audit: get NTMP"
  std::string classname;  // "expectation" or "audit"
  std::string file;       // the script, as the run names it
  int line = 0;           // 0: no line (the interface negotiation)
  bool failed = false;
  std::string message;    // the failure's first line
  std::string details;    // the failure's text, or the output of a case that passed
  bool skipped = false;   // not a test of the module (explain's log findings)
};

struct ReportSuite {
  std::string name;  // the script
  std::vector<ReportCase> cases;
};

std::string JunitXml(const std::vector<ReportSuite>& suites);

// Text safe in XML 1.0 character data and attribute values: markup escaped,
// control characters and bytes that are not UTF-8 as '?'.
std::string XmlEscape(std::string_view text);

}  // namespace qorahost
