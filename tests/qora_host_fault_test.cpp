// Every form of --host-fault that the help and the guide name, run against
// the demo as qora-host runs it (a fresh copy of the module, the demo's
// trace level): with the checked build, the one report the fault names and
// nothing else (every expectation met, no violation, no other finding, exit
// status 0); with the module's own build, no report and the same pass. The
// instances come from the table the help is written from, and the guide's
// table names exactly its forms.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "demo.h"
#include "host_fault.h"
#include "output.h"
#include "qora/module_library.h"
#include "script.h"
#include "session.h"

namespace {

struct DemoRun {
  size_t met = 0, failed = 0, violations = 0, findings = 0, unexpected = 0, missing = 0;
  int exitStatus = -1;
  std::string transcript;
};

DemoRun RunDemo(const char* modulePath, bool checked, const std::string& faultText) {
  std::string error;
  const std::optional<qorahost::HostFault> fault = qorahost::ParseHostFault(faultText, &error);
  EXPECT_TRUE(fault) << error;
  const std::unique_ptr<qora::ModuleLibrary> library =
      qora::ModuleLibrary::Load(modulePath, qora::LoadMode::kFresh, &error);
  EXPECT_TRUE(library) << error;
  DemoRun run;
  if (!fault || !library) return run;
  qorahost::SessionOptions options;
  options.traceLevel = 3;
  options.checkedBuild = checked;
  options.faults = {*fault};
  std::ostringstream text;
  qorahost::Reporter out(text, text, /*json=*/false, /*color=*/false);
  {
    qorahost::Session session(library->entry(), out, options);
    EXPECT_TRUE(session.Negotiate());
    const qorahost::Script demo = qorahost::ParseScript(qorahost::DemoScript(), "demo");
    for (const qorahost::Command& cmd : demo.commands) session.Execute(cmd);
    session.Summary();
    run = {session.metExpectations(), session.failedExpectations(),   session.violations(),
           session.hostFindings(),    session.unexpectedHostFindings(), session.missingHostFindings(),
           session.ExitStatus(),      ""};
  }
  run.transcript = text.str();
  return run;
}

// Every instance of every form; `unguarded`: only those the module's own
// build takes (no write past its buffers).
std::vector<std::string> Instances(bool unguarded) {
  std::vector<std::string> all;
  std::string error;
  for (const qorahost::HostFaultForm& form : qorahost::HostFaultForms()) {
    for (const std::string& instance : form.instances) {
      const std::optional<qorahost::HostFault> fault = qorahost::ParseHostFault(instance, &error);
      if (!unguarded || !fault || !fault->needsGuard()) all.push_back(instance);
    }
  }
  return all;
}

std::string TestName(const testing::TestParamInfo<std::string>& param) {
  std::string name = param.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class CheckedBuildDemoTest : public testing::TestWithParam<std::string> {};
class ModuleBuildDemoTest : public testing::TestWithParam<std::string> {};

TEST_P(CheckedBuildDemoTest, ReportsTheFaultAndNothingElseFails) {
  const DemoRun run = RunDemo(KOR_CHECKED_MODULE_BUILD_PATH, true, GetParam());
  EXPECT_EQ(run.findings, 1u);
  EXPECT_EQ(run.unexpected, 0u);
  EXPECT_EQ(run.missing, 0u);
  EXPECT_EQ(run.failed, 0u);
  EXPECT_EQ(run.violations, 0u);
  EXPECT_GT(run.met, 0u);
  EXPECT_EQ(run.exitStatus, 0);
  if (HasFailure()) ADD_FAILURE() << run.transcript;
}

TEST_P(ModuleBuildDemoTest, ReportsNoneAndPasses) {
  const DemoRun run = RunDemo(KOR_MODULE_BUILD_PATH, false, GetParam());
  EXPECT_EQ(run.findings, 0u);
  EXPECT_EQ(run.failed, 0u);
  EXPECT_EQ(run.violations, 0u);
  EXPECT_GT(run.met, 0u);
  EXPECT_EQ(run.exitStatus, 0);
  if (HasFailure()) ADD_FAILURE() << run.transcript;
}

INSTANTIATE_TEST_SUITE_P(EveryForm, CheckedBuildDemoTest, testing::ValuesIn(Instances(false)), TestName);
INSTANTIATE_TEST_SUITE_P(EveryForm, ModuleBuildDemoTest, testing::ValuesIn(Instances(true)), TestName);

// The guide's table of faults: its first column, in order, is the forms.
TEST(HostFaultForms, TheGuideNamesEveryFormAndNoOther) {
  std::ifstream guide(KOR_INTEGRATORS_DOC);
  ASSERT_TRUE(guide) << KOR_INTEGRATORS_DOC;
  std::vector<std::string> documented;
  bool inTable = false;
  const std::regex row(R"(^\| `([^`]+)` \|)");
  for (std::string line; std::getline(guide, line);) {
    if (line.starts_with("| `--host-fault` |")) inTable = true;
    else if (inTable && !line.starts_with("|")) break;
    std::smatch m;
    if (inTable && std::regex_search(line, m, row) && m[1] != "--host-fault") documented.push_back(m[1]);
  }
  std::vector<std::string> forms;
  for (const qorahost::HostFaultForm& form : qorahost::HostFaultForms()) {
    forms.push_back(form.form);
    std::string error;
    for (const std::string& instance : form.instances)
      EXPECT_TRUE(qorahost::ParseHostFault(instance, &error)) << form.form << ": " << error;
  }
  EXPECT_EQ(documented, forms);
}

}  // namespace
