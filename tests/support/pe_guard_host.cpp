// Checks, in a running process, what the image's load configuration promises
// (Sources/win/kor_pe_guard.S):
//
//   kor_pe_guard_host guard MODULE
//     loads the module DLL through its export, as a host does; its stack
//     guard, found through the load configuration's SecurityCookie, must hold
//     a value the loader chose (not the default the file carries), and its
//     Control Flow Guard function table must list GetActionInterface and
//     every operation it writes into the interface record;
//   kor_pe_guard_host overrun DLL
//     runs itself again to call OverrunFrame of DLL (support/
//     stack_overrun_module.c) with 64 bytes; the child must end with
//     STATUS_STACK_BUFFER_OVERRUN (0xC0000409), the fail-fast code, and never
//     return from the call.
//
// Prints what it found; exits 0 only when all of it holds.
#include <windows.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kor_iface_cpp.h"
#include "qora/host.h"
#include "qora/module_library.h"
#include "qora/win_text.h"

namespace {

// IMAGE_LOAD_CONFIG_DIRECTORY64 up to the long-jump table, as the module's
// own unit writes it; MinGW-w64 10's header stops before the guard fields.
struct LoadConfiguration {
  uint32_t size;
  uint8_t unused1[0x54];
  uint64_t securityCookie;
  uint64_t seHandlerTable;
  uint64_t seHandlerCount;
  uint64_t guardCheckFunctionPointer;
  uint64_t guardDispatchFunctionPointer;
  uint64_t guardFunctionTable;
  uint64_t guardFunctionCount;
  uint32_t guardFlags;
};
static_assert(offsetof(LoadConfiguration, securityCookie) == 0x58);
static_assert(offsetof(LoadConfiguration, guardFlags) == 0x90);

constexpr uint64_t kDefaultCookie = 0x00002B992DDFA232;
constexpr DWORD kGuardCfInstrumented = 0x100;
constexpr DWORD kStackBufferOverrun = 0xC0000409;

const LoadConfiguration* LoadConfig(const uint8_t* base) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
  if (entry.VirtualAddress == 0) return nullptr;
  const auto* config = reinterpret_cast<const LoadConfiguration*>(base + entry.VirtualAddress);
  return config->size >= sizeof(LoadConfiguration) ? config : nullptr;
}

int Guard(const std::string& path) {
  std::string error;
  const std::unique_ptr<qora::ModuleLibrary> library =
      qora::ModuleLibrary::Load(path, qora::LoadMode::kShared, &error);
  if (library == nullptr) {
    std::fprintf(stderr, "FAIL: %s\n", error.c_str());
    return 1;
  }
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(library->entry())), &module)) {
    std::fprintf(stderr, "FAIL: no module holds GetActionInterface\n");
    return 1;
  }
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  const LoadConfiguration* config = LoadConfig(base);
  if (config == nullptr) {
    std::fprintf(stderr, "FAIL: the DLL has no load configuration up to the guard fields\n");
    return 1;
  }
  int faults = 0;
  const uint64_t cookie = config->securityCookie == 0 ? 0 : *reinterpret_cast<const uint64_t*>(config->securityCookie);
  std::printf("stack guard after LoadLibrary: 0x%016" PRIx64 "\n", cookie);
  if (config->securityCookie == 0 || cookie == kDefaultCookie || cookie == 0) {
    std::fprintf(stderr, "FAIL: the loader did not set the stack guard\n");
    ++faults;
  }

  std::printf("GuardFlags 0x%lx, %llu functions in the table\n", static_cast<unsigned long>(config->guardFlags),
              static_cast<unsigned long long>(config->guardFunctionCount));
  if (!(config->guardFlags & kGuardCfInstrumented)) {
    std::fprintf(stderr, "FAIL: CF_INSTRUMENTED is not set\n");
    ++faults;
  }
  // Entries: a 4-byte RVA, then (GuardFlags >> 28) bytes of flags.
  const size_t stride = 4 + (config->guardFlags >> 28);
  const auto* table = reinterpret_cast<const uint8_t*>(config->guardFunctionTable);
  auto listed = [&](const void* function) {
    const auto rva = static_cast<DWORD>(reinterpret_cast<const uint8_t*>(function) - base);
    for (ULONGLONG i = 0; table != nullptr && i < config->guardFunctionCount; ++i) {
      DWORD entry;
      std::memcpy(&entry, table + i * stride, sizeof entry);
      if (entry == rva) return true;
    }
    return false;
  };
  qora::Host host(library->entry());
  host.Negotiate(1);
  const ActionInterface& record = host.record();
  const struct {
    const char* name;
    const void* address;
  } handed[] = {{"GetActionInterface", reinterpret_cast<const void*>(library->entry())},
                {"create", reinterpret_cast<const void*>(record.create)},
                {"destroy", reinterpret_cast<const void*>(record.destroy)},
                {"get", reinterpret_cast<const void*>(record.get)},
                {"set", reinterpret_cast<const void*>(record.set)},
                {"receiveEvent", reinterpret_cast<const void*>(record.receiveEvent)}};
  for (const auto& function : handed) {
    const bool found = function.address != nullptr && listed(function.address);
    std::printf("%s: %s\n", function.name, found ? "in the guard table" : "MISSING");
    if (!found) ++faults;
  }
  return faults == 0 ? 0 : 1;
}

int OverrunChild(const std::string& path) {
  HMODULE dll = LoadLibraryW(qora::Widen(path).c_str());
  auto* overrun = dll == nullptr ? nullptr
                                 : reinterpret_cast<int (*)(const char*, size_t)>(
                                       reinterpret_cast<void*>(GetProcAddress(dll, "OverrunFrame")));
  if (overrun == nullptr) {
    std::fprintf(stderr, "FAIL: cannot load OverrunFrame from %s\n", path.c_str());
    return 3;
  }
  std::vector<char> bytes(64, 'x');
  overrun(bytes.data(), bytes.size());
  std::fprintf(stderr, "FAIL: OverrunFrame returned\n");
  return 4;
}

int Overrun(const std::string& path) {
  wchar_t self[4 * MAX_PATH];
  GetModuleFileNameW(nullptr, self, 4 * MAX_PATH);
  const std::string command = "\"" + qora::Narrow(self) + "\" overrun-child \"" + path + "\"";
  std::wstring wide = qora::Widen(command);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "FAIL: cannot start %s\n", command.c_str());
    return 1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::printf("the overrun ended the process with 0x%08lx\n", static_cast<unsigned long>(code));
  if (code != kStackBufferOverrun) {
    std::fprintf(stderr, "FAIL: expected 0x%08lx (STATUS_STACK_BUFFER_OVERRUN)\n",
                 static_cast<unsigned long>(kStackBufferOverrun));
    return 1;
  }
  return 0;
}

}  // namespace

// The paths arrive in UTF-16 (wmain), so that folders named beyond ASCII work.
int wmain(int argc, wchar_t** argv) {
  const std::string mode = argc == 3 ? qora::Narrow(argv[1]) : "";
  const std::string path = argc == 3 ? qora::Narrow(argv[2]) : "";
  if (mode == "guard") return Guard(path);
  if (mode == "overrun") return Overrun(path);
  if (mode == "overrun-child") return OverrunChild(path);
  std::fprintf(stderr, "usage: kor_pe_guard_host guard MODULE | overrun DLL\n");
  return 2;
}
