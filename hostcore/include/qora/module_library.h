// Loading an action module the way the QORA host does: by path, through the
// one export GetActionInterface.
//
// One interface, two implementations (dlopen on POSIX, LoadLibraryExW on
// Windows). A fresh load copies the library to a unique temporary path first
// and loads the copy, so that every load gets its own module-global state:
// the OS would otherwise hand back the image it already has. The copy is
// removed when the library is unloaded. Paths are UTF-8 on every system.
//
// Threading: a ModuleLibrary is used from one thread at a time; the entry it
// returns may be called from any thread while the library stays loaded.
#pragma once

#include <memory>
#include <string>

#include "kor_iface_cpp.h"

namespace qora {

enum class LoadMode {
  kShared,  // load the file itself; a second load may share the image
  kFresh,   // load a private copy: module globals start from their initial values
};

class ModuleLibrary {
 public:
  // Loads the library at `path` and finds GetActionInterface. Returns null and
  // sets *error (when given) to a message naming the path and the cause: a
  // missing file, a file the loader refuses, or a missing export.
  static std::unique_ptr<ModuleLibrary> Load(const std::string& path, LoadMode mode,
                                             std::string* error = nullptr);

  ~ModuleLibrary();  // unloads, then removes the private copy of a fresh load
  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;

  GetActionInterfaceFn entry() const { return entry_; }

  // Any other symbol of the library by name, or null. Hosts use only the
  // entry; this serves checks that a symbol is NOT reachable.
  void* FindSymbol(const char* name) const;

  const std::string& path() const { return path_; }              // as given to Load
  const std::string& loadedPath() const { return loadedPath_; }  // the copy for kFresh

 private:
  ModuleLibrary() = default;

  void* handle_ = nullptr;
  GetActionInterfaceFn entry_ = nullptr;
  std::string path_;
  std::string loadedPath_;
  bool ownsCopy_ = false;
};

// Whether `address` lies in the code of the loaded image that holds `entry`
// (any address of it, such as its export): in a segment the loader mapped
// executable (Linux), in a section of the image marked executable (Windows).
// Reads the loader's records of the image, never `address` itself, so that
// any value may be asked about. Safe from any thread while the image stays
// loaded.
bool InModuleCode(const void* entry, const void* address);

}  // namespace qora
