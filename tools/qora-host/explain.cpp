#include "explain.h"

#include "qora/trace_format.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>

#include "explain_calls.h"
#include "explain_check.h"
#include "explain_read.h"
#include "explain_report.h"
#include "explain_sites.h"
#include "log_reader.h"
#include "platform.h"
#include "verdict.h"

namespace qorahost {
namespace {

using namespace explain;

// The first bytes of a log, read again with the thread id each form finds.
constexpr size_t kSampleBytes = 1 << 20;
constexpr size_t kSampleLines = 2000;

// One log through every stage.
class LogRun {
 public:
  LogRun(Reporter* out, Timeline* timeline, const std::string& name, std::vector<std::string> files,
         ThreadSource threads, Strictness strictness)
      : report_(out, timeline, name, strictness),
        builder_(std::move(files), threads,
                 [this](Call& call) {
                   checker_.Check(call);
                   report_.SetInterleaved(builder_.interleaved());
                   report_.OnCall(call, checker_, builder_.Where(call.file, call.line));
                 },
                 [this](const Finding& f, uint64_t ms) {
                   report_.SetInterleaved(builder_.interleaved());
                   report_.OnFinding(f, ms);
                 }),
        scanner_([this](const LogTraceLine& l) {
                   // The checked build's reports on the host tell what the
                   // host did: no call of the module is built from them.
                   if (qora::IsHostFinding(l.parts.message)) {
                     report_.OnHostFinding(l, builder_.Where(l.file, l.line));
                     return;
                   }
                   report_.Line(l);
                   builder_.OnLine(l);
                 },
                 [this](const LogProblem& p) { builder_.OnProblem(p); }) {
    scanner_.SetModuleFunctions([](const std::string& function) { return Sites().KnowsFunction(function); });
    BeginFile(0);
  }

  // The next file of a rotation set: the same stream, its lines numbered anew.
  void BeginFile(size_t file) {
    scanner_.BeginFile(file);
    decoder_.emplace(scanner_);
  }
  LogDecoder& decoder() { return *decoder_; }
  LogScanner& scanner() { return scanner_; }
  CallBuilder& builder() { return builder_; }
  LogReport& report() { return report_; }

 private:
  LogReport report_;
  ContractChecker checker_;
  CallBuilder builder_;
  LogScanner scanner_;
  std::optional<LogDecoder> decoder_;
};

// How the calls rebuild from the sample under one source of thread ids.
struct Trial {
  size_t violations = 0;
  bool overlapping = false;
};

Trial TryThreads(const std::vector<LogTraceLine>& sample, ThreadSource threads) {
  Trial trial;
  CallBuilder builder(
      {"sample"}, threads,
      [&](Call& call) {
        ContractChecker checker;
        checker.Check(call);
        trial.overlapping = trial.overlapping || call.overlapping;
        for (const Finding& f : call.findings) trial.violations += f.kind == FindingKind::kViolation;
      },
      [&](const Finding& f, uint64_t) { trial.violations += f.kind == FindingKind::kViolation; });
  for (const LogTraceLine& line : sample) builder.OnLine(line);
  builder.Finish();
  return trial;
}

// Whether the ids behave like a clock: a new value on nearly every line,
// nearly always rising.
bool ClockLike(const std::vector<std::string>& ids) {
  size_t changes = 0, rises = 0;
  const auto less = [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  };
  for (size_t i = 1; i < ids.size(); ++i) {
    changes += ids[i] != ids[i - 1];
    rises += less(ids[i - 1], ids[i]);
  }
  return ids.size() > 4 && changes * 10 >= (ids.size() - 1) * 8 && rises * 10 >= changes * 9;
}

struct ThreadChoice {
  const ThreadField* field = nullptr;
  bool interleaved = false;  // calls overlap and no form tells them apart
};

ThreadChoice ChooseThreads(const std::vector<LogTraceLine>& sample) {
  const Trial none = TryThreads(sample, {});
  ThreadChoice choice;
  Trial best = none;
  for (const ThreadField& field : ThreadFields()) {
    std::vector<std::string> ids;
    for (const LogTraceLine& line : sample) {
      const std::string_view id = field.find(line.prefix);
      if (!id.empty()) ids.emplace_back(id);
    }
    if (ids.empty() || ClockLike(ids)) continue;
    // A field on nearly every line is taken unless the calls rebuild worse
    // under it, one on fewer lines only where it tells overlapping calls
    // apart. One value on every line may be a thread (a host whose calls all
    // came from one thread); where the form does not name it, as it may be
    // the process or the day, only if the calls rebuild better under it.
    const bool everywhere = ids.size() * 10 >= sample.size() * 9;
    const bool oneValue = std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return id == ids.front(); });
    if (!everywhere && oneValue) continue;
    const Trial trial = TryThreads(sample, {&field, nullptr});
    // Without a thread id a call that lost a line reads as two threads'
    // calls: a named field on every line stands even where it then shows
    // a violation that the reading without it takes as interleaving.
    const bool standsAsNamed = field.named && everywhere && none.overlapping && choice.field == nullptr;
    if (trial.violations < best.violations || standsAsNamed ||
        ((!oneValue || field.named) && trial.violations == best.violations && choice.field == nullptr &&
         (everywhere || (none.overlapping && !trial.overlapping)))) {
      best = trial;
      choice.field = &field;
    }
  }
  choice.interleaved = choice.field == nullptr && none.overlapping;
  return choice;
}

// The log's first module lines, read from its first bytes, which are kept
// to be read again.
class Sample {
 public:
  Sample()
      : scanner_([this](const LogTraceLine& l) {
          if (lines_.size() < kSampleLines && !qora::IsHostFinding(l.parts.message)) lines_.push_back(l);
        }, [](const LogProblem&) {}),
        decoder_(scanner_) {
    scanner_.SetModuleFunctions([](const std::string& function) { return Sites().KnowsFunction(function); });
    lines_.reserve(kSampleLines);
    scanner_.BeginFile(0);
  }
  // Takes bytes until the sample is full; returns whether it wants more.
  bool Feed(std::string_view bytes) {
    head_.append(bytes);
    decoder_.Feed(bytes);
    return lines_.size() < kSampleLines && head_.size() < kSampleBytes;
  }
  std::vector<LogTraceLine> End() {
    decoder_.End();
    return std::move(lines_);
  }
  std::string& head() { return head_; }
  DetectedEncoding encoding() const { return decoder_.detected(); }

 private:
  std::vector<LogTraceLine> lines_;
  std::string head_;
  LogScanner scanner_;
  LogDecoder decoder_;
};

// The logs named, a folder standing for the regular files under it, by path.
bool ExpandLogs(const std::vector<std::string>& names, std::vector<std::string>* logs, std::string* error) {
  for (const std::string& name : names) {
    std::error_code ec;
    if (name == "-" || !std::filesystem::is_directory(FilePath(name), ec)) {
      logs->push_back(name);
      continue;
    }
    std::vector<std::string> found;
    for (auto it = std::filesystem::recursive_directory_iterator(FilePath(name), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) found.push_back(PathText(it->path()));
    if (ec) {
      *error = "cannot read the folder " + name + ": " + ec.message();
      return false;
    }
    if (found.empty()) {
      *error = "the folder " + name + " holds no log";
      return false;
    }
    std::sort(found.begin(), found.end());
    logs->insert(logs->end(), found.begin(), found.end());
  }
  return true;
}

}  // namespace

ExplainCounts ExplainText(std::string_view log) {
  ThreadChoice choice;
  {
    Sample sample;
    for (size_t at = 0; at < log.size() && sample.Feed(log.substr(at, 1 << 16)); at += 1 << 16) continue;
    choice = ChooseThreads(sample.End());
  }
  LogRun run(nullptr, nullptr, "log", {"log"}, {choice.field, nullptr}, {});
  if (choice.interleaved) run.builder().SetInterleaved();
  run.decoder().Feed(log);
  run.decoder().End();
  run.builder().Finish();
  const LogTotals totals = run.report().Summary("", "", VerdictOf::kLog);
  return {totals.calls, totals.violations, totals.logFindings};
}

int Explain(const ExplainOptions& options, Reporter& out, Timeline* timeline, std::vector<ReportSuite>* suites) {
  std::optional<std::regex> pattern;
  if (!options.threadPattern.empty()) {
    try {
      pattern.emplace(options.threadPattern, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      out.Error("qora-host: --thread: not a regular expression: " + Excerpt(options.threadPattern), kExitUsage);
      return kExitUsage;
    }
    if (pattern->mark_count() != 1) {
      out.Error("qora-host: --thread: the pattern must have exactly one group (the thread id), it has " +
                    std::to_string(pattern->mark_count()),
                kExitUsage);
      return kExitUsage;
    }
  }
  std::vector<std::string> logs;
  std::string error;
  if (!ExpandLogs(options.logs, &logs, &error)) {
    out.Error("qora-host: " + error, kExitUsage);
    return kExitUsage;
  }
  if (std::count(logs.begin(), logs.end(), "-") > 1) {
    out.Error("qora-host: explain: standard input ('-') can be read once", kExitUsage);
    return kExitUsage;
  }
  const std::vector<std::vector<std::string>> sets = RotationSets(logs);
  if (timeline != nullptr && sets.size() > 1) {
    out.Error("qora-host: --timeline draws one log: give explain one log, not " + std::to_string(sets.size()),
              kExitUsage);
    return kExitUsage;
  }
  // Every log is opened before anything is read, so that a wrong name fails at once.
  for (const std::string& path : logs) {
    LogFile file;
    if (path != "-" && !file.Open(path)) {
      out.Error("qora-host: cannot read " + path + ": " + file.error(), kExitUsage);
      return kExitUsage;
    }
  }
  const Strictness strictness{options.strict, options.reportOnly};
  std::vector<LogTotals> totals;
  for (size_t i = 0; i < sets.size() && out.writeError() == 0; ++i) {
    const std::vector<std::string>& files = sets[i];
    std::vector<std::string> names;
    for (const std::string& f : files) names.push_back(f == "-" ? "<stdin>" : f);
    // A rotation set is named by its current file, the last.
    const std::string name = names.back();
    if (sets.size() > 1)
      out.Emit(EntryKind::kNote, "log " + std::to_string(i + 1) + " of " + std::to_string(sets.size()) + ": " + name,
               {{"log", name}});
    if (files.size() > 1) {
      std::string list;
      for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
      out.Emit(EntryKind::kNote, "a rotation set, read oldest first as one log: " + list,
               {{"log", name}, {"files", names}});
    }
    std::optional<LogRun> run;
    ThreadChoice choice;
    std::string threadText;
    bool empty = true;
    bool newestFirst = false;
    std::string compression;
    for (size_t f = 0; f < files.size(); ++f) {
      LogFile file;
      if (!file.Open(files[f])) {
        out.Error("qora-host: cannot read " + names[f] + ": " + file.error(), kExitUsage);
        return kExitUsage;
      }
      if (f == 0) {
        // The first bytes are read for the sample, and read again by the run.
        Sample sample;
        std::vector<char> chunk(1 << 16);
        for (size_t got = 0; (got = file.Read(chunk.data(), chunk.size())) > 0 && sample.Feed({chunk.data(), got});)
          continue;
        std::vector<LogTraceLine> lines = sample.End();
        newestFirst = NewestFirst(lines);
        if (newestFirst) std::reverse(lines.begin(), lines.end());
        if (pattern) {
          threadText = "--thread " + options.threadPattern;
        } else {
          choice = ChooseThreads(lines);
          if (choice.field != nullptr)
            threadText = std::string(choice.field->form) + " in the host's prefix (the calls rebuild cleanly under it)";
          else if (choice.interleaved)
            threadText =
                "none found; calls that interleave are marked \"overlapping another call\" (give --thread PATTERN)";
        }
        run.emplace(&out, timeline, name, names, ThreadSource{choice.field, pattern ? &*pattern : nullptr},
                    strictness);
        if (choice.interleaved) run->builder().SetInterleaved();
        empty = sample.head().empty();
        if (newestFirst) {
          // An export written newest first is read from its end, where it can be.
          if (files.size() > 1 || files[0] == "-" || *file.compression() != '\0' ||
              sample.encoding().encoding != TextEncoding::kBytes) {
            out.Error("qora-host: cannot read " + name +
                          ": its lines are written newest first; give it as one uncompressed file, or put it in "
                          "time order first (tac)",
                      kExitUsage);
            return kExitUsage;
          }
          out.Emit(EntryKind::kNote, name + ": its lines are written newest first (an export?): read from its end",
                   {{"log", name}, {"newestFirst", true}});
          std::string why;
          if (!ReadLogNewestFirst(files[0], run->scanner(), &why)) {
            out.Error("qora-host: cannot read " + name + ": " + why, kExitUsage);
            return kExitUsage;
          }
          break;
        }
        run->decoder().Feed(sample.head());
        std::string().swap(sample.head());
      } else {
        run->BeginFile(f);
      }
      if (*file.compression() != '\0') compression = file.compression();
      const bool read = out.writeError() != 0 ||
                        ReadLog(file, run->decoder(), f + 1 < files.size(), [&out] { return out.writeError() != 0; });
      if (!read) {
        out.Error("qora-host: cannot read " + names[f] + ": " + file.error(), kExitUsage);
        return kExitUsage;
      }
      if (out.writeError() != 0) return kExitUsage;
      if (f > 0) empty = false;
    }
    if (empty && files.size() == 1) run->report().SetEmpty();
    run->builder().Finish();
    std::string encoding = EncodingText(run->decoder().detected());
    if (!compression.empty()) encoding = compression + "-compressed" + (encoding.empty() ? "" : ", " + encoding);
    totals.push_back(run->report().Summary(encoding, threadText, sets.size() == 1 ? VerdictOf::kRun : VerdictOf::kLog));
    if (suites != nullptr) suites->push_back(totals.back().suite);
  }
  if (out.writeError() != 0) return kExitUsage;
  if (sets.size() == 1) return totals.front().exitCode;
  return ReportAcrossLogs(out, totals, strictness);
}

}  // namespace qorahost
