// Asks dbghelp, as a Windows debugger does, for the module's functions
// through the package's symbol store:
//
//   kor_dbghelp_host PACKAGE_FOLDER
//
// loads PACKAGE_FOLDER\kor_nvapi.dll through its export, starts dbghelp
// with PACKAGE_FOLDER\symbols on the symbol path, loads the DLL's symbols
// and asks SymFromName for GetActionInterface and for kor::ActionGet, which
// no export names: each address must be the one the loaded DLL uses (the
// export; the operation GetActionInterface hands the host), and the symbols
// must come from the PDB. Windows' dbghelp finds a PDB in a symbol store's
// layout, symbols\<pdb>\<GUID><age>\<pdb>, by the GUID and age of the DLL's
// CodeView record; Wine 8's searches only the folders on the path, so that
// folder, named from the loaded DLL's own record, is on the path as well.
// The folder arrives in UTF-16 (wmain) and reaches dbghelp through its wide
// calls. Wine 8's dbghelp looks for the PDB through the ANSI code page even
// so, and finds none in a folder named in other letters: it gets the
// folder's short (8.3) name, which is ASCII; Windows' takes either.
// Prints what it found; exits 0 only when all of it holds.
#include <windows.h>

#include <dbghelp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kor_iface_cpp.h"
#include "qora/host.h"
#include "qora/module_library.h"
#include "qora/win_text.h"

namespace {

// The store folder <pdb>\<GUID><age> of the image's CodeView (RSDS) record.
std::string StoreFolder(const uint8_t* base) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  const auto* debug = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(base + entry.VirtualAddress);
  for (size_t i = 0; i < entry.Size / sizeof *debug; ++i) {
    if (debug[i].Type != IMAGE_DEBUG_TYPE_CODEVIEW || debug[i].AddressOfRawData == 0) continue;
    const uint8_t* record = base + debug[i].AddressOfRawData;
    if (std::memcmp(record, "RSDS", 4) != 0) continue;
    uint32_t first, age;
    uint16_t second, third;
    std::memcpy(&first, record + 4, 4);
    std::memcpy(&second, record + 8, 2);
    std::memcpy(&third, record + 10, 2);
    std::memcpy(&age, record + 20, 4);
    char key[64];
    int length = std::snprintf(key, sizeof key, "%08X%04X%04X", first, second, third);
    for (int byte = 0; byte < 8; ++byte) length += std::snprintf(key + length, sizeof key - length, "%02X", record[12 + byte]);
    std::snprintf(key + length, sizeof key - length, "%X", age);
    const char* name = reinterpret_cast<const char*>(record + 24);
    return std::string(name) + "\\" + key;
  }
  return "";
}

// The short form of an existing path; the path itself where the volume
// keeps no short names.
std::wstring ShortPath(const std::wstring& path) {
  std::wstring shorter(GetShortPathNameW(path.c_str(), nullptr, 0), L'\0');
  const DWORD length = GetShortPathNameW(path.c_str(), shorter.data(), DWORD(shorter.size()));
  if (length == 0 || length >= shorter.size()) return path;
  shorter.resize(length);
  return shorter;
}

bool Find(HANDLE process, const char* name, DWORD64* address) {
  union {
    SYMBOL_INFO info;
    char bytes[sizeof(SYMBOL_INFO) + MAX_SYM_NAME];
  } symbol{};
  symbol.info.SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol.info.MaxNameLen = MAX_SYM_NAME;
  if (!SymFromName(process, name, &symbol.info)) {
    std::fprintf(stderr, "FAIL: SymFromName(%s): error %lu\n", name, GetLastError());
    return false;
  }
  *address = symbol.info.Address;
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kor_dbghelp_host PACKAGE_FOLDER\n");
    return 2;
  }
  const std::string folder = qora::Narrow(argv[1]);
  const std::string dll = folder + "\\kor_nvapi.dll";
  std::string error;
  const std::unique_ptr<qora::ModuleLibrary> library =
      qora::ModuleLibrary::Load(dll, qora::LoadMode::kShared, &error);
  if (library == nullptr) {
    std::fprintf(stderr, "FAIL: %s\n", error.c_str());
    return 1;
  }
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(library->entry())), &module);
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  const std::string store = StoreFolder(base);
  if (module == nullptr || store.empty()) {
    std::fprintf(stderr, "FAIL: the loaded DLL has no CodeView record\n");
    return 1;
  }
  const std::string shortFolder = qora::Narrow(ShortPath(qora::Widen(folder)));
  const std::string path = shortFolder + "\\symbols;" + shortFolder + "\\symbols\\" + store;
  std::printf("symbol path: %s\n", path.c_str());

  qora::Host host(library->entry());
  host.Negotiate(1);
  const auto exported = reinterpret_cast<DWORD64>(reinterpret_cast<void*>(library->entry()));
  const auto get = reinterpret_cast<DWORD64>(reinterpret_cast<void*>(host.record().get));

  HANDLE process = GetCurrentProcess();
  SymSetOptions(SYMOPT_UNDNAME | SYMOPT_FAIL_CRITICAL_ERRORS);
  if (!SymInitializeW(process, qora::Widen(path).c_str(), FALSE)) {
    std::fprintf(stderr, "FAIL: SymInitialize: error %lu\n", GetLastError());
    return 1;
  }
  const DWORD64 loaded = SymLoadModuleExW(process, nullptr, ShortPath(qora::Widen(dll)).c_str(), nullptr,
                                          reinterpret_cast<DWORD64>(module), 0, nullptr, 0);
  IMAGEHLP_MODULEW64 about{};
  about.SizeOfStruct = sizeof about;
  const bool described = loaded != 0 && SymGetModuleInfoW64(process, loaded, &about);
  std::printf("symbols: %s (type %d)\n", described ? qora::Narrow(about.LoadedPdbName).c_str() : "none",
              described ? int(about.SymType) : -1);
  DWORD64 entry = 0, action_get = 0;
  const bool found = Find(process, "GetActionInterface", &entry) && Find(process, "kor::ActionGet", &action_get);
  SymCleanup(process);
  int faults = 0;
  if (!described || about.SymType != SymPdb) {
    std::fprintf(stderr, "FAIL: the symbols did not come from the PDB\n");
    ++faults;
  }
  if (!found) return 1;
  std::printf("GetActionInterface: 0x%llx (the export: 0x%llx)\n", static_cast<unsigned long long>(entry),
              static_cast<unsigned long long>(exported));
  std::printf("kor::ActionGet: 0x%llx (the record's get: 0x%llx)\n", static_cast<unsigned long long>(action_get),
              static_cast<unsigned long long>(get));
  if (entry != exported || action_get != get) {
    std::fprintf(stderr, "FAIL: dbghelp's addresses are not the loaded DLL's\n");
    ++faults;
  }
  return faults == 0 ? 0 : 1;
}
