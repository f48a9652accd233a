// Log reader fuzzer, two kinds of input.
//
// Any bytes: one host log, as qora-host explain reads it. The log is scanned
// twice, whole and cut into chunks at places the input's first bytes choose,
// and both scans must find the same trace lines and problems in the same
// places: where a read() ends must not matter. Every problem's text must stay
// on one line with nothing left to escape (no control byte, no byte that is
// not UTF-8), whatever bytes the log holds. Then the whole explainer runs
// over the log, under the sanitizers.
//
// "RUN:" and a session: the fuzzer runs the module (linked in) through a
// session the input describes (its trace level, the GET and SET requests and
// the statuses the host answers them with), writes the log a host of one to
// three threads would write from its trace lines, with a prefix form (the
// host's, or a logging pipeline's: journald, syslog, a time to the second,
// lines cut at 1024 bytes), line ends, an encoding, duplicated lines, another
// component's line, a second session whose clock starts lower and a cut end
// as the input chooses, and explain must find no violation in it: a faithful
// log never yields one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "explain.h"
#include "kor_iface_cpp.h"
#include "log_reader.h"
#include "output.h"
#include "qora/contract.h"
#include "qora/host.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "log fuzzer: %s\n", what);
  std::abort();
}

// What a scan found, one text per line or problem.
std::vector<std::string> Scan(std::string_view log, std::string_view cuts) {
  std::vector<std::string> found;
  qorahost::LogScanner scanner(
      [&](const qorahost::LogTraceLine& l) {
        found.push_back(std::to_string(l.line) + " " + l.parts.function + " " + std::to_string(l.parts.milliseconds) +
                        " " + l.parts.message + " " + l.prefix);
      },
      [&](const qorahost::LogProblem& p) {
        Require(qorahost::Printable(p.what) == p.what && p.what.find('\n') == std::string::npos,
                "a problem's text holds a byte it must not echo");
        found.push_back(std::to_string(p.line) + " problem " + p.what);
      });
  scanner.BeginFile(0);
  size_t at = 0;
  for (size_t i = 0; at < log.size(); ++i) {
    const size_t step = cuts.empty() ? log.size() : 1 + static_cast<unsigned char>(cuts[i % cuts.size()]);
    scanner.Feed(log.substr(at, step));
    at += step;
  }
  scanner.EndFile();
  return found;
}

void AnyBytes(std::string_view input) {
  const size_t size = input.size();
  const size_t cutBytes = size > 0 ? std::min<size_t>(size - 1, static_cast<unsigned char>(input[0]) % 8) : 0;
  const std::string_view cuts = input.substr(size > 0 ? 1 : 0, cutBytes);
  const std::string_view log = input.substr(std::min(size, 1 + cutBytes));
  Require(Scan(log, {}) == Scan(log, cuts), "a chunked scan differs from the whole one");
  qorahost::ExplainText(log);
}

// The input, a byte at a time (zeros once it is used up).
struct Bytes {
  std::string_view rest;
  uint8_t Next() {
    if (rest.empty()) return 0;
    const uint8_t b = static_cast<uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
};

struct Line {
  int thread = 0;
  std::string text;
};

// Statuses a host may answer a primitive with: named ones and one the
// vocabulary does not name (the module traces it as NA(4242)).
constexpr int32_t kAnswers[] = {QORA_E_NOT_SUPPORTED, QORA_E_API_ERROR, QORA_E_PRIMITIVE_ACTION_FAILURE, 4242};

// One session of the module, its lines tagged with the host thread that made each call.
std::vector<Line> RunSession(Bytes& in, int threads) {
  std::vector<Line> lines;
  int thread = 0;
  qora::Host host(GetActionInterface);
  host.SetRecording(false);
  host.SetTraceSink([&](const qora::TraceLine& line) {
    std::string text = line.text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    for (size_t from = 0;;) {
      const size_t end = text.find('\n', from);
      lines.push_back({thread, text.substr(from, end - from)});
      if (end == std::string::npos) break;
      from = end + 1;
    }
  });
  host.Script(GET_PARTICIPANT_TYPE, qora::PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
  const int32_t level = 2 + in.Next() % 3;
  Require(host.Negotiate(level) == QORA_OK && host.Create() == QORA_OK, "the module did not start");
  int32_t source = in.Next() % 3;  // AC, DC or a value that makes every choice by it fail
  QoraData record{QORA_DATA_INT32, &source, sizeof source, sizeof source};
  host.ReceiveEvent(kQoraHostParticipant, QORA_EVENT_OS_POWER_SOURCE_CHANGED, &record);
  const auto gets = qora::GetCodes();
  const auto sets = qora::SetCodes();
  // The first request binds the GPU participant; the others run as if on
  // the host's threads at once: nothing they do changes what another does.
  const size_t requests = 1 + in.Next() % 24;
  for (size_t i = 0; i < requests; ++i) {
    const uint8_t what = in.Next();
    const uint8_t answer = in.Next();
    thread = i == 0 ? 0 : 1 + int((i - 1) % size_t(threads));
    const bool isGet = (what & 0x80) == 0;
    const char* code = isGet ? gets[(what & 0x7F) % gets.size()].code : sets[(what & 0x7F) % sets.size()].code;
    if (i > 0 && answer % 4 == 0) {
      const qora::Primitive p = isGet ? gets[(what & 0x7F) % gets.size()].ac : sets[(what & 0x7F) % sets.size()].ac;
      host.Queue(p.id, qora::PrimitiveAnswer::Untouched(kAnswers[(answer / 4) % std::size(kAnswers)]));
    }
    char p1text[4];
    std::memcpy(p1text, code, sizeof p1text);
    QoraData p1{QORA_DATA_STRING, p1text, sizeof p1text, sizeof p1text};
    uint8_t buffer[16] = {};
    QoraData response{QORA_DATA_BINARY, buffer, sizeof buffer, 0};
    int32_t value = 60;
    QoraData request{QORA_DATA_UINT32, &value, sizeof value, sizeof value};
    if (isGet) host.Get(0x10, &p1, &response);
    else host.Set(0x10, &p1, &request);
    host.ClearScript();
    host.Script(GET_PARTICIPANT_TYPE, qora::PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
  }
  thread = 0;
  host.Destroy();
  host.SetTraceSink({});
  return lines;
}

// The lines of the threads merged in an order the input chooses; each
// thread's own lines keep theirs.
std::vector<Line> Interleaved(const std::vector<Line>& lines, int threads, Bytes& in) {
  std::vector<std::vector<const Line*>> byThread(size_t(threads) + 1);
  std::vector<Line> out;
  size_t firstRequest = 0;
  for (const Line& l : lines) byThread[size_t(l.thread)].push_back(&l);
  // Thread 0's lines (create, the binding request, destroy) stay where they
  // were: the others' go between the binding and destroy.
  std::vector<size_t> next(byThread.size(), 0);
  for (const Line& l : lines) {
    if (l.thread != 0) break;
    ++firstRequest;
  }
  for (size_t i = 0; i < firstRequest; ++i) out.push_back(lines[i]);
  next[0] = firstRequest;
  for (;;) {
    std::vector<size_t> open;
    for (size_t t = 1; t < byThread.size(); ++t)
      if (next[t] < byThread[t].size()) open.push_back(t);
    if (open.empty()) break;
    const size_t t = open[in.Next() % open.size()];
    out.push_back(*byThread[t][next[t]++]);
  }
  for (size_t i = next[0]; i < byThread[0].size(); ++i) out.push_back(*byThread[0][i]);
  return out;
}

// The prefix forms: the host's own (0 to 7), and those of logging pipelines
// (8 to 11: journald's short form, syslog with a thread field, a time to the
// second, and a logger that cuts its lines at 1024 bytes, the rest on a line
// of its own).
constexpr int kCutForm = 11;

std::string Prefix(int form, int thread, size_t index) {
  const std::string tid = std::to_string(7296 + thread);
  const std::string time = "07:00:" + std::to_string(10 + index % 50) + "." + std::to_string(100 + index % 900);
  const std::string second = "07:00:" + std::to_string(10 + index / 20 % 50);
  switch (form) {
    case 1: return time + " [tid " + tid + "] [KORHOST] ";
    case 2: return time + " KORHOST tid=" + tid + " ";
    case 3: return time + " [TID: " + tid + "] ";
    case 4: return time + " [4120:" + tid + "] ";
    case 5: return time + " 4120." + tid + " KORHOST: ";
    case 6: return "1767250800." + std::to_string(100 + index % 900) + " (" + tid + ") ";
    case 7: return time + " [" + std::to_string(0x7f3a + thread) + "] ";
    case 8: return "Jan 05 " + second + " gpuhost korhost[4120]: ";
    case 9: return "<14>Jan  5 " + second + " gpuhost korhost[4120]: tid=" + tid + " ";
    case 10: return "2027-01-05 " + second + " [TID: " + tid + "] ";
    case kCutForm: return time + " [tid " + tid + "] ";
    default: return time + " [KORHOST] ";
  }
}

// The module's milliseconds in a line moved on by `delta`.
std::string Shifted(const std::string& text, uint64_t delta) {
  const size_t open = text.find("]<");
  const size_t close = text.find(" ms>", open);
  if (open == std::string::npos || close == std::string::npos) return text;
  const uint64_t ms = std::strtoull(text.c_str() + open + 2, nullptr, 10) + delta;
  return text.substr(0, open + 2) + std::to_string(ms) + text.substr(close);
}

std::string Encoded(const std::string& log, int encoding) {
  if (encoding == 0) return log;
  const bool little = encoding != 2;
  std::string out;
  const auto unit = [&](uint16_t u) {
    out += char(little ? u & 0xFF : u >> 8);
    out += char(little ? u >> 8 : u & 0xFF);
  };
  if (encoding != 3) unit(0xFEFF);
  for (unsigned char c : log) unit(c);  // the module's lines and the prefixes are ASCII
  return out;
}

void FaithfulLog(std::string_view input) {
  Bytes in{input};
  const uint8_t options = in.Next();
  const uint8_t more = in.Next();
  // The top bit of `more` picks a pipeline's form over the host's.
  const int form = (more & 0x80) != 0 ? 8 + (options & 7) % 4 : options & 7;
  const int encoding = (options >> 3) & 3;
  const bool crlf = (options & 0x20) != 0;
  const bool twoSessions = (options & 0x40) != 0;
  const bool cut = (options & 0x80) != 0;
  const int threads = 1 + more % 3;
  const size_t duplicateEvery = (more >> 2) & 15;  // 0: none
  const bool foreign = (more & 0x40) != 0;

  std::vector<std::vector<Line>> sessions;
  for (int s = 0; s < (twoSessions ? 2 : 1); ++s) {
    const std::vector<Line> lines = RunSession(in, threads);
    sessions.push_back(threads > 1 ? Interleaved(lines, threads, in) : lines);
  }
  std::string log;
  const std::string end = crlf ? "\r\n" : "\n";
  size_t index = 0;
  for (size_t s = 0; s < sessions.size(); ++s) {
    for (const Line& l : sessions[s]) {
      // The first session ran before a restart: its clock stood higher.
      std::string line = Prefix(form, l.thread, index) +
                         (s == 0 && sessions.size() > 1 ? Shifted(l.text, 1000000) : l.text);
      for (; form == kCutForm && line.size() > 1024; line.erase(0, 1024)) log += line.substr(0, 1024) + end;
      line += end;
      log += line;
      ++index;
      if (duplicateEvery > 1 && index % duplicateEvery == 0) log += line;
      if (foreign && index == 5) log += "07:00:00.000 [Probe] KOR_NVAPI:[ProbeCheck@probe.cpp#12]<5 ms>: Info: ok" + end;
    }
  }
  if (cut && !log.empty()) log.resize(log.size() - 1 - in.Next() % std::min<size_t>(log.size(), 200));
  const qorahost::ExplainCounts counts = qorahost::ExplainText(Encoded(log, encoding));
  if (counts.violations != 0) {
    std::fprintf(stderr, "log fuzzer: %zu violations in a faithful log (form %d, encoding %d, %d threads):\n%s\n",
                 counts.violations, form, encoding, threads, log.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with("RUN:")) FaithfulLog(input.substr(4));
  else AnyBytes(input);
  return 0;
}
