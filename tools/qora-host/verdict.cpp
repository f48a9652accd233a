#include "verdict.h"

#include "output.h"

namespace qorahost {
namespace {

std::string Counted(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Verdict Judge(const RunCounts& counts) {
  Verdict verdict;
  const bool violationsFail = counts.violations > 0 && !counts.reportOnly;
  const bool findingsFail = counts.logFindings > 0 && counts.strict && !counts.reportOnly;
  if (!counts.stopped.empty()) verdict.exitCode = kExitUsage;
  else if (counts.failed > 0 || counts.unserved > 0 || violationsFail || findingsFail ||
           counts.unexpectedHostFindings > 0 || counts.missingHostFindings > 0)
    verdict.exitCode = kExitFailed;
  else if (!counts.nothingChecked.empty()) {
    verdict.ok = false;
    verdict.exitCode = kExitNothingChecked;
    verdict.text = "NOTHING CHECKED: " + counts.nothingChecked;
    return verdict;
  }
  verdict.ok = verdict.exitCode == kExitPassed;

  std::string text = verdict.ok ? "PASS: " : "FAIL: ";
  if (counts.explained) {
    text += Counted(*counts.explained, "call", "calls") + " explained, ";
  } else {
    if (counts.sessions != 1) text += Counted(counts.sessions, "script", "scripts") + ", ";
    text += Counted(counts.met, "expectation", "expectations") + " met, ";
    if (!verdict.ok) text += std::to_string(counts.failed) + " failed, ";
  }
  text += Counted(counts.violations, "violation", "violations");
  if (counts.logFindings > 0) text += ", " + Counted(counts.logFindings, "log finding", "log findings");
  if (counts.hostFindings > 0 || counts.missingHostFindings > 0)
    text += ", " + Counted(counts.hostFindings, "host finding", "host findings");
  if (!counts.stopped.empty()) {
    text += " (exit status 2: " + counts.stopped + ")";
  } else if (verdict.exitCode == kExitFailed) {
    std::string reasons;
    const auto add = [&reasons](const char* reason) { reasons += (reasons.empty() ? "" : ", and ") + std::string(reason); };
    if (counts.failed > 0) add(counts.failed == 1 ? "an expectation failed" : "expectations failed");
    if (counts.unserved > 0) add("the simulated GPU lacked a primitive");
    if (counts.unexpectedHostFindings > 0)
      add(counts.explained ? "the host breaks the contract (host findings)" : "a host finding was not expected");
    if (counts.missingHostFindings > 0) add("an expected host finding is missing");
    if (violationsFail) add(counts.explained ? "the log breaks the contract" : "violations fail the run");
    if (findingsFail) add("--strict: log findings fail the run");
    text += " (exit status 1: " + reasons + ")";
  } else if (counts.violations > 0 || (counts.logFindings > 0 && counts.strict)) {
    text += " (report only: violations do not fail the run)";
  }
  verdict.text = std::move(text);
  return verdict;
}

Verdict ReportVerdict(Reporter& out, const RunCounts& counts) {
  const Verdict verdict = Judge(counts);
  nlohmann::json fields = {{"ok", verdict.ok}, {"exitCode", verdict.exitCode}, {"violations", counts.violations}};
  if (counts.hostFindings > 0 || counts.missingHostFindings > 0) {
    fields.update({{"hostFindings", counts.hostFindings},
                   {"unexpectedHostFindings", counts.unexpectedHostFindings},
                   {"missingHostFindings", counts.missingHostFindings}});
  }
  if (counts.explained) {
    fields["callsExplained"] = *counts.explained;
    fields["logFindings"] = counts.logFindings;
  } else {
    fields["scripts"] = counts.sessions;
    fields["expectationsMet"] = counts.met;
    fields["expectationsFailed"] = counts.failed;
  }
  out.Emit(EntryKind::kVerdict, verdict.text, std::move(fields), 0, verdict.ok);
  return verdict;
}

}  // namespace qorahost
