#include "log_reader.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "output.h"

namespace qorahost {
namespace {

constexpr std::string_view kCreatedWords = "CREATED KOR ACTION";
constexpr std::string_view kContextWords = "KOR Ctx:";

struct LevelWord {
  std::string_view word;
  int32_t level;
};
constexpr std::array<LevelWord, 4> kLevelWords{{{"Error:", 1}, {"Warning:", 2}, {"Info:", 3}, {"Debug:", 4}}};

// Whether the line is the first of the "CREATED" message: its text is the
// level word alone (the host may have dropped the blank behind it).
bool OpensCreatedMessage(const qora::TraceLineParts& parts) {
  return parts.function == "ActionCreate" && (parts.message == "Info: " || parts.message == "Info:");
}

}  // namespace

int32_t LevelOfMessage(std::string_view message) {
  for (const LevelWord& w : kLevelWords)
    if (message.substr(0, w.word.size()) == w.word) return w.level;
  return 0;
}

std::string Excerpt(std::string_view text, size_t limit) {
  // Cut before a UTF-8 sequence, not inside it.
  size_t cut = std::min(limit, text.size());
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out;
  // One excerpt stays on one line.
  for (const char c : Printable(text.substr(0, cut))) out += c == '\n' ? std::string("\\x0A") : std::string(1, c);
  return cut < text.size() ? out + "..." : out;
}

void LogScanner::BeginFile(size_t file) {
  file_ = file;
  number_ = 0;
  previous_.clear();
  current_.clear();
  currentCut_ = false;
}

void LogScanner::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const size_t end = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, end);
    const size_t room = kMaxLineBytes - current_.size();
    if (piece.size() > room) currentCut_ = true;
    current_.append(piece.substr(0, room));
    if (end == std::string_view::npos) return;
    Physical(current_, true, currentCut_);
    current_.clear();
    currentCut_ = false;
    chunk.remove_prefix(end + 1);
  }
}

void LogScanner::EndFile() {
  if (!current_.empty()) Physical(current_, false, currentCut_);
  current_.clear();
  currentCut_ = false;
  FlushPending();
  FlushBinary();
}

void LogScanner::Physical(std::string_view text, bool terminated, bool cut) {
  ++number_;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  const bool repeats = number_ > 1 && text == previous_;
  if (!repeats) previous_.assign(text);
  // Control bytes other than a tab and the escape of terminal colours mark
  // binary data; text of any encoding has none.
  const bool binary = std::any_of(text.begin(), text.end(), [](char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t' && b != 0x1b) || b == 0x7f;
  });
  const size_t at = text.find(kModuleMarker);
  if (pending_ && repeats && !binary) {
    problems_({LogProblemKind::kDuplicated, file_, number_, number_, "duplicated line: " + Excerpt(text)});
    return;
  }
  if (pending_ && at == std::string_view::npos && !binary) {
    // The rest of the "CREATED" message, with or without the host's prefix.
    const std::string_view words = pendingParts_ == 0 ? kCreatedWords : kContextWords;
    const size_t found = text.find(words);
    if (found != std::string_view::npos) {
      if (pendingParts_ == 0) {
        pendingLine_.parts.message += "\n" + std::string(kCreatedWords);
      } else {
        pendingLine_.parts.message += "\n  " + std::string(text.substr(found));
      }
      if (++pendingParts_ == 2) FlushPending();
      return;
    }
    // Another component's line may stand between them.
    if (++pendingSkipped_ <= kMaxLinesBetween) return;
  }
  // So may one that holds the module's marker but is not the module's.
  if (pending_ && at != std::string_view::npos && !binary && terminated && !cut && isModuleFunction_ &&
      ++pendingSkipped_ <= kMaxLinesBetween) {
    const std::optional<qora::TraceLineParts> parts = qora::ParseTraceLine(text.substr(at));
    if (!parts || parts->module != "KOR_NVAPI" || !isModuleFunction_(parts->function)) {
      FlushBinary();
      Marked(text, at, repeats, parts);
      return;
    }
  }
  FlushPending();
  if (binary) {
    if (binaryFirst_ == 0) binaryFirst_ = number_;
    binaryLast_ = number_;
    return;
  }
  if (at == std::string_view::npos) return;  // another component's line (a run of binary data goes on)
  FlushBinary();
  if (cut) {
    problems_({LogProblemKind::kTooLong, file_, number_, number_,
               "a line longer than " + std::to_string(kMaxLineBytes) + " bytes holds a trace line; skipped"});
    return;
  }
  if (!terminated) {
    problems_({LogProblemKind::kTruncated, file_, number_, number_,
               "the last line ends without a line end (cut off?): " + Excerpt(text.substr(at))});
    return;
  }
  Marked(text, at, repeats, qora::ParseTraceLine(text.substr(at)));
}

void LogScanner::Marked(std::string_view text, size_t at, bool repeats, std::optional<qora::TraceLineParts> parts) {
  if (!parts || parts->module != "KOR_NVAPI") {
    problems_({LogProblemKind::kMalformed, file_, number_, number_,
               "not a trace line of the module: " + Excerpt(text.substr(at))});
    return;
  }
  LogTraceLine line;
  line.file = file_;
  line.line = number_;
  line.prefix.assign(text.substr(0, at));
  line.parts = std::move(*parts);
  line.level = LevelOfMessage(line.parts.message);
  line.repeatsPrevious = repeats;
  Emit(std::move(line));
}

void LogScanner::Emit(LogTraceLine line) {
  if (OpensCreatedMessage(line.parts)) {
    pending_ = true;
    pendingParts_ = 0;
    pendingSkipped_ = 0;
    line.parts.message = "Info: ";
    pendingLine_ = std::move(line);
    return;
  }
  lines_(line);
}

void LogScanner::FlushPending() {
  if (!pending_) return;
  pending_ = false;
  lines_(pendingLine_);
}

void LogScanner::FlushBinary() {
  if (binaryFirst_ == 0) return;
  problems_({LogProblemKind::kBinary, file_, binaryFirst_, binaryLast_,
             binaryFirst_ == binaryLast_ ? "binary data (NUL or control bytes); skipped"
                                         : "binary data (NUL or control bytes) up to line " + std::to_string(binaryLast_) +
                                               "; skipped"});
  binaryFirst_ = binaryLast_ = 0;
}

}  // namespace qorahost
