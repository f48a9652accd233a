// Random genuine sessions read back by qora-host explain.
//
// Each story is one to three runs of the simulator (qora-host's Session, its
// contract audit included) on a fresh load of the built module, from a
// random script: trace levels at start-up, GET and SET requests of the
// contract's codes, power-source, verbosity and unregister events, injected
// primitive failures, a destroy and a new create, and a process that ends
// without ActionDestroy (its destroy's lines left out of the log). The audit
// must pass every run: the lines are the module's own, for a session that
// kept the contract. With several threads the calls between two barriers
// (create, destroy, unregister) are dealt to the host's threads, and their
// lines merged in an order a real host could have written them: each
// thread's in its order, and each call's first line after that of every call
// that ran before it.
//
// Every story is then written under each transform of the table (the forms a
// logging pipeline gives a log: prefixes, JSON records, logfmt, colour,
// rsyslog's escapes, line ends, gzip, a rotation set) and read back; a read
// is wrong when explain reports a violation, a log finding the story does not
// account for (a session without ActionDestroy where a process ended,
// interleaved calls where threads write no thread id), or other calls than
// the log with [tid N] gives (where the form tells the threads apart). Then
// faults are planted in one fixed session under each transform (an exit line removed, a status changed, two
// calls' lines swapped), and each must still be found.
//
//   kor_random_sessions MODULE [--seed N] [--stories N] [--verbose] [--keep DIR]
//
// --keep writes each log read wrongly, and the scripts of its story, and
// each planted fault's log where it was not found, to DIR.
// Prints the wrong reads per transform and exits 1 when any read is wrong,
// a run's audit failed, or a planted fault was not found.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "explain.h"
#include "output.h"
#include "qora/contract.h"
#include "qora/module_library.h"
#include "script.h"
#include "session.h"

namespace {

using nlohmann::json;

// A line of the module's trace; `continues`: the next line of the message
// before it (a message that holds newlines, as ActionCreate's).
struct TraceLine {
  std::string text;
  bool continues = false;
};

// One call into the module as the log shows it.
struct MadeCall {
  int thread = 0;
  bool barrier = false;  // create, destroy, unregister: no other call overlaps it
  std::vector<TraceLine> lines;
  std::string command;
};

struct Story {
  std::vector<std::vector<MadeCall>> runs;  // each run a process
  int threads = 1;
  bool processEnded = false;  // a run before the last lost its destroy
  std::string script;         // for reports
};

// A log line as the pipeline gets it: the host thread that wrote it and the
// module's text.
struct Written {
  int thread = 0;
  std::string text;
  size_t run = 0;
  bool continues = false;
};

// The simulator's JSON entries since `from`: the trace lines (each line of a
// multi-line message on its own).
std::vector<TraceLine> TraceLines(const std::string& out, size_t from) {
  std::vector<TraceLine> lines;
  std::istringstream in(out.substr(from));
  for (std::string entry; std::getline(in, entry);) {
    const json j = json::parse(entry, nullptr, false);
    if (j.is_discarded() || j.value("kind", "") != "trace") continue;
    std::string text = j.value("text", "");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::istringstream parts(text);
    bool continues = false;
    for (std::string part; std::getline(parts, part); continues = true) lines.push_back({part, continues});
  }
  return lines;
}

class Generator {
 public:
  Generator(std::string module, uint64_t seed) : module_(std::move(module)), rng_(seed) {}

  // One random story; false when a run's audit failed (printed).
  bool Make(Story* story) {
    *story = {};
    story->threads = Pick(3) == 0 ? 1 : 1 + int(Pick(3));
    const size_t runs = 1 + Pick(4) / 3 + Pick(6) / 5;
    for (size_t r = 0; r < runs; ++r) {
      const bool last = r + 1 == runs;
      std::vector<MadeCall> calls;
      if (!RunProcess(story, &calls)) return false;
      // The process ended before its destroy: the log has none of it.
      if (!last && Pick(2) == 0 && !calls.empty() && calls.back().command == "destroy") {
        calls.pop_back();
        story->processEnded = true;
      }
      story->runs.push_back(std::move(calls));
    }
    return true;
  }

  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::string Script(const Story& story) {
    static const char* kFailing[] = {"QORA_E_NOT_SUPPORTED", "QORA_E_API_ERROR", "QORA_E_PRIMITIVE_ACTION_FAILURE"};
    static const int kLevels[] = {0, 1, 2, 3, 3, 4, 4, 4, 5};
    const auto gets = qora::GetCodes();
    const auto sets = qora::SetCodes();
    std::string s;
    const auto level = [&] { return std::to_string(kLevels[Pick(std::size(kLevels))]); };
    s += "trace-level " + level() + "\n";
    if (Pick(5) == 0) s += "event power-source " + std::string(Pick(2) ? "ac" : "dc") + "\n";
    s += "create\n";
    const size_t calls = 4 + Pick(30);
    for (size_t i = 0; i < calls; ++i) {
      const uint32_t what = Pick(20);
      if (what < 8) {
        s += "get " + std::string(gets[Pick(uint32_t(gets.size()))].code) + "\n";
      } else if (what < 11) {
        s += "set " + std::string(sets[Pick(uint32_t(sets.size()))].code) + " " + std::to_string(Pick(100)) + "\n";
      } else if (what < 13) {
        s += "event power-source " + std::string(Pick(2) ? "ac" : "dc") + "\n";
      } else if (what < 16) {
        s += "event verbosity " + level() + "\n";
      } else if (what < 17) {
        s += "event unregister\n";
      } else if (what < 18) {
        const std::vector<qora::Primitive> used = qora::UsedPrimitives();
        s += "fail " + std::to_string(used[Pick(uint32_t(used.size()))].id) + " " +
             (Pick(2) ? std::string(kFailing[Pick(3)]) : "off") + "\n";
      } else if (what < 19 && i + 2 < calls) {
        // A new session in the same process.
        s += "destroy\ntrace-level " + level() + "\ncreate\n";
      } else {
        s += "get NTMP\n";
      }
    }
    s += "destroy\n";
    (void)story;
    return s;
  }

  bool RunProcess(Story* story, std::vector<MadeCall>* calls) {
    const std::string text = Script(*story);
    story->script += text + "--\n";
    const qorahost::Script script = qorahost::ParseScript(text, "random.qs");
    if (script.error) {
      std::cerr << "random sessions: " << *script.error << "\n";
      return false;
    }
    std::string error;
    const std::unique_ptr<qora::ModuleLibrary> library =
        qora::ModuleLibrary::Load(module_, qora::LoadMode::kFresh, &error);
    if (!library) {
      std::cerr << "random sessions: " << error << "\n";
      return false;
    }
    std::ostringstream out, err;
    qorahost::Reporter reporter(out, err, true, false);
    qorahost::SessionOptions options;
    options.traceLevel = 4;
    options.stableTimes = true;
    options.stepMs = 1 + Pick(1500);
    qorahost::Session session(library->entry(), reporter, options);
    if (!session.Negotiate()) {
      std::cerr << "random sessions: the module refused the host's record\n";
      return false;
    }
    for (const qorahost::Command& cmd : script.commands) {
      const size_t mark = out.str().size();
      session.Execute(cmd);
      if (!qorahost::IsModuleCall(cmd.kind)) continue;
      MadeCall call;
      call.command = cmd.source;
      call.barrier = cmd.kind == qorahost::CommandKind::kCreate || cmd.kind == qorahost::CommandKind::kDestroy ||
                     cmd.kind == qorahost::CommandKind::kEventUnregister;
      call.thread = call.barrier || story->threads == 1 ? 0 : 1 + int(Pick(uint32_t(story->threads)));
      call.lines = TraceLines(out.str(), mark);
      calls->push_back(std::move(call));
    }
    if (session.violations() != 0) {
      std::cerr << "random sessions: the simulator's audit failed a run:\n" << text << out.str() << "\n";
      return false;
    }
    return true;
  }

  std::string module_;
  std::mt19937_64 rng_;
};

// The story's lines in the order the host wrote them.
std::vector<Written> Merge(const Story& story, std::mt19937_64& rng) {
  std::vector<Written> out;
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (size_t r = 0; r < story.runs.size(); ++r) {
    const std::vector<MadeCall>& calls = story.runs[r];
    for (size_t from = 0; from < calls.size();) {
      if (calls[from].barrier || story.threads == 1) {
        for (const TraceLine& l : calls[from].lines) out.push_back({calls[from].thread, l.text, r, l.continues});
        ++from;
        continue;
      }
      size_t to = from;
      while (to < calls.size() && !calls[to].barrier) ++to;
      // Calls [from, to) on the threads: `next` is the next call to begin,
      // in the order they ran; each thread has at most one under way.
      struct Open {
        size_t call;
        size_t line;
      };
      std::vector<std::optional<Open>> open(size_t(story.threads) + 1);
      size_t next = from;
      for (;;) {
        std::vector<int> choices;  // a thread's next line, or -1: the next call begins
        for (int t = 0; t <= story.threads; ++t)
          if (open[size_t(t)]) choices.push_back(t);
        if (next < to && !open[size_t(calls[next].thread)]) choices.push_back(-1);
        if (choices.empty()) break;
        const int choice = choices[pick(choices.size())];
        const int t = choice < 0 ? calls[next].thread : choice;
        if (choice < 0) open[size_t(t)] = Open{next++, 0};
        Open& o = *open[size_t(t)];
        const MadeCall& call = calls[o.call];
        // A message's lines are written together.
        while (o.line < call.lines.size()) {
          const TraceLine& l = call.lines[o.line++];
          out.push_back({t, l.text, r, l.continues});
          if (o.line == call.lines.size() || !call.lines[o.line].continues) break;
        }
        if (o.line >= call.lines.size()) open[size_t(t)].reset();
      }
      from = to;
    }
  }
  return out;
}

// A file of a log as explain is given it.
struct LogPart {
  std::string name;
  std::string data;
};
using Log = std::vector<LogPart>;

// A transform: the log a pipeline writes from the host's lines, the
// pattern of the thread id it keeps (none: it keeps none), and the files
// it is kept in (none: one file, host.log).
struct Transform {
  const char* name;
  const char* threadPattern;
  std::function<std::string(const std::vector<Written>&)> write;
  std::function<Log(std::string)> store = nullptr;
  bool threadIds() const { return threadPattern != nullptr; }
  Log Files(const std::vector<Written>& lines) const {
    std::string text = write(lines);
    return store ? store(std::move(text)) : Log{{"host.log", std::move(text)}};
  }
};

std::string Gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, uLong(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A rotation set: the log cut at two line boundaries the text chooses
// (none at its ends) into three files, the middle one compressed.
Log Rotated(std::string text) {
  std::vector<size_t> ends;  // after each line end
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) ends.push_back(at + 1);
  if (ends.size() < 3) return {{"host.log", std::move(text)}};
  std::mt19937_64 rng(std::hash<std::string>{}(text));
  std::uniform_int_distribution<size_t> cut(0, ends.size() - 2);
  size_t a = ends[cut(rng)], b = ends[cut(rng)];
  if (a > b) std::swap(a, b);
  if (a == b) b = ends[ends.size() - 2] == a ? ends[0] : ends[ends.size() - 2];
  if (a > b) std::swap(a, b);
  // Newest first, as a shell's glob of host.log* gives them: explain reads them oldest first.
  return {{"host.log", text.substr(b)}, {"host.log.1.gz", Gzip(text.substr(a, b - a))}, {"host.log.2", text.substr(0, a)}};
}

std::string Clock(size_t i, bool coarse) {
  char text[96];
  const size_t seconds = (3600 * 7 + i / 7) % 86400;
  if (coarse)
    std::snprintf(text, sizeof text, "2027-01-05 %02zu:%02zu:%02zu", seconds / 3600, seconds / 60 % 60, seconds % 60);
  else
    std::snprintf(text, sizeof text, "2027-01-05 %02zu:%02zu:%02zu.%03zu", seconds / 3600, seconds / 60 % 60,
                  seconds % 60, (i * 137) % 1000);
  return text;
}

std::string Tid(const Written& w) { return std::to_string(4200 + w.thread); }

std::string Lines(const std::vector<Written>& lines, const std::function<std::string(size_t, const Written&)>& prefix,
                  const char* end = "\n", size_t cut = 0) {
  std::string log;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = prefix(i, lines[i]) + lines[i].text;
    // A logger that cuts its lines writes the rest as the next line.
    while (cut != 0 && line.size() > cut) {
      log += line.substr(0, cut) + end;
      line.erase(0, cut);
    }
    log += line + end;
  }
  return log;
}

// The log of pipelines that keep a message in one record: each message as
// the host handed it to its logger, its lines joined again, given with the
// index and the line of its first line.
std::string Records(const std::vector<Written>& lines,
                    const std::function<std::string(size_t, const Written&, const std::string&)>& record) {
  std::string log;
  for (size_t i = 0; i < lines.size();) {
    std::string message = lines[i].text;
    size_t next = i + 1;
    for (; next < lines.size() && lines[next].continues && lines[next].thread == lines[i].thread &&
           lines[next].run == lines[i].run;
         ++next)
      message += "\n" + lines[next].text;
    log += record(i, lines[i], message) + "\n";
    i = next;
  }
  return log;
}

std::string IsoClock(size_t i) {
  std::string t = Clock(i, false);
  t[10] = 'T';
  return t + "Z";
}

// Go's encoding/json writes <, > and & as \u escapes.
std::string GoEscapes(std::string text) {
  std::string out;
  for (const char c : text) out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : c == '&' ? "\\u0026" : std::string(1, c);
  return out;
}

std::string LogfmtQuote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) out += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : c == '\n' ? "\\n" : std::string(1, c);
  return out + "\"";
}

std::string TidLine(size_t i, const Written& w) { return Clock(i, false) + " [tid " + Tid(w) + "] "; }

const std::vector<Transform>& Transforms() {
  static const std::vector<Transform> table = {
      {"bare lines", nullptr, [](const auto& l) { return Lines(l, [](size_t, const Written&) { return ""; }); }},
      {"time and [tid N]", R"(\[tid ([0-9]+)\])",
       [](const auto& l) {
         return Lines(l, [](size_t i, const Written& w) { return Clock(i, false) + " [tid " + Tid(w) + "] "; });
       }},
      {"journald short", nullptr,
       [](const auto& l) {
         return Lines(l, [](size_t i, const Written&) { return "Jan 05 " + Clock(i, true).substr(11) + " gpuhost korhost[4120]: "; });
       }},
      {"syslog with thread", "tid=([0-9]+)",
       [](const auto& l) {
         return Lines(l, [](size_t i, const Written& w) {
           return "<14>Jan  5 " + Clock(i, true).substr(11) + " gpuhost korhost[4120]: tid=" + Tid(w) + " ";
         });
       }},
      {"CRLF, [TID: N]", R"(\[TID: ([0-9]+)\])",
       [](const auto& l) {
         return Lines(l, [](size_t i, const Written& w) { return Clock(i, false) + " [TID: " + Tid(w) + "] "; }, "\r\n");
       }},
      {"1-second times", R"(:[0-9]{2} \[([0-9]+)\])",
       [](const auto& l) {
         return Lines(l, [](size_t i, const Written& w) { return Clock(i, true) + " [" + Tid(w) + "] "; });
       }},
      {"cut at 1024", R"(\[tid ([0-9]+)\])",
       [](const auto& l) {
         return Lines(l, [](size_t i, const Written& w) { return Clock(i, false) + " [tid " + Tid(w) + "] "; }, "\n",
                      1024);
       }},
      {"time, pid.tid", R"( 4120\.([0-9]+) )",
       [](const auto& l) {
         return Lines(l, [](size_t i, const Written& w) { return Clock(i, false) + " 4120." + Tid(w) + " KORHOST: "; });
       }},
      {"JSON message, tid", "tid=([0-9]+)",
       [](const auto& l) {
         return Records(l, [](size_t i, const Written& w, const std::string& m) {
           return nlohmann::ordered_json{{"time", IsoClock(i)}, {"level", "info"}, {"tid", 4200 + w.thread}, {"message", m}}
               .dump();
         });
       }},
      {"JSON msg, Go escapes", nullptr,
       [](const auto& l) {
         return Records(l, [](size_t i, const Written&, const std::string& m) {
           return GoEscapes(
               nlohmann::ordered_json{{"level", "info"}, {"ts", IsoClock(i)}, {"caller", "host/log.go:41"}, {"msg", m}}
                   .dump());
         });
       }},
      {"journald JSON", nullptr,
       [](const auto& l) {
         return Records(l, [](size_t i, const Written&, const std::string& m) {
           return nlohmann::ordered_json{{"__REALTIME_TIMESTAMP", std::to_string(1799132400000000 + i * 1000)},
                                         {"PRIORITY", "6"},
                                         {"_PID", "4120"},
                                         {"SYSLOG_IDENTIFIER", "korhost"},
                                         {"MESSAGE", m}}
               .dump();
         });
       }},
      {"logfmt, tid", "tid=([0-9]+)",
       [](const auto& l) {
         return Records(l, [](size_t i, const Written& w, const std::string& m) {
           return "time=" + IsoClock(i) + " level=info tid=" + Tid(w) + " msg=" + LogfmtQuote(m) + " component=korhost";
         });
       }},
      {"colour, [tid N]", R"(\[tid ([0-9]+)\])",
       [](const auto& l) {
         return Lines(l, [](size_t i, const Written& w) { return "\x1b[36m" + TidLine(i, w); }, "\x1b[0m\n");
       }},
      {"rsyslog #012, tid", "tid=([0-9]+)",
       [](const auto& l) {
         return Records(l, [](size_t i, const Written& w, std::string m) {
           for (size_t at = m.find('\n'); at != std::string::npos; at = m.find('\n', at)) m.replace(at, 1, "#012");
           return "Jan  5 " + Clock(i, true).substr(11) + " gpuhost korhost[4120]: tid=" + Tid(w) + " " + m;
         });
       }},
      {"CR CR LF", nullptr,
       [](const auto& l) {
         return Lines(l, [](size_t i, const Written&) { return Clock(i, false) + " [KORHOST] "; }, "\r\r\n");
       }},
      {"gzip, [tid N]", R"(\[tid ([0-9]+)\])", [](const auto& l) { return Lines(l, TidLine); },
       [](std::string text) { return Log{{"host.log.gz", Gzip(text)}}; }},
      {"rotation set, [tid N]", R"(\[tid ([0-9]+)\])", [](const auto& l) { return Lines(l, TidLine); }, Rotated},
  };
  return table;
}

// The row of "time and [tid N]": the calls of the other rows are its.
constexpr size_t kTidRow = 1;

struct Read {
  std::vector<std::string> violations;
  std::vector<std::pair<std::string, std::string>> findings;  // kind, text
  size_t overlapping = 0;  // calls marked as overlapping another
  size_t calls = 0;
};

// The log read back; with a thread pattern, as the user who knows the
// form names it.
Read Explain(const Log& log, const std::filesystem::path& folder, const char* threadPattern = nullptr) {
  qorahost::ExplainOptions options;
  for (const LogPart& part : log) {
    std::ofstream(folder / part.name, std::ios::binary) << part.data;
    options.logs.push_back((folder / part.name).string());
  }
  std::ostringstream out, err;
  qorahost::Reporter reporter(out, err, true, false);
  options.reportOnly = true;
  if (threadPattern != nullptr) options.threadPattern = threadPattern;
  qorahost::Explain(options, reporter, nullptr, nullptr);
  Read read;
  std::istringstream in(out.str());
  for (std::string entry; std::getline(in, entry);) {
    const json j = json::parse(entry, nullptr, false);
    if (j.is_discarded()) continue;
    const std::string kind = j.value("kind", "");
    if (kind == "violation") read.violations.push_back(j.value("text", ""));
    if (kind == "log-finding") read.findings.push_back({j.value("findingKind", ""), j.value("text", "")});
    if (kind == "result") ++read.calls;
    if (kind == "result" && j.value("overlapping", false)) ++read.overlapping;
  }
  return read;
}

// What is wrong with the read of a genuine story, or "". `calls`: those the
// log with [tid N] gave, which a log of the same lines must give as well
// where it tells the threads apart (or there is one thread).
std::string Wrong(const Read& read, const Story& story, const Transform& t, size_t calls) {
  if (!read.violations.empty()) return "violation: " + read.violations.front();
  if ((t.threadIds() || story.threads == 1) && read.calls != calls)
    return std::to_string(read.calls) + " calls read, the log with [tid N] gives " + std::to_string(calls);
  for (const auto& [kind, text] : read.findings) {
    if (kind == "no ActionDestroy" && story.processEnded) continue;
    if (kind == "interleaved calls" && story.threads > 1 && !t.threadIds()) continue;
    return kind + ": " + text;
  }
  return "";
}

// The fixed session the faults are planted in: every line shown.
const char kFaultScript[] =
    "trace-level 4\ncreate\nget NTMP\nset NMPA 40\nevent power-source dc\nget NPLH\nget NTMP\ndestroy\n";

struct Fault {
  const char* name;
  bool byGrouping;  // lines of two calls interleaving would explain it
  // Changes the lines; false when the place it needs is not there.
  std::function<bool(std::vector<Written>&)> plant;
};

// The nth line that holds `text` (from 0), or lines.size().
size_t Find(const std::vector<Written>& lines, const std::string& text, size_t nth = 0) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].text.find(text) != std::string::npos && nth-- == 0) return i;
  return lines.size();
}

// The first GET's exit line.
size_t GetExit(const std::vector<Written>& lines) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].text.find("ActionGet@") != std::string::npos && lines[i].text.find("Exit status") != std::string::npos)
      return i;
  return lines.size();
}

const std::vector<Fault>& Faults() {
  static const std::vector<Fault> table = {
      {"an exit line removed", true,
       [](std::vector<Written>& l) {
         const size_t exit = GetExit(l);
         if (exit == l.size()) return false;
         l.erase(l.begin() + std::ptrdiff_t(exit));
         return true;
       }},
      {"a status changed", false,
       [](std::vector<Written>& l) {
         const size_t exit = GetExit(l);
         if (exit == l.size() || l[exit].text.find("QORA_OK(0)") == std::string::npos) return false;
         std::string& text = l[exit].text;
         text.replace(text.find("QORA_OK(0)"), 10, "QORA_E_NOT_INITIALIZED(1011)");
         return true;
       }},
      {"two calls swapped", true,
       [](std::vector<Written>& l) {
         // The last line of the first GET and the first line of the SET after it.
         const size_t set = Find(l, "Executing KOR SET Action");
         if (set == l.size() || set == 0) return false;
         std::swap(l[set - 1], l[set]);
         return true;
       }},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: kor_random_sessions MODULE [--seed N] [--stories N] [--verbose] [--keep DIR]\n";
    return 2;
  }
  const std::string module = argv[1];
  uint64_t seed = 1;
  size_t stories = 100;
  bool verbose = false;
  std::string keep;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seed" && i + 1 < argc) seed = std::stoull(argv[++i]);
    else if (a == "--stories" && i + 1 < argc) stories = std::stoull(argv[++i]);
    else if (a == "--verbose") verbose = true;
    else if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    else {
      std::cerr << "kor_random_sessions: unknown argument " << a << "\n";
      return 2;
    }
  }
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("kor_random_sessions_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);

  Generator generator(module, seed);
  const std::vector<Transform>& transforms = Transforms();
  std::vector<size_t> wrong(transforms.size()), multiWrong(transforms.size());
  size_t reads = 0, multi = 0;
  bool failed = false;
  for (size_t s = 0; s < stories; ++s) {
    Story story;
    if (!generator.Make(&story)) {
      failed = true;
      break;
    }
    const std::vector<Written> lines = Merge(story, generator.rng());
    if (story.threads > 1) ++multi;
    std::vector<Read> read;
    for (const Transform& t : transforms) read.push_back(Explain(t.Files(lines), folder));
    reads += read.size();
    for (size_t t = 0; t < transforms.size(); ++t) {
      const std::string what = Wrong(read[t], story, transforms[t], read[kTidRow].calls);
      if (what.empty()) continue;
      if (!keep.empty()) {
        const std::string name = keep + "/story-" + std::to_string(s) + "-" + std::to_string(t);
        for (const LogPart& part : transforms[t].Files(lines))
          std::ofstream(name + "-" + part.name, std::ios::binary) << part.data;
        std::ofstream(name + ".qs") << story.script;
      }
      ++wrong[t];
      if (story.threads > 1) ++multiWrong[t];
      if (verbose || wrong[t] == 1)
        std::cout << "WRONG (story " << s << ", " << story.threads << " threads, " << transforms[t].name
                  << "): " << what << "\n"
                  << (verbose ? story.script : "");
    }
  }
  size_t total = 0;
  std::printf("%zu stories (%zu with several threads), seed %llu, %zu reads\n", stories, multi,
              static_cast<unsigned long long>(seed), reads);
  for (size_t t = 0; t < transforms.size(); ++t) {
    std::printf("  %-24s read wrongly: %zu (of them with several threads: %zu)\n", transforms[t].name, wrong[t],
                multiWrong[t]);
    total += wrong[t];
  }
  std::printf("read wrongly: %zu of %zu\n", total, reads);

  // The planted faults, under each transform.
  Story fixed;
  {
    const qorahost::Script script = qorahost::ParseScript(kFaultScript, "faults.qs");
    std::string error;
    const auto library = qora::ModuleLibrary::Load(module, qora::LoadMode::kFresh, &error);
    std::ostringstream out, err;
    qorahost::Reporter reporter(out, err, true, false);
    qorahost::SessionOptions options;
    options.stableTimes = true;
    qorahost::Session session(library->entry(), reporter, options);
    session.Negotiate();
    std::vector<MadeCall> calls;
    for (const qorahost::Command& cmd : script.commands) {
      const size_t mark = out.str().size();
      session.Execute(cmd);
      // The calls on three threads, one after another: the first GET and
      // the SET on one, the event and the GETs after it on another.
      if (!qorahost::IsModuleCall(cmd.kind)) continue;
      const int thread = calls.empty() || cmd.kind == qorahost::CommandKind::kDestroy ? 0 : calls.size() < 3 ? 1 : 2;
      calls.push_back({thread, true, TraceLines(out.str(), mark), cmd.source});
    }
    fixed.runs.push_back(std::move(calls));
  }
  std::mt19937_64 rng(seed);
  const std::vector<Written> clean = Merge(fixed, rng);
  size_t missed = 0;
  // Clean, the session reads with nothing to say under every transform.
  for (const Transform& t : transforms) {
    const Read read = Explain(t.Files(clean), folder, t.threadPattern);
    if (!read.violations.empty() || !read.findings.empty() || read.overlapping != 0) {
      std::printf("the session the faults are planted in is not read clean under %s\n", t.name);
      ++missed;
    }
  }
  for (const Fault& fault : Faults()) {
    std::vector<Written> lines = clean;
    if (!fault.plant(lines)) {
      std::printf("planted fault \"%s\": no place for it in the fixed session\n", fault.name);
      ++missed;
      continue;
    }
    for (const Transform& t : transforms) {
      const Log log = t.Files(lines);
      const Read read = Explain(log, folder, t.threadPattern);
      // Without thread ids, calls that interleave may explain a fault of
      // grouping: there it must show at least as a log finding, or as calls
      // that overlap (the fixed session's do not).
      const bool found = !read.violations.empty() || (!t.threadIds() && fault.byGrouping &&
                                                      (!read.findings.empty() || read.overlapping != 0));
      if (!found) {
        if (!keep.empty())
          for (const LogPart& part : log)
            std::ofstream(keep + "/fault-" + std::to_string(&fault - Faults().data()) + "-" +
                              std::to_string(&t - transforms.data()) + "-" + part.name,
                          std::ios::binary)
                << part.data;
        std::printf("planted fault \"%s\" not found under %s\n", fault.name, t.name);
        ++missed;
      }
    }
  }
  std::printf("planted faults: %zu of %zu found\n", Faults().size() * transforms.size() - missed,
              Faults().size() * transforms.size());
  std::filesystem::remove_all(folder);
  return failed || total != 0 || missed != 0 ? 1 : 0;
}
