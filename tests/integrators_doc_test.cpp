// The GET and SET tables of docs/integrators.md, read back and held against
// the host core's contract: every code once, with its rule, primitives,
// instance and (SET) the request it sends, and no code the contract lacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qora/contract.h"

namespace {

// A UTF-8 name as a path, so that a checkout in a folder named beyond ASCII
// opens on Windows too (a narrow name goes through the ANSI code page).
std::filesystem::path Utf8Path(std::string_view name) { return std::u8string(name.begin(), name.end()); }

// One row of a Markdown table, its cells trimmed.
using Cells = std::vector<std::string>;

std::string Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

std::vector<std::string> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(Trim(text.substr(start, end - start)));
    if (end == std::string_view::npos) return parts;
    start = end + separator.size();
  }
}

// The rows of the first table under the heading `heading`, header and rule
// line left out.
std::vector<Cells> TableUnder(const std::string& heading) {
  std::ifstream file(Utf8Path(KOR_INTEGRATORS_DOC));
  EXPECT_TRUE(file.good()) << "cannot read " << KOR_INTEGRATORS_DOC;
  std::vector<Cells> rows;
  bool under = false;
  int seen = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("#", 0) == 0) {
      if (under) break;
      under = line == heading;
      continue;
    }
    if (!under) continue;
    if (line.rfind("|", 0) != 0) {
      if (seen != 0) break;
      continue;
    }
    if (seen++ < 2) continue;  // the header and the rule line
    Cells cells = Split(std::string_view(line).substr(1, line.size() - 2), "|");
    rows.push_back(std::move(cells));
  }
  EXPECT_FALSE(rows.empty()) << "no table under " << heading;
  return rows;
}

uint32_t CodeValue(const std::string& code) {
  char text[5] = {};
  code.copy(text, 4);
  return QoraCode(text);
}

// How the document words a row's rule.
std::string RuleWords(qora::PrimitivePick pick) {
  switch (pick) {
    case qora::PrimitivePick::kOnly:
      return "fixed";
    case qora::PrimitivePick::kByCode:
      return "code";
    case qora::PrimitivePick::kByPowerSource:
      return "power source";
    case qora::PrimitivePick::kClear:
      return "power source, sent as the value";
    case qora::PrimitivePick::kAnswersItself:
      return "no primitive";
  }
  return "?";
}

// "290 GET_TEMPERATURE_SUR", "806 GET_TGP_MAX_AC_SUR / 940 GET_TGP_MAX_DC_SUR", or "—".
template <typename Row>
std::string PrimitiveWords(const Row& row) {
  if (row.ac.id == 0) return "—";
  std::string words = std::to_string(row.ac.id) + " " + row.ac.name();
  if (row.dc.id != 0 && row.dc.id != row.ac.id) words += " / " + std::to_string(row.dc.id) + " " + row.dc.name();
  return words;
}

template <typename Row>
std::string InstanceWords(const Row& row) {
  return row.ac.id == 0 ? "—" : std::to_string(row.instance);
}

// Checks the cells every table has: codes, rule, primitives, instance (at
// `instanceColumn`); returns the rows it found, by code.
template <typename Row>
std::map<std::string, const Row*> CheckCommonCells(const std::vector<Cells>& table, size_t columns,
                                                   const Row* (*find)(uint32_t)) {
  std::map<std::string, const Row*> found;
  for (const Cells& cells : table) {
    if (cells.size() != columns) {
      ADD_FAILURE() << "a row of " << cells.size() << " cells, not " << columns << ": " << cells.at(0);
      continue;
    }
    for (const std::string& code : Split(cells[0], "/")) {
      const Row* row = code.size() == 4 ? find(CodeValue(code)) : nullptr;
      if (row == nullptr) {
        ADD_FAILURE() << "the document lists \"" << code << "\", which the contract lacks";
        continue;
      }
      EXPECT_TRUE(found.emplace(code, row).second) << code << " is listed twice";
      EXPECT_EQ(cells[2].rfind(RuleWords(row->pick), 0), 0u)
          << code << ": rule \"" << cells[2] << "\", the contract's is \"" << RuleWords(row->pick) << "\"";
      EXPECT_EQ(cells[3], PrimitiveWords(*row)) << code;
      EXPECT_EQ(cells[4], InstanceWords(*row)) << code;
    }
  }
  return found;
}

TEST(IntegratorsDoc, GetTableIsTheContracts) {
  std::map<std::string, const qora::GetCodeRow*> found;
  found = CheckCommonCells<qora::GetCodeRow>(TableUnder("### GET"), 5, qora::FindGetCode);
  EXPECT_EQ(found.size(), qora::GetCodes().size());
  for (const qora::GetCodeRow& row : qora::GetCodes()) EXPECT_EQ(found.count(row.code), 1u) << row.code;
}

TEST(IntegratorsDoc, SetTableIsTheContracts) {
  const std::vector<Cells> table = TableUnder("### SET");
  std::map<std::string, const qora::SetCodeRow*> found;
  found = CheckCommonCells<qora::SetCodeRow>(table, 6, qora::FindSetCode);
  EXPECT_EQ(found.size(), qora::SetCodes().size());
  for (const qora::SetCodeRow& row : qora::SetCodes()) EXPECT_EQ(found.count(row.code), 1u) << row.code;
  for (const Cells& cells : table) {
    for (const std::string& code : Split(cells.at(0), "/")) {
      const qora::SetCodeRow* row = code.size() == 4 ? qora::FindSetCode(CodeValue(code)) : nullptr;
      if (row == nullptr) continue;
      EXPECT_EQ(cells.at(5), qora::RequestOf(*row) == qora::SetRequest::kHost ? "host's" : "UINT32 power source")
          << code;
    }
  }
}

// ---------------------------------------------------------------------------
// The checked build's reports

// The report formats of the checked build as its checks write them: every
// run of adjacent string literals that begins "Error: host:" or
// "Warning: host:".
std::vector<std::string> ReportFormats() {
  std::ifstream file(Utf8Path(KOR_HOST_CHECKS_SOURCE));
  EXPECT_TRUE(file.good()) << "cannot read " << KOR_HOST_CHECKS_SOURCE;
  std::stringstream text;
  text << file.rdbuf();
  const std::string source = text.str();
  std::vector<std::string> formats;
  for (size_t at = source.find('"'); at != std::string::npos; at = source.find('"', at)) {
    std::string joined;
    while (at < source.size() && source[at] == '"') {
      const size_t close = source.find('"', at + 1);
      joined += source.substr(at + 1, close - at - 1);
      at = source.find_first_not_of(" \n", close + 1);
    }
    if (joined.rfind("Error: host:", 0) == 0 || joined.rfind("Warning: host:", 0) == 0)
      formats.push_back(joined);
  }
  return formats;
}

// A format as a pattern of the lines it writes.
std::regex FormatPattern(const std::string& format) {
  std::string pattern;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%') {
      // %s, or a number: %d, %u, %zu, %llu.
      i = format.find_first_of("sdu", i + 1);
      pattern += format[i] == 's' ? ".+" : "-?[0-9]+";
    } else if (std::string_view("\\^$.|?*+()[]{}").find(format[i]) != std::string_view::npos) {
      pattern += '\\';
      pattern += format[i];
    } else {
      pattern += format[i];
    }
  }
  return std::regex(pattern);
}

// The table of the checked build's reports names each report the checked
// build can write, by an example of it, and nothing it cannot.
TEST(IntegratorsDoc, ReportTableIsTheCheckedBuilds) {
  const std::vector<std::string> formats = ReportFormats();
  ASSERT_FALSE(formats.empty());
  std::vector<bool> shown(formats.size(), false);
  for (const Cells& row : TableUnder("## The checked build")) {
    ASSERT_FALSE(row.empty());
    // Every code span of the first cell that is a whole report.
    const std::vector<std::string> spans = Split(row[0], "`");
    bool any = false;
    for (size_t i = 1; i < spans.size(); i += 2) {
      const std::string& example = spans[i];
      if (example.rfind("Error: host:", 0) != 0 && example.rfind("Warning: host:", 0) != 0) continue;
      any = true;
      bool matched = false;
      for (size_t f = 0; f < formats.size(); ++f) {
        if (std::regex_match(example, FormatPattern(formats[f]))) {
          shown[f] = true;
          matched = true;
        }
      }
      EXPECT_TRUE(matched) << "the checked build writes no such report: " << example;
    }
    EXPECT_TRUE(any) << "a row without a report: " << row[0];
  }
  for (size_t f = 0; f < formats.size(); ++f)
    EXPECT_TRUE(shown[f]) << "the table shows no example of: " << formats[f];
}

}  // namespace
