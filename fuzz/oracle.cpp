/*
 * Checks what the module did in one action against a contract model's prediction, and aborts with
 * both printed when they differ. StartOracle sets up a fresh model; CheckWithOracle then takes the
 * recorded frames in the order they happened, because the model carries its state from one to the
 * next. The recorded trace lines are offsets into one shared string, which is emptied after a
 * frame that agrees. The counts run on over all models.
 */
#include "oracle.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "qora/contract.h"

namespace korfuzz {
namespace {

qora::ContractModel g_model;
// Text of the trace lines of the frame being checked, nested frames included. Lines keep offsets
// instead of pointers, so the string may grow and move while they are recorded.
std::string g_lineText;
OracleCounts g_counts;

std::string CallText(const qora::HostCall& call) {
  char text[128];
  switch (call.kind) {
    case qora::ServiceKind::kExecutePrimitive:
      std::snprintf(text, sizeof text, "execute %u for 0x%llx instance %u", unsigned(call.primitive),
                    static_cast<unsigned long long>(call.participant), unsigned(call.instance));
      break;
    case qora::ServiceKind::kRegisterEvent:
      std::snprintf(text, sizeof text, "%s event %u for 0x%llx", call.enable ? "register" : "unregister",
                    call.event, static_cast<unsigned long long>(call.participant));
      break;
    case qora::ServiceKind::kSendEvent:
      // A call that announces nothing prints as -1, just like an announced -1; SameCall() does
      // tell the two apart.
      std::snprintf(text, sizeof text, "send event %u for 0x%llx, domain type %d", call.event,
                    static_cast<unsigned long long>(call.participant), call.announced.value_or(-1));
      break;
    case qora::ServiceKind::kTraceWrite:
      std::snprintf(text, sizeof text, "trace write");
      break;
  }
  return text;
}

std::string RecordText(const qora::RecordState& record) {
  if (!record.present) return "(no record)";
  char text[96];
  std::snprintf(text, sizeof text, "type %u, buffer length %u, data length %u, bytes", record.type,
                record.bufferLength, record.dataLength);
  std::string out = text;
  // Only the first 24 bytes are printed, but SameRecord() compares all of them, so a reported
  // difference can lie behind the "...".
  for (size_t i = 0; i < record.bytes.size() && i < 24; ++i) {
    std::snprintf(text, sizeof text, " %02X", record.bytes[i]);
    out += text;
  }
  if (record.bytes.size() > 24) out += " ...";
  return out;
}

void PrintLine(const char* indent, int32_t level, std::string_view function, std::string_view message,
               size_t callsBefore) {
  // The function name is a view without a closing NUL, hence the explicit length.
  std::fprintf(stderr, "%s  line %d %.*s (after %zu calls): ", indent, level, int(function.size()),
               function.data(), callsBefore);
  for (const char c : message) std::fputs(c == '\n' ? "\\n" : std::string(1, c).c_str(), stderr);
  std::fputc('\n', stderr);
}

void PrintOutcome(const qora::Outcome& outcome, const char* indent) {
  std::fprintf(stderr, "%s  status %d\n", indent, outcome.status);
  for (const qora::HostCall& call : outcome.calls) std::fprintf(stderr, "%s  call %s\n", indent, CallText(call).c_str());
  // The dots mark a message that the model knows only in part; MessageMatches() decides what fits
  // it.
  for (const qora::ExpectedLine& line : outcome.lines)
    PrintLine(indent, line.level, line.function, line.message.text + (line.message.complete ? "" : "..."),
              line.callsBefore);
  std::fprintf(stderr, "%s  record %s\n", indent, RecordText(outcome.record).c_str());
  for (const qora::Outcome& nested : outcome.nested) {
    std::fprintf(stderr, "%s  call back:\n", indent);
    PrintOutcome(nested, "      ");
  }
}

// Keeps the layout of PrintOutcome(), so that the two reports can be read against each other, and
// adds what only the host knows: its answers and where a call back happened.
void PrintFrame(const Frame& frame, const char* indent) {
  std::fprintf(stderr, "%s  status %d\n", indent, frame.status);
  for (const qora::ObservedCall& call : frame.calls)
    std::fprintf(stderr, "%s  call %s -> %d\n", indent, CallText(call.call).c_str(), call.answer.status);
  for (const ObservedLine& line : frame.lines)
    PrintLine(indent, line.level, line.Function(), line.Message(), line.callsBefore);
  std::fprintf(stderr, "%s  record %s\n", indent, RecordText(frame.after).c_str());
  for (const Frame::Nested& nested : frame.nested) {
    std::fprintf(stderr, "%s  call back %s (in %s %zu):\n", indent, nested.frame->label,
                 nested.inLine ? "line" : "host call", nested.at);
    PrintFrame(*nested.frame, "      ");
  }
}

// Compares just the fields that belong to the call's kind. For a trace write, kind and participant
// are enough here, as its text is checked with the lines.
bool SameCall(const qora::HostCall& made, const qora::HostCall& given) {
  if (made.kind != given.kind || made.participant != given.participant) return false;
  switch (given.kind) {
    case qora::ServiceKind::kExecutePrimitive:
      return made.primitive == given.primitive && made.instance == given.instance;
    case qora::ServiceKind::kRegisterEvent:
      return made.event == given.event && made.enable == given.enable;
    case qora::ServiceKind::kSendEvent:
      return made.event == given.event && made.announced == given.announced;
    case qora::ServiceKind::kTraceWrite:
      break;
  }
  return true;
}

// An expected record that is not present matches whatever was found.
bool SameRecord(const qora::RecordState& expected, const qora::RecordState& found) {
  return !expected.present ||
         (found.type == expected.type && found.bufferLength == expected.bufferLength &&
          found.dataLength == expected.dataLength && found.bytes == expected.bytes);
}

// The first difference between the prediction and what the host saw, or null.
const char* Difference(const qora::Outcome& outcome, const Frame& frame) {
  // A set leftAt counts as a difference even when the numbers of calls agree. The size check also
  // keeps the index below within both lists.
  if (outcome.leftAt || outcome.calls.size() != frame.calls.size()) return "the host calls differ";
  for (size_t i = 0; i < outcome.calls.size(); ++i)
    if (!SameCall(frame.calls[i].call, outcome.calls[i])) return "the host calls differ";
  if (outcome.nested.size() != frame.nested.size()) return "the calls back into the module differ";
  // Nested actions are compared in full before the outer status and lines, so the innermost cause
  // is named first.
  for (size_t i = 0; i < outcome.nested.size(); ++i)
    if (const char* nested = Difference(outcome.nested[i], *frame.nested[i].frame)) return nested;
  if (outcome.status != frame.status) return "the status differs";
  if (outcome.lines.size() != frame.lines.size()) return "the trace lines differ";
  for (size_t i = 0; i < outcome.lines.size(); ++i) {
    const qora::ExpectedLine& want = outcome.lines[i];
    const ObservedLine& got = frame.lines[i];
    // A line must also stand at the same place among the host calls, not just have the right text.
    if (want.level != got.level || want.function != got.Function() ||
        !qora::MessageMatches(want.message, got.Message()) || want.callsBefore != got.callsBefore)
      return "the trace lines differ";
  }
  // An outcome marked as unpredicted skips the record alone; calls, status and lines have been
  // compared by now.
  if (outcome.unpredicted == nullptr && !SameRecord(outcome.record, frame.after)) return "the host's record differs";
  return nullptr;
}

// Nested actions count as actions of their own: one action with two call backs adds 3.
void CountPredicted(const qora::Outcome& outcome) {
  ++g_counts.actions;
  if (outcome.unpredicted == nullptr) ++g_counts.predicted;
  for (const qora::Outcome& nested : outcome.nested) CountPredicted(nested);
}

}  // namespace

// The view points into the shared text and is good only until that text changes.
std::string_view ObservedLine::Function() const { return std::string_view(g_lineText).substr(function, functionLength); }
std::string_view ObservedLine::Message() const { return std::string_view(g_lineText).substr(message, messageLength); }
std::string& LineText() { return g_lineText; }

void StartOracle(int32_t traceLevel) { g_model = qora::ContractModel(traceLevel); }

void CheckWithOracle(const Frame& frame) {
  std::vector<qora::CallBack> callBacks;
  callBacks.reserve(frame.nested.size());
  // The model gets a pointer to each nested frame's input, so the frames must outlive the
  // prediction.
  for (const Frame::Nested& nested : frame.nested)
    callBacks.push_back({nested.inLine, nested.at, &nested.frame->input, nested.frame->calls});
  qora::Outcome outcome = g_model.Predict(frame.input, frame.calls, callBacks);
  // Counted before the outcome is moved away below.
  CountPredicted(outcome);
  const char* difference = Difference(outcome, frame);
  if (difference == nullptr) {
    // Only now, since the comparison and the printing of observed lines read this text.
    g_lineText.clear();
    g_model.Recycle(std::move(outcome));
    return;
  }
  std::fprintf(stderr, "kor_nvapi fuzz oracle: %s: %s from the model's\nthe model predicts:\n", frame.label,
               difference);
  PrintOutcome(outcome, "");
  std::fprintf(stderr, "the module did:\n");
  PrintFrame(frame, "");
  // abort() need not flush open streams, so the report is pushed out first.
  std::fflush(stderr);
  std::abort();
}

const OracleCounts& Counts() { return g_counts; }

}  // namespace korfuzz
