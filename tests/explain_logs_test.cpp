// Field logs read back by qora-host explain. A host of three threads runs
// the built module (GET and SET requests of the contract's codes at once on
// each thread, after a power-source event) and writes each trace line the
// module gives it into its log, behind a prefix with a time and the thread's
// id. That log, and the same log changed as logs from the field are (another
// prefix form, UTF-16, a restart, a cut end, duplicated lines, another
// component's line, a status the vocabulary does not name), must read back
// as the calls the threads made, with no violation: only what the log itself
// has wrong, as log findings. A misnamed status is the one violation.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "explain.h"
#include "kor_test_support.h"
#include "output.h"
#include "timeline.h"

namespace {

using nlohmann::json;

constexpr uint64_t kGpu = 0x10;
constexpr int kThreads = 3;
constexpr int kRequestsPerThread = 40;
constexpr int32_t kUnnamedStatus = 4242;

// A call a thread made, as explain must give it back.
struct MadeCall {
  std::string op;  // "get", "set"
  std::string code;
  int32_t status = 0;
};

// One line of the module's log: the thread that wrote it and the text
// (a line of the three-line "CREATED" message each on its own).
struct LogLine {
  int thread = 0;  // 0: the thread that created and destroyed the action
  std::string text;
};

struct HostRun {
  std::vector<LogLine> lines;
  std::map<int, std::vector<MadeCall>> calls;  // by thread, in order
};

thread_local int tThread = 0;

// The files a test wrote, removed when it ends.
std::vector<std::filesystem::path> gWritten;

// This process's folder for them. Test programs run at once in processes of
// their own (ctest -j, and the mutation run's workers share one build), so a
// name of the test's alone is not enough.
const std::filesystem::path& ScratchFolder() {
  static const struct Folder {
    std::filesystem::path path =
        std::filesystem::path(testing::TempDir()) / ("explain_logs_" + std::to_string(std::random_device{}()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } folder;
  return folder.path;
}

class ExplainLogsTest : public ModuleTest {
 protected:
  void TearDown() override {
    for (const std::filesystem::path& path : gWritten) std::filesystem::remove_all(path);
    gWritten.clear();
    ModuleTest::TearDown();
  }

  // Runs the host's session: create, a power-source event, the threads'
  // requests, destroy. `failing` answers GET_TEMPERATURE_SUR with a status.
  HostRun Run(std::optional<int32_t> failing = std::nullopt) {
    HostRun run;
    std::mutex mutex;
    host().SetRecording(false);
    host().SetTraceSink([&](const qora::TraceLine& line) {
      std::lock_guard<std::mutex> lock(mutex);
      std::string text = line.text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      std::stringstream parts(text);
      for (std::string part; std::getline(parts, part);) run.lines.push_back({tThread, part});
    });
    host().Script(GET_PARTICIPANT_TYPE, qora::PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
    if (failing) host().Script(GET_TEMPERATURE_SUR, qora::PrimitiveAnswer::Untouched(*failing));
    EXPECT_EQ(host().Negotiate(qora::kTraceDebug), QORA_OK);
    EXPECT_EQ(host().Create(), QORA_OK);
    ValueRecord<int32_t> source(QORA_DATA_INT32, qora::kPowerSourceAc);
    // Before the first request binds the GPU the module only caches it.
    EXPECT_EQ(host().ReceiveEvent(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED, &source.record),
              QORA_E_NOT_INITIALIZED);
    std::vector<std::thread> threads;
    // Each request begins on every thread at once, so that their lines interleave.
    std::barrier together(kThreads);
    for (int t = 1; t <= kThreads; ++t) {
      threads.emplace_back([&, t] {
        tThread = t;
        std::vector<MadeCall> made;
        const auto gets = qora::GetCodes();
        const auto sets = qora::SetCodes();
        for (int i = 0; i < kRequestsPerThread; ++i) {
          const bool isGet = (i + t) % 4 != 0;
          const char* code = isGet ? gets[size_t(i * 7 + t) % gets.size()].code : sets[size_t(i * 5 + t) % sets.size()].code;
          CodeRecord p1("NTMP");
          std::memcpy(p1.text, code, sizeof p1.text);
          uint8_t buffer[16] = {};
          QoraData response{QORA_DATA_BINARY, buffer, sizeof buffer, 0};
          ValueRecord<int32_t> value(QORA_DATA_UINT32, 60);
          together.arrive_and_wait();
          const int32_t status = isGet ? host().Get(kGpu, &p1.record, &response) : host().Set(kGpu, &p1.record, &value.record);
          made.push_back({isGet ? "get" : "set", code, status});
        }
        std::lock_guard<std::mutex> lock(mutex);
        run.calls[t] = std::move(made);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(host().Destroy(), QORA_OK);
    host().SetTraceSink({});
    return run;
  }
};

// The host's prefix of a line: its time and the thread in one of the forms.
using Prefix = std::function<std::string(size_t index, const LogLine& line)>;

std::string Clock(size_t index) {
  char text[32];
  std::snprintf(text, sizeof text, "07:%02zu:%02zu.%03zu", index / 60000 % 60, index / 1000 % 60, index % 1000);
  return text;
}

const Prefix kTidPrefix = [](size_t i, const LogLine& l) {
  return "2026-12-25 " + Clock(i) + " [tid " + std::to_string(7296 + l.thread) + "] [KORHOST] ";
};

std::string Written(const HostRun& run, const Prefix& prefix = kTidPrefix) {
  std::string log = "2026-12-25 06:59:59.000 [PowerMgr] service started\n";
  for (size_t i = 0; i < run.lines.size(); ++i) {
    log += prefix(i, run.lines[i]) + run.lines[i].text + "\n";
    if (i % 5 == 0) log += "2026-12-25 " + Clock(i) + " [Thermal] sensor 3: 41.5 C\n";
  }
  return log;
}

// The module's milliseconds in each line moved by `delta`.
std::string Shifted(const std::string& log, int64_t delta) {
  static const std::regex ms("<([0-9]+) ms>");
  std::string out;
  auto at = log.cbegin();
  for (std::sregex_iterator it(log.begin(), log.end(), ms), end; it != end; ++it) {
    out.append(at, (*it)[0].first);
    out += "<" + std::to_string(std::stoll((*it)[1].str()) + delta) + " ms>";
    at = (*it)[0].second;
  }
  out.append(at, log.cend());
  return out;
}

std::vector<std::string> Lines(const std::string& log) {
  std::vector<std::string> lines;
  std::stringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string log;
  for (const std::string& l : lines) log += l + "\n";
  return log;
}

// The log without the lines of its last ActionDestroy: a process that ended.
std::string WithoutDestroy(const std::string& log) {
  std::vector<std::string> lines = Lines(log);
  const auto entry = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
    return l.find("[ActionDestroy@") != std::string::npos && l.ends_with("Info: Entry");
  });
  lines.resize(size_t(lines.rend() - entry) - 1);
  return Joined(lines);
}

std::string Utf16(const std::string& text, bool little, bool mark) {
  std::string out;
  const auto unit = [&](uint16_t u) {
    out += char(little ? u & 0xFF : u >> 8);
    out += char(little ? u >> 8 : u & 0xFF);
  };
  if (mark) unit(0xFEFF);
  for (unsigned char c : text) unit(c);  // the log is ASCII
  return out;
}

struct Explained {
  int exitCode = 0;
  std::vector<json> calls;
  std::vector<std::string> violations;
  std::vector<std::string> findings;  // "kind: text"
  json summary;
  std::vector<json> sessions;  // each session's line, where a log has several
  std::vector<qorahost::ReportSuite> suites;
};

Explained Explain(const std::vector<std::string>& paths, std::vector<std::string> extra = {}) {
  qorahost::ExplainOptions options;
  options.logs = paths;
  options.strict = std::count(extra.begin(), extra.end(), "--strict") > 0;
  std::ostringstream out, err;
  qorahost::Reporter reporter(out, err, true, false);
  Explained e;
  e.exitCode = qorahost::Explain(options, reporter, nullptr, &e.suites);
  std::stringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    const json o = json::parse(line);
    if (o["kind"] == "result") e.calls.push_back(o);
    if (o["kind"] == "violation") e.violations.push_back(o["where"].get<std::string>() + ": " + o["violation"].get<std::string>());
    if (o["kind"] == "log-finding") e.findings.push_back(o["findingKind"].get<std::string>() + ": " + o["finding"].get<std::string>());
    if (o["kind"] == "summary" && o.contains("moduleLines")) e.summary = o;
    if (o["kind"] == "summary" && o.contains("session")) e.sessions.push_back(o);
  }
  return e;
}

std::string WriteFile(const std::string& name, const std::string& bytes) {
  const std::string path =
      (ScratchFolder() / (std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + name))
          .string();
  std::ofstream(path, std::ios::binary) << bytes;
  gWritten.push_back(path);
  return path;
}

// Explain's calls of each thread, in order, against the threads' own.
struct RoundTrip {
  size_t made = 0, explained = 0, kindAndCode = 0, status = 0;
};

std::map<std::string, RoundTrip> Compare(const HostRun& run, const Explained& e, const std::string& threadOffset) {
  std::map<std::string, std::vector<const json*>> byThread;
  for (const json& c : e.calls)
    if (c.contains("thread") && (c["op"] == "get" || c["op"] == "set")) byThread[c["thread"]].push_back(&c);
  std::map<std::string, RoundTrip> table;
  for (const auto& [t, made] : run.calls) {
    const std::string id = std::to_string(std::stoi(threadOffset) + t);
    RoundTrip& row = table[id];
    const std::vector<const json*>& got = byThread[id];
    row.made = made.size();
    row.explained = got.size();
    for (size_t i = 0; i < std::min(made.size(), got.size()); ++i) {
      row.kindAndCode += (*got[i])["op"] == made[i].op && (*got[i]).value("actionCode", "") == made[i].code;
      row.status += (*got[i]).value("code", -1) == made[i].status;
    }
  }
  return table;
}

TEST_F(ExplainLogsTest, ThreeThreadHostRoundTripsWithoutThreadOption) {
  const HostRun run = Run();
  const Explained e = Explain({WriteFile("three_threads.log", Written(run))});
  EXPECT_EQ(e.exitCode, 0);
  EXPECT_TRUE(e.violations.empty()) << e.violations.front();
  EXPECT_TRUE(e.findings.empty()) << e.findings.front();
  EXPECT_EQ(e.summary.value("threadId", ""), "[tid N] in the host's prefix (the calls rebuild cleanly under it)");
  const std::map<std::string, RoundTrip> table = Compare(run, e, "7296");
  std::cout << "thread  calls made  explained  kind and code  status\n";
  for (const auto& [id, row] : table) {
    std::printf("%-7s %10zu %10zu %14zu %7zu\n", id.c_str(), row.made, row.explained, row.kindAndCode, row.status);
    EXPECT_EQ(row.explained, row.made) << "thread " << id;
    EXPECT_EQ(row.kindAndCode, row.made) << "thread " << id;
    EXPECT_EQ(row.status, row.made) << "thread " << id;
  }
  EXPECT_EQ(table.size(), size_t(kThreads));
  EXPECT_EQ(e.calls.front()["call"], "CREATE");
  EXPECT_EQ(e.calls.back()["call"], "DESTROY");
}

// The thread id in the common prefix forms, each found; a field that runs
// like a clock (here seconds.milliseconds, read as pid.tid) is never taken.
TEST_F(ExplainLogsTest, ThreadFieldFoundInEachForm) {
  const HostRun run = Run();
  const std::vector<std::pair<std::string, Prefix>> forms{
      {"tid=N", [](size_t i, const LogLine& l) { return Clock(i) + " KORHOST tid=" + std::to_string(40 + l.thread) + " "; }},
      {"TID:N", [](size_t i, const LogLine& l) { return Clock(i) + " [TID: " + std::to_string(40 + l.thread) + "] "; }},
      {"[pid:tid]", [](size_t i, const LogLine& l) { return Clock(i) + " [4120:" + std::to_string(40 + l.thread) + "] "; }},
      {"pid.tid", [](size_t i, const LogLine& l) { return Clock(i) + " 4120." + std::to_string(40 + l.thread) + " KORHOST: "; }},
      {"(N)", [](size_t i, const LogLine& l) {
         return "1767250800." + std::to_string(100 + i % 900) + " (" + std::to_string(40 + l.thread) + ") ";
       }},
  };
  for (const auto& [form, prefix] : forms) {
    const Explained e = Explain({WriteFile("form.log", Written(run, prefix))});
    EXPECT_EQ(e.exitCode, 0) << form;
    EXPECT_TRUE(e.violations.empty()) << form << ": " << e.violations.front();
    EXPECT_EQ(e.summary.value("threadId", ""), form + " in the host's prefix (the calls rebuild cleanly under it)");
    for (const auto& [id, row] : Compare(run, e, "40")) EXPECT_EQ(row.status, row.made) << form << " thread " << id;
  }
}

// Where no form names the thread, interleaved calls are marked and no
// violation is reported that the interleaving could explain.
TEST_F(ExplainLogsTest, NoThreadIdMarksOverlappingCalls) {
  const HostRun run = Run();
  const Explained e = Explain({WriteFile("no_tid.log", Written(run, [](size_t i, const LogLine&) {
                                 return "2026-12-25 " + Clock(i) + " [KORHOST] ";
                               }))});
  EXPECT_TRUE(e.violations.empty()) << e.violations.front();
  EXPECT_EQ(e.exitCode, 0);
  const bool interleaved = e.summary.value("threadId", "").starts_with("none found");
  const size_t overlapping = size_t(std::count_if(e.calls.begin(), e.calls.end(),
                                                  [](const json& c) { return c.value("overlapping", false); }));
  EXPECT_EQ(interleaved, overlapping > 0) << e.summary.dump();
}

struct Row {
  const char* name;
  std::function<std::string(const HostRun&)> log;
  std::vector<std::string> findings;  // the log findings' beginnings ("kind: text")
  std::vector<std::string> summary;   // texts in the summary's text
  size_t sessions = 1;
  bool allFindingsListed = true;      // else each listed one at least, and only those kinds
  size_t callsRemoved = 0;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows{
      {"utf16le_bom", [](const HostRun& r) { return Utf16(Written(r), true, true); }, {}, {"encoding: UTF-16LE (byte-order mark)"}},
      {"utf16be_bom", [](const HostRun& r) { return Utf16(Written(r), false, true); }, {}, {"encoding: UTF-16BE (byte-order mark)"}},
      {"utf16le_nul_pattern", [](const HostRun& r) { return Utf16(Written(r), true, false); }, {},
       {"encoding: UTF-16LE (no byte-order mark: by its NUL bytes)"}},
      {"restart_clock_lower",
       [](const HostRun& r) { return Shifted(Written(r), 1268948) + Written(r); }, {}, {"sessions: 2 (0 failed)"}, 2},
      {"restart_without_destroy",
       [](const HostRun& r) { return WithoutDestroy(Shifted(Written(r), 1268948)) + Written(r); },
       {"no ActionDestroy: the session ends without ActionDestroy (the process ended?)"}, {"sessions: 2 (0 failed)"}, 2, true, 1},
      {"cut_inside_destroy",
       [](const HostRun& r) {
         std::string log = Written(r);
         log.resize(log.rfind("KOR_NVAPI:[ActionDestroy@") + 30);
         return log;
       },
       {"cut off: the last line ends without a line end (cut off?)", "cut off: the log ends inside ActionDestroy (cut off?)"},
       {"log findings: 2 (cut off 2)"}},
      {"duplicated_lines",
       [](const HostRun& r) {
         std::vector<std::string> lines;
         for (const std::string& l : Lines(Written(r))) {
           lines.push_back(l);
           if (lines.size() % 9 == 0 && l.find("KOR_NVAPI:[") != std::string::npos) lines.push_back(l);
         }
         return Joined(lines);
       },
       {"duplicated line: "}, {"duplicated line"}, 1, false},
      {"foreign_lines",
       [](const HostRun& r) {
         std::vector<std::string> lines = Lines(Written(r));
         lines.insert(lines.begin() + 40, "2026-12-25 07:00:00.040 [Watchdog] KOR_NVAPI:[ActionGet is slow");
         lines.insert(lines.begin() + 80,
                      "2026-12-25 07:00:00.080 [tid 7297] [Probe] KOR_NVAPI:[ProbeCheck@probe.cpp#12]<5 ms>: Info: ok");
         return Joined(lines);
       },
       {"foreign line: not a trace line of the module: KOR_NVAPI:[ActionGet is slow",
        "foreign line: another component's line, not the module's: no function ProbeCheck"},
       {"log findings: 2 (foreign line 2)"}},
  };
  return rows;
}

TEST_F(ExplainLogsTest, FaithfulLogsGiveNoViolation) {
  const HostRun run = Run();
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const Explained e = Explain({WriteFile(std::string(row.name) + ".log", row.log(run))});
    EXPECT_EQ(e.exitCode, 0);
    EXPECT_TRUE(e.violations.empty()) << e.violations.front();
    if (row.allFindingsListed) {
      EXPECT_EQ(e.findings.size(), row.findings.size());
    } else {
      EXPECT_FALSE(e.findings.empty());
    }
    // Each finding is one wanted, each wanted is found (in any order: a
    // finding waits for the call under way when it was read).
    for (const std::string& f : e.findings)
      EXPECT_TRUE(std::any_of(row.findings.begin(), row.findings.end(), [&](const std::string& w) { return f.starts_with(w); }))
          << f;
    for (const std::string& w : row.findings)
      EXPECT_TRUE(std::any_of(e.findings.begin(), e.findings.end(), [&](const std::string& f) { return f.starts_with(w); }))
          << w;
    const std::string text = e.summary.value("text", "");
    for (const std::string& s : row.summary) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    EXPECT_EQ(e.summary["sessions"], row.sessions);
    EXPECT_EQ(e.sessions.size(), row.sessions > 1 ? row.sessions : 0);
    for (const json& session : e.sessions) EXPECT_TRUE(session["ok"]) << session.dump();
    size_t requests = 0;
    for (const auto& [t, calls] : run.calls) requests += calls.size();
    EXPECT_EQ(e.calls.size(), (requests + 3) * row.sessions - row.callsRemoved)
        << "create, the event, the requests, destroy";
    // Log findings are counted apart, in the JUnit report as skipped cases,
    // and fail the run only under --strict.
    ASSERT_EQ(e.suites.size(), 1u);
    EXPECT_EQ(size_t(std::count_if(e.suites[0].cases.begin(), e.suites[0].cases.end(),
                                   [](const qorahost::ReportCase& c) { return c.skipped; })),
              e.summary["findingsByKind"].size());
    EXPECT_EQ(e.summary["logFindings"], e.findings.size());
    if (!e.findings.empty()) {
      EXPECT_EQ(Explain({WriteFile("strict.log", row.log(run))}, {"--strict"}).exitCode, 1);
    }
  }
}

TEST_F(ExplainLogsTest, UnnamedStatusReadsAsItsNumber) {
  const HostRun run = Run(kUnnamedStatus);
  const std::string log = Written(run);
  ASSERT_NE(log.find("Exit status = NA(4242)"), std::string::npos);
  const Explained e = Explain({WriteFile("unnamed.log", log)});
  EXPECT_EQ(e.exitCode, 0);
  EXPECT_TRUE(e.violations.empty()) << e.violations.front();
  const size_t failed = size_t(std::count_if(e.calls.begin(), e.calls.end(),
                                             [](const json& c) { return c.value("code", 0) == kUnnamedStatus; }));
  size_t made = 0;
  for (const auto& [t, calls] : run.calls)
    made += size_t(std::count_if(calls.begin(), calls.end(), [](const MadeCall& c) { return c.status == kUnnamedStatus; }));
  EXPECT_GT(made, 0u);
  EXPECT_EQ(failed, made);
}

TEST_F(ExplainLogsTest, MisnamedStatusIsTheOneViolation) {
  std::vector<std::string> lines = Lines(Written(Run()));
  const auto exit = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("[ActionGet@") != std::string::npos && l.find("Exit status = QORA_OK(0)") != std::string::npos;
  });
  ASSERT_NE(exit, lines.end());
  exit->replace(exit->find("QORA_OK(0)"), 10, "QORA_OK(7)");
  const Explained e = Explain({WriteFile("misnamed.log", Joined(lines))});
  EXPECT_EQ(e.exitCode, 1);
  ASSERT_EQ(e.violations.size(), 1u);
  EXPECT_TRUE(e.violations[0].ends_with(": the exit line names QORA_OK but carries 7")) << e.violations[0];
}

// Several logs, or a folder of them: a verdict each and a table across them.
TEST_F(ExplainLogsTest, FolderOfLogsGivesAVerdictEachAndATable) {
  const HostRun run = Run();
  const std::filesystem::path folder = ScratchFolder() / "logs_folder";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "b");
  gWritten.push_back(folder);
  std::string misnamed = Written(run);
  misnamed.replace(misnamed.find("Exit status = QORA_OK(0)"), 24, "Exit status = QORA_OK(7)");
  std::ofstream(folder / "a.log") << Written(run);
  std::ofstream(folder / "b" / "c.log") << misnamed;
  std::ofstream(folder / "b" / "d.log") << WithoutDestroy(Written(run)) + Written(run);
  qorahost::ExplainOptions options;
  options.logs = {folder.string()};
  std::ostringstream out, err;
  qorahost::Reporter reporter(out, err, true, false);
  EXPECT_EQ(qorahost::Explain(options, reporter, nullptr, nullptr), 1);
  std::vector<json> verdicts;
  json table;
  std::stringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    const json o = json::parse(line);
    if (o["kind"] == "summary" && o.contains("verdict")) verdicts.push_back(o);
    if (o["kind"] == "summary" && o.contains("logs")) table = o;
  }
  ASSERT_EQ(verdicts.size(), 3u);
  EXPECT_EQ(verdicts[0]["ok"], true);
  EXPECT_EQ(verdicts[1]["ok"], false);
  EXPECT_EQ(verdicts[2]["ok"], true);
  ASSERT_EQ(table["logs"].size(), 3u);
  EXPECT_EQ(table["violations"], 1);
  EXPECT_EQ(table["sessions"], 4);
  EXPECT_EQ(table["findingsByKind"]["no ActionDestroy"], 1);
  EXPECT_EQ(table["logsFailed"], 1);
  EXPECT_GT(table["statuses"]["QORA_OK(0)"].get<int>(), 0);
}

// A host that logs each line of ActionCreate's message on its own may be
// rotated between two of them: the rotation set, read oldest first as one
// stream, joins the message again across the files, wherever they part.
TEST_F(ExplainLogsTest, RotationBetweenTheLinesOfAMessageReadsAsOneLog) {
  const HostRun run = Run();
  const std::vector<std::string> lines = Lines(Written(run));
  const Explained whole = Explain({WriteFile("whole.log", Joined(lines))});
  ASSERT_TRUE(whole.violations.empty()) << whole.violations.front();
  const auto created = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.ends_with("CREATED KOR ACTION"); });
  ASSERT_NE(created, lines.end());
  // After the message's first line, and after its second.
  for (const ptrdiff_t cut : {created - lines.begin(), created - lines.begin() + 1}) {
    const std::filesystem::path folder = ScratchFolder() / ("rotated_" + std::to_string(cut));
    std::filesystem::create_directories(folder);
    gWritten.push_back(folder);
    std::ofstream(folder / "host.log.1", std::ios::binary) << Joined({lines.begin(), lines.begin() + cut});
    std::ofstream(folder / "host.log", std::ios::binary) << Joined({lines.begin() + cut, lines.end()});
    const Explained e = Explain({(folder / "host.log").string(), (folder / "host.log.1").string()});
    EXPECT_EQ(e.exitCode, 0) << "cut after line " << cut;
    EXPECT_TRUE(e.violations.empty()) << e.violations.front();
    EXPECT_TRUE(e.findings.empty()) << e.findings.front();
    ASSERT_EQ(e.calls.size(), whole.calls.size()) << "cut after line " << cut;
    EXPECT_EQ(e.calls.front()["call"], "CREATE");
  }
}

// Calls that share a millisecond are spread over it in their order on the
// timeline: none hides another, create and destroy included.
TEST_F(ExplainLogsTest, TimelineSpreadsCallsOfOneMillisecond) {
  static const std::regex anyMs("<[0-9]+ ms>");
  const std::string log = std::regex_replace(Written(Run()), anyMs, "<5000 ms>");
  qorahost::ExplainOptions options;
  options.logs = {WriteFile("one_ms.log", log)};
  std::ostringstream out, err;
  qorahost::Reporter reporter(out, err, true, false);
  qorahost::Timeline timeline;
  timeline.SetFromLog(true);
  ASSERT_EQ(qorahost::Explain(options, reporter, &timeline, nullptr), 0);
  const std::string svg = timeline.Svg("one_ms.log");
  // Each call's mark and where its shape stands.
  std::vector<double> xs;
  std::string kinds;
  for (size_t at = svg.find("<g class=\"mark call\""); at != std::string::npos;
       at = svg.find("<g class=\"mark call\"", at + 1)) {
    const size_t title = svg.find("<title>", at);
    const size_t shape = svg.find_first_of("<", svg.find("</title>", title) + 8);
    const std::string text = svg.substr(title, svg.find("</title>", title) - title);
    const std::string head = svg.substr(shape, 32);
    const size_t number = head.find_first_of("0123456789");
    // A circle gives its centre, a path its top point, a square its left side (5 from its centre).
    xs.push_back(std::stod(head.substr(number)) + (head.starts_with("<rect") ? 5 : 0));
    kinds += text.find("] CREATE") != std::string::npos ? 'C' : text.find("] DESTROY") != std::string::npos ? 'D' : '.';
  }
  const size_t calls = size_t(std::count_if(timeline.marks().begin(), timeline.marks().end(), [](const qorahost::TimelineMark& m) {
    return m.kind != qorahost::MarkKind::kViolation;
  }));
  ASSERT_EQ(xs.size(), calls);
  EXPECT_EQ(kinds.front(), 'C');
  EXPECT_EQ(kinds.back(), 'D');
  for (size_t i = 1; i < xs.size(); ++i) EXPECT_GT(xs[i], xs[i - 1]) << "mark " << i;
}

}  // namespace
