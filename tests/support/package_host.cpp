// A host of the unpacked release package: loads the DLL at the given path as
// any host would, through its one export, and checks the module's half of the
// interface record that GetActionInterface writes.
//
//   kor_package_host PATH/kor_nvapi.dll
//
// The path arrives in UTF-16 (wmain), so that a folder named in letters of
// no code page loads too. Prints what it found; exits 0 only when the record
// is the module's.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kor_iface_cpp.h"
#include "qora/host.h"
#include "qora/module_library.h"
#include "qora/win_text.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kor_package_host MODULE\n");
    return 2;
  }
  std::string error;
  const std::unique_ptr<qora::ModuleLibrary> library =
      qora::ModuleLibrary::Load(qora::Narrow(argv[1]), qora::LoadMode::kShared, &error);
  if (library == nullptr) {
    std::fprintf(stderr, "FAIL: %s\n", error.c_str());
    return 1;
  }

  qora::Host host(library->entry());
  const int32_t status = host.Negotiate(1);
  const ActionInterface& record = host.record();
  const char* name = record.name;
  std::printf("GetActionInterface: status %d, name \"%.*s\", version %u, size %u, action type %u\n",
              int(status), int(sizeof record.name), name, unsigned(record.interfaceVersion),
              unsigned(record.recordSize), unsigned(record.actionType));

  const bool operations = record.create != nullptr && record.destroy != nullptr &&
                          record.get != nullptr && record.set != nullptr &&
                          record.receiveEvent != nullptr;
  if (status != 0 || std::strncmp(name, "KOR_NVAPI", sizeof record.name) != 0 ||
      record.interfaceVersion != 4 || record.recordSize != 222 || record.actionType != 82 ||
      !operations) {
    std::fprintf(stderr,
                 "FAIL: expected status 0, name \"KOR_NVAPI\", version 4, size 222, action type "
                 "82 and all five operations\n");
    return 1;
  }
  return 0;
}
