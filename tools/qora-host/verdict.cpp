#include "verdict.h"

namespace qorahost {
namespace {

std::string Counted(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Verdict Judge(const RunCounts& counts) {
  Verdict verdict;
  const bool violationsFail = counts.violations > 0 && !counts.reportOnly;
  if (!counts.stopped.empty()) verdict.exitCode = kExitUsage;
  else if (counts.failed > 0 || violationsFail) verdict.exitCode = kExitFailed;
  verdict.ok = verdict.exitCode == kExitPassed;

  std::string text = verdict.ok ? "PASS: " : "FAIL: ";
  if (counts.sessions != 1) text += Counted(counts.sessions, "script", "scripts") + ", ";
  text += Counted(counts.met, "expectation", "expectations") + " met, ";
  if (!verdict.ok) text += std::to_string(counts.failed) + " failed, ";
  text += Counted(counts.violations, "violation", "violations");
  if (!counts.stopped.empty()) {
    text += " (exit status 2: " + counts.stopped + ")";
  } else if (verdict.exitCode == kExitFailed) {
    text += " (exit status 1: ";
    if (counts.failed > 0) text += counts.failed == 1 ? "an expectation failed" : "expectations failed";
    if (counts.failed > 0 && violationsFail) text += ", and ";
    if (violationsFail) text += "violations fail the run";
    text += ")";
  } else if (counts.violations > 0) {
    text += " (report only: violations do not fail the run)";
  }
  verdict.text = std::move(text);
  return verdict;
}

}  // namespace qorahost
