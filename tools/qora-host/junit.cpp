/*
 * Builds the report as one string in two passes over the suites: the first adds up the totals,
 * because they stand in the root element's attributes ahead of any suite, and the second writes
 * the elements. Names, paths, messages and details from the cases go through the escaper on the
 * way in, while counts and line numbers are appended as plain digits. No state outlives a call.
 */
#include "junit.h"

#include "output.h"

namespace qorahost {

std::string XmlEscape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      // Each continue here moves the for loop on to the next byte, so only bytes without an entity
      // reach the checks below.
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      case '\'': out += "&apos;"; continue;
      default: break;
    }
    if (byte < 0x20) {
      // A carriage return becomes '?' too; only newline and tab are kept.
      out += byte == '\n' || byte == '\t' ? char(byte) : '?';
      continue;
    }
    if (byte < 0x80) {
      out += char(byte);
      continue;
    }
    // A length of 0 means no valid sequence starts here. The C1 test reads the second byte only
    // once the length is known to be 2.
    const size_t length = Utf8SequenceAt(text, i);
    // C1 controls are not allowed as characters in XML 1.0 documents either.
    const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (length == 0 || c1) {
      // A C1 control gives one '?' for its two bytes; a bad byte is stepped over alone, so
      // decoding resumes at the next.
      i += c1 ? 1 : 0;
      out += '?';
      continue;
    }
    out.append(text.substr(i, length));
    // The loop's ++i adds the last step: three bytes at 5 leave i at 7, then 8.
    i += length - 1;
  }
  return out;
}

std::string JunitXml(const std::vector<ReportSuite>& suites) {
  size_t tests = 0;
  size_t failures = 0;
  for (const ReportSuite& suite : suites) {
    tests += suite.cases.size();
    for (const ReportCase& c : suite.cases) failures += c.failed ? 1 : 0;
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"qora-host\" tests=\"" +
                    std::to_string(tests) + "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\">\n";
  for (const ReportSuite& suite : suites) {
    size_t failed = 0;
    size_t skipped = 0;
    for (const ReportCase& c : suite.cases) {
      failed += c.failed ? 1 : 0;
      skipped += c.skipped ? 1 : 0;
    }
    xml += "  <testsuite name=\"" + XmlEscape(suite.name) + "\" tests=\"" + std::to_string(suite.cases.size()) +
           "\" failures=\"" + std::to_string(failed) + "\" errors=\"0\" skipped=\"" + std::to_string(skipped) + "\">\n";
    for (const ReportCase& c : suite.cases) {
      const std::string place = c.file + (c.line > 0 ? ":" + std::to_string(c.line) : "");
      xml += "    <testcase name=\"" + XmlEscape(place + ": " + c.name) + "\" classname=\"" +
             XmlEscape(suite.name + "." + c.classname) + "\" file=\"" + XmlEscape(c.file) + "\"";
      if (c.line > 0) xml += " line=\"" + std::to_string(c.line) + "\"";
      if (c.skipped) {
        xml += ">\n      <skipped message=\"" + XmlEscape(c.message) + "\"/>\n    </testcase>\n";
        continue;
      }
      if (!c.failed && c.details.empty()) {
        xml += "/>\n";
        continue;
      }
      xml += ">\n";
      if (c.failed) {
        xml += "      <failure message=\"" + XmlEscape(c.message) + "\" type=\"" + XmlEscape(c.classname) + "\">" +
               XmlEscape(place + ": " + c.details) + "</failure>\n";
      } else {
        xml += "      <system-out>" + XmlEscape(c.details) + "</system-out>\n";
      }
      xml += "    </testcase>\n";
    }
    xml += "  </testsuite>\n";
  }
  xml += "</testsuites>\n";
  return xml;
}

}  // namespace qorahost
