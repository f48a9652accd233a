// A host that logs: loads the module at the given path as any host would,
// runs one fixed session through it at trace level 4 and writes every trace
// line into a host log of its own, behind a time and a component name, with
// lines of another component between. The log is a text file, so that a
// Windows build writes CRLF line ends as Windows hosts do.
//
//   kor_log_host MODULE LOG
//
// The session: create; power source AC; GET NTMP (binds), NPLH, NGUT with a
// failing primitive; SET NTPP; power source DC; GET NPLH; an unfollowed
// event; trace level 3; GET NTMP; destroy. Exits 0 when every call returned.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kor_iface.h"
#include "qora/host.h"
#include "qora/module_library.h"
#include "qora_vocabulary.h"
#if defined(_WIN32)
#include "qora/win_text.h"
#endif

namespace {

constexpr uint64_t kGpu = 0x10;

std::FILE* g_log = nullptr;
unsigned g_lines = 0;

void Log(const char* component, const std::string& text) {
  std::fprintf(g_log, "2026-12-25 07:00:%02u.%03u [%s] %s", g_lines / 1000 % 60, g_lines % 1000, component,
               text.c_str());
  if (text.empty() || text.back() != '\n') std::fputc('\n', g_log);
  if (++g_lines % 5 == 0) std::fprintf(g_log, "2026-12-25 07:00:00.000 [Thermal] sensor poll done\n");
}

int32_t Get(qora::Host& host, const char (&code)[5]) {
  uint32_t p1 = QoraCode(code);
  uint32_t answer = 0;
  QoraData p1Record{QORA_DATA_UINT32, &p1, 4, 4};
  QoraData response{QORA_DATA_UINT32, &answer, 4, 0};
  return host.Get(kGpu, &p1Record, &response);
}

int32_t Set(qora::Host& host, const char (&code)[5], uint32_t value) {
  uint32_t p1 = QoraCode(code);
  QoraData p1Record{QORA_DATA_UINT32, &p1, 4, 4};
  QoraData request{QORA_DATA_UINT32, &value, 4, 4};
  return host.Set(kGpu, &p1Record, &request);
}

int32_t Event(qora::Host& host, uint32_t type, int32_t value) {
  QoraData data{QORA_DATA_UINT32, &value, 4, 4};
  return host.ReceiveEvent(type == QORA_EVENT_PARTICIPANT_CREATE ? kGpu : kQoraHostParticipant, type, &data);
}

}  // namespace

// On Windows the paths arrive in UTF-16 (wmain; argv would hold the ANSI code
// page's), so that folders named beyond ASCII work; inside they are UTF-8.
#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(qora::Narrow(argv[i]));
#else
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
#endif
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: kor_log_host MODULE LOG\n");
    return 2;
  }
  std::string error;
  const std::unique_ptr<qora::ModuleLibrary> library =
      qora::ModuleLibrary::Load(args[1], qora::LoadMode::kShared, &error);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", args[1].c_str(), error.c_str());
    return 1;
  }
#if defined(_WIN32)
  g_log = _wfopen(qora::Widen(args[2]).c_str(), L"w");
#else
  g_log = std::fopen(args[2].c_str(), "w");
#endif
  if (g_log == nullptr) {
    std::fprintf(stderr, "cannot write %s: %s\n", args[2].c_str(), std::strerror(errno));
    return 2;
  }
  int failed = 0;
  {
    qora::Host host(library->entry());
    host.SetTraceSink([](const qora::TraceLine& line) { Log("KORHOST", line.text); });
    host.Script(GET_PARTICIPANT_TYPE, qora::PrimitiveAnswer::Value32(QORA_DOMAIN_TYPE_KORAX));
    host.Script(GET_TEMPERATURE_SUR, qora::PrimitiveAnswer::Value32(52));
    host.Script(GET_TGP_MAX_AC_SUR, qora::PrimitiveAnswer::Value32(115000));
    host.Script(GET_TGP_MAX_DC_SUR, qora::PrimitiveAnswer::Value32(80000));
    host.Script(GET_PARTICIPANT_UTILIZATION_SUR, qora::PrimitiveAnswer::Untouched(QORA_E_NOT_SUPPORTED));
    const auto expect = [&](const char* what, int32_t status, int32_t wanted) {
      if (status == wanted) return;
      std::fprintf(stderr, "%s: %s, expected %s\n", what, StatusName(status), StatusName(wanted));
      failed = 1;
    };
    expect("negotiate", host.Negotiate(4), QORA_OK);
    expect("create", host.Create(), QORA_OK);
    expect("power source AC", Event(host, QORA_EVENT_OS_POWER_SOURCE_CHANGED, 0), QORA_E_NOT_INITIALIZED);
    expect("get NTMP", Get(host, "NTMP"), QORA_OK);
    expect("get NPLH", Get(host, "NPLH"), QORA_OK);
    expect("get NGUT", Get(host, "NGUT"), QORA_E_NOT_SUPPORTED);
    expect("set NTPP", Set(host, "NTPP", 60000), QORA_OK);
    expect("power source DC", Event(host, QORA_EVENT_OS_POWER_SOURCE_CHANGED, 1), QORA_OK);
    expect("get NPLH", Get(host, "NPLH"), QORA_OK);
    expect("unfollowed event", Event(host, QORA_EVENT_PARTICIPANT_CREATE, 0), QORA_E_NOT_SUPPORTED);
    expect("trace level 3", Event(host, QORA_EVENT_LOG_VERBOSITY_CHANGED, 3), QORA_OK);
    expect("get NTMP", Get(host, "NTMP"), QORA_OK);
    expect("destroy", host.Destroy(), QORA_OK);
  }
  if (std::fclose(g_log) != 0) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 2;
  }
  return failed;
}
