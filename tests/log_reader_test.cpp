// The log scanner of qora-host explain: what it finds in a host's log, and
// that where the log's chunks end does not change it.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "log_reader.h"

namespace {

using qorahost::LogProblem;
using qorahost::LogProblemKind;
using qorahost::LogScanner;
using qorahost::LogTraceLine;

constexpr const char* kKindNames[] = {"malformed", "truncated", "binary", "too long", "duplicated", "cut"};

// Each find as "LINE function|message|prefix|level" or "LINE-LAST problem-kind".
std::vector<std::string> Scan(std::string_view log, size_t chunk) {
  std::vector<std::string> found;
  // Both callbacks append to the one vector, so lines and problems stay in the order the scanner
  // reports them and the comparisons check that order too.
  LogScanner scanner(
      [&](const LogTraceLine& l) {
        found.push_back(std::to_string(l.line) + " " + l.parts.function + "|" + l.parts.message + "|" + l.prefix +
                        "|" + std::to_string(l.level));
      },
      [&](const LogProblem& p) {
        found.push_back(std::to_string(p.line) + "-" + std::to_string(p.lastLine) + " " +
                        kKindNames[static_cast<int>(p.kind)]);
      });
  scanner.BeginFile(0);
  // substr shortens the last piece to what is left. The chunk must not be 0, or the loop would
  // never advance.
  for (size_t at = 0; at < log.size(); at += chunk) scanner.Feed(log.substr(at, chunk));
  // Needed before the result is read: only the end of the file shows that an unfinished last line
  // is "truncated".
  scanner.EndFile();
  return found;
}

struct ScanCase {
  const char* name;
  std::string log;
  std::vector<std::string> found;
};

TEST(LogScanner, FindsTheModulesLinesAndNamesWhatItCannotRead) {
  const std::string longLine = "x KOR_NVAPI:[F@s#1]<5 ms>: Info: " + std::string(70000, 'y') + "\n";
  const std::vector<ScanCase> cases = {
      {"behind a prefix, CRLF",
       "07:00 [host] KOR_NVAPI:[ActionGet@kor_iface.cpp#619]<5 ms>: Debug: Exit status = QORA_OK(0)\r\n",
       {"1 ActionGet|Debug: Exit status = QORA_OK(0)|07:00 [host] |4"}},
      {"other components' lines, Latin-1 and UTF-8",
       "fan: 41 \xb0" "C\nL\xc3\xbc" "fter\nKOR_NVAPI: says hello\nKOR_NVAPI:[F@s#1]<7 ms>: Warning: w\n",
       {"4 F|Warning: w||2"}},
      {"the CREATED message joined, over another line",
       "a KOR_NVAPI:[ActionCreate@kor_iface.cpp#81]<9 ms>: Info: \r\nCREATED KOR ACTION\r\nfan: spin\r\n"
       "  KOR Ctx: (nil)\r\nKOR_NVAPI:[ActionCreate@kor_iface.cpp#89]<9 ms>: Info: Exit status = QORA_OK(0)\n",
       {"1 ActionCreate|Info: \nCREATED KOR ACTION\n  KOR Ctx: (nil)|a |3",
        "5 ActionCreate|Info: Exit status = QORA_OK(0)||3"}},
      {"the CREATED message without its lines stays as it is",
       "KOR_NVAPI:[ActionCreate@kor_iface.cpp#81]<9 ms>: Info: \nKOR_NVAPI:[F@s#1]<9 ms>: Info: x\n",
       {"1 ActionCreate|Info: ||3", "2 F|Info: x||3"}},
      {"a line that starts like the module's", "x KOR_NVAPI:[ActionGet@kor_iface.cpp#\n", {"1-1 malformed"}},
      {"another module's name", "KOR_OTHER:[F@s#1]<5 ms>: Info: x\nKOR_NVAPI:[F@s#1]<5 ms> Info\n",
       {"2-2 malformed"}},
      {"a last line without its line end", "KOR_NVAPI:[F@s#1]<5 ms>: Info: x\nKOR_NVAPI:[F@s#2]<5 ms>: Inf",
       {"1 F|Info: x||3", "2-2 truncated"}},
      {"a run of binary data, text lines in it",
       "KOR_NVAPI:[F@s#1]<5 ms>: Info: a\n\x01\x02\nplain\n" + std::string("\0\x7f\n", 3) +
           "KOR_NVAPI:[F@s#1]<6 ms>: Info: b\n",
       {"1 F|Info: a||3", "2-4 binary", "5 F|Info: b||3"}},
      {"a line too long to be the module's", longLine, {"1-1 too long"}},
      {"a message without its level word", "KOR_NVAPI:[F@s#1]<5 ms>: hello\n", {"1 F|hello||0"}},
      {"CR CR LF and a lone CR end lines",
       "KOR_NVAPI:[F@s#1]<5 ms>: Info: a\r\r\nKOR_NVAPI:[F@s#2]<5 ms>: Info: b\rKOR_NVAPI:[F@s#3]<6 ms>: Info: c\r",
       {"1 F|Info: a||3", "2 F|Info: b||3", "3 F|Info: c||3"}},
      {"the marker inside another word", "XKOR_NVAPI:[F@s#1]<5 ms>: Info: a\nfoo_KOR_NVAPI:[F@s#1]<5 ms>: Info: b\n", {}},
      {"a JSON record: the field with the marker, its escapes, the other fields as the prefix",
       "{\"ts\":\"x\",\"tid\":7,\"n\":{\"a\":[1,\"}\"]},\"message\":\"KOR_NVAPI:[F@s#1]\\u003c5 ms\\u003e: Info: "
       "\\\"q\\\" \\\\ \\u00fc \\ud83d\\ude00\"}\n",
       {"1 F|Info: \"q\" \\ \xc3\xbc \xf0\x9f\x98\x80|ts=x tid=7 n={\"a\":[1,\"}\"]} |3"}},
      {"a JSON record whose message holds the CREATED message's lines",
       "{\"msg\":\"KOR_NVAPI:[ActionCreate@k#81]<9 ms>: Info: \\nCREATED KOR ACTION\\n  KOR Ctx: (nil)\\n\"}\n",
       {"1 ActionCreate|Info: \nCREATED KOR ACTION\n  KOR Ctx: (nil)||3"}},
      {"a JSON record with no field holding the marker", "{\"msg\":\"fan\",\"x\":\"KOR_NVAPI\"}\n", {}},
      {"logfmt's msg=\"...\"",
       "time=1 msg=\"KOR_NVAPI:[F@s#1]<5 ms>: Info: a \\\"b\\\"\\x41\" level=info\n",
       {"1 F|Info: a \"b\"A|time=1  level=info |3"}},
      {"colour codes around the line", "\x1b[32mh \x1b[1mKOR_NVAPI:[F@s#1]<5 ms>: Info: a\x1b[0m\x1b[K\n",
       {"1 F|Info: a|h |3"}},
      {"rsyslog's #012 inside a message",
       "h: KOR_NVAPI:[ActionCreate@k#81]<9 ms>: Info: #012CREATED KOR ACTION#012  KOR Ctx: (nil)\n",
       {"1 ActionCreate|Info: \nCREATED KOR ACTION\n  KOR Ctx: (nil)|h: |3"}},
      {"a line that does not parse, shorter than a logger's buffer",
       std::string(1000, 'p') + " KOR_NVAPI:[ActionExecutePrimitive@kor_iface.cpp#3\n", {"1-1 malformed"}},
      {"... as long as it: cut there", std::string(1024 - 50, 'p') + " KOR_NVAPI:[ActionExecutePrimitive@kor_iface.cpp#3\n",
       {"1-1 cut"}},
  };
  for (const ScanCase& c : cases) {
    EXPECT_EQ(Scan(c.log, c.log.size() + 1), c.found) << c.name;
    for (size_t chunk : {1, 2, 7, 64}) EXPECT_EQ(Scan(c.log, chunk), c.found) << c.name << ", chunks of " << chunk;
  }
}

// Echoed log text keeps UTF-8, escapes control bytes, Latin-1 bytes and
// newlines, and is cut before a UTF-8 sequence.
TEST(LogScanner, EchoedTextIsPrintable) {
  // \xc3\xbc is a complete sequence and stays; \xe9 has no continuation byte after it and is
  // escaped.
  EXPECT_EQ(qorahost::Excerpt("a\x1b[31m\xc3\xbc\xe9\r\n", 100), "a\\x1B[31m\xc3\xbc\\xE9\\x0D\\x0A");
  EXPECT_EQ(qorahost::Excerpt("abcdef", 3), "abc...");
  // The limit of 3 bytes falls inside the two-byte character, so the cut moves back to 2.
  EXPECT_EQ(qorahost::Excerpt("ab\xc3\xbc", 3), "ab...");
  // Text that exactly fills the limit gets no dots.
  EXPECT_EQ(qorahost::Excerpt("ab\xc3\xbc", 4), "ab\xc3\xbc");
}

}  // namespace
