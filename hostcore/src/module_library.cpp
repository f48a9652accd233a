// ModuleLibrary on the two loaders. Everything OS-specific of the host core
// is in this file.
#include "qora/module_library.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "qora/module_file.h"

#if defined(_WIN32)
#include "qora/win_text.h"
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qora {
namespace {

constexpr char kEntryName[] = "GetActionInterface";

void SetError(std::string* error, std::string text) {
  // A null `error` is allowed and means the caller wants no text.
  if (error != nullptr) *error = std::move(text);
}

std::string BaseName(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The result has no trailing separator because CopyToUniquePath adds its own: "/opt/m.so" gives
// "/opt" and a bare "m.so" gives ".". "/m.so" gives "", which still joins correctly to
// "/kor_module-...".
std::string DirectoryOf(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

// Distinguishes the copies one process makes.
std::atomic<unsigned> g_copyCounter{0};

#if defined(_WIN32)

// The system's text for the last error. Its inserts (the "%1" of "Bad EXE
// format for %1.") stand for the file the call was about: `file`.
std::string LastErrorText(const std::string& file) {
  const DWORD code = GetLastError();
  wchar_t text[256] = {};
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, text, DWORD(std::size(text)), nullptr);
  std::string result = "error " + std::to_string(code);
  if (length != 0) {
    std::string message = Narrow(std::wstring_view(text, length));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
      message.pop_back();
    for (size_t at = message.find('%'); at != std::string::npos; at = message.find('%', at)) {
      size_t end = at + 1;
      while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
      if (end == at + 1) {
        ++at;
        continue;
      }
      message.replace(at, end - at, file);
      at += file.size();
    }
    result += ": " + message;
  }
  return result;
}

bool FileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string TempDirectory() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(DWORD(std::size(buffer)), buffer);
  // A length above MAX_PATH is the size the buffer would have needed, not what was written, so the
  // buffer must not be used then.
  if (length == 0 || length > MAX_PATH) return ".";
  std::string directory = Narrow(std::wstring_view(buffer, length));
  while (!directory.empty() && (directory.back() == '\\' || directory.back() == '/'))
    directory.pop_back();
  return directory;
}

// Copies `path` into `directory` under a name no other load uses; "" on
// failure, with *why set.
std::string CopyToUniquePath(const std::string& path, const std::string& directory,
                             std::string* why) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string copy = directory + "\\kor_module-" + std::to_string(GetCurrentProcessId()) +
                             "-" + std::to_string(g_copyCounter.fetch_add(1)) + "-" +
                             BaseName(path);
    if (CopyFileW(Widen(path).c_str(), Widen(copy).c_str(), TRUE)) return copy;
    if (GetLastError() != ERROR_FILE_EXISTS) {
      *why = "cannot copy to " + copy + " (" + LastErrorText(copy) + ")";
      return "";
    }
  }
  *why = "no unused name for a copy in " + directory;
  return "";
}

// `shown` is the file as the caller named it (`path` may be a copy).
void* OpenLibrary(const std::string& path, const std::string& shown, std::string* why) {
  // By its full path, so that no search order applies, and with the
  // library's own folder searched for what it imports.
  const std::wstring wide = Widen(path);
  wchar_t full[MAX_PATH * 4] = {};
  const DWORD length = GetFullPathNameW(wide.c_str(), DWORD(std::size(full)), full, nullptr);
  const bool resolved = length != 0 && length < std::size(full);
  HMODULE module = LoadLibraryExW(resolved ? full : wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) *why = LastErrorText(shown);
  return reinterpret_cast<void*>(module);
}

void* LibrarySymbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void CloseLibrary(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

void RemoveFile(const std::string& path) { DeleteFileW(Widen(path).c_str()); }

}  // namespace

bool InModuleCode(const void* entry, const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(entry), &module)) {
    return false;
  }
  // The image's own headers, mapped with it: the section table after the
  // COFF header and the optional header.
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto read16 = [](const unsigned char* at) { uint16_t v; std::memcpy(&v, at, sizeof v); return v; };
  const auto read32 = [](const unsigned char* at) { uint32_t v; std::memcpy(&v, at, sizeof v); return v; };
  const unsigned char* coff = base + read32(base + 0x3C) + 4;
  const unsigned char* section = coff + 20 + read16(coff + 16);
  constexpr uint32_t kExecutable = 0x20000000;  // IMAGE_SCN_MEM_EXECUTE
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  for (uint16_t i = 0, count = read16(coff + 2); i < count; ++i, section += 40) {
    if ((read32(section + 36) & kExecutable) == 0) continue;
    const uintptr_t start = reinterpret_cast<uintptr_t>(base) + read32(section + 12);
    if (at >= start && at - start < read32(section + 8)) return true;
  }
  return false;
}

namespace {

#else  // POSIX

bool FileExists(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts, while a folder or device does
  // not.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string TempDirectory() {
  const char* directory = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; used as it is, it would put the copies into the root folder.
  return directory != nullptr && directory[0] != '\0' ? directory : "/tmp";
}

// Copies from the current offset to end of file. On false, errno still holds the reason of the
// failed read or write for the caller to report.
bool CopyContents(int from, int to) {
  std::vector<char> block(1 << 16);
  for (;;) {
    const ssize_t got = read(from, block.data(), block.size());
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < got;) {
      // write may take fewer bytes than offered, so the loop goes on from `done` until the whole
      // block is out.
      const ssize_t put = write(to, block.data() + done, size_t(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += put;
    }
  }
}

std::string CopyToUniquePath(const std::string& path, const std::string& directory,
                             std::string* why) {
  const int from = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) {
    *why = "cannot read " + path + " (" + std::strerror(errno) + ")";
    return "";
  }
  // mkstemps replaces the six X in place and needs the length of what follows them. With counter 3
  // and "libm.so" the suffix is "-3-libm.so", so 10 is passed. The name lives in a writable,
  // null-terminated buffer for the same reason.
  std::string suffix = "-";
  suffix += std::to_string(g_copyCounter.fetch_add(1));
  suffix += '-';
  suffix += BaseName(path);
  std::string pattern = directory + "/kor_module-XXXXXX" + suffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int to = mkstemps(name.data(), int(suffix.size()));
  if (to < 0) {
    *why = "cannot make a copy in " + directory + " (" + std::strerror(errno) + ")";
    close(from);
    return "";
  }
  const bool copied = CopyContents(from, to);
  // Saved because the close calls below can overwrite the errno that CopyContents left.
  const int saved = errno;
  close(from);
  // Some file systems report a failed write only on close, so a failing close also rejects the
  // copy.
  const bool closed = close(to) == 0;
  const std::string copy(name.data());
  if (!copied || !closed) {
    *why = "cannot copy to " + copy + " (" + std::strerror(copied ? errno : saved) + ")";
    unlink(copy.c_str());
    return "";
  }
  return copy;
}

void* OpenLibrary(const std::string& path, const std::string&, std::string* why) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    *why = text != nullptr ? text : "dlopen failed";
  }
  return handle;
}

void* LibrarySymbol(void* handle, const char* name) {
  dlerror();
  return dlsym(handle, name);
}

void CloseLibrary(void* handle) { dlclose(handle); }

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

}  // namespace

bool InModuleCode(const void* entry, const void* address) {
  struct Search {
    uintptr_t entry;
    uintptr_t address;
    bool inCode;
  } search{reinterpret_cast<uintptr_t>(entry), reinterpret_cast<uintptr_t>(address), false};
  // The loaded object one of whose segments holds the entry; the address must
  // lie in an executable segment of the same object.
  dl_iterate_phdr(
      [](dl_phdr_info* object, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        bool holdsEntry = false;
        bool inCode = false;
        for (ElfW(Half) i = 0; i < object->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = object->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          const uintptr_t start = object->dlpi_addr + segment.p_vaddr;
          if (s->entry >= start && s->entry - start < segment.p_memsz) holdsEntry = true;
          if ((segment.p_flags & PF_X) != 0 && s->address >= start && s->address - start < segment.p_memsz)
            inCode = true;
        }
        if (!holdsEntry) return 0;
        s->inCode = inCode;
        return 1;
      },
      &search);
  return search.inCode;
}

namespace {

#endif

}  // namespace

std::unique_ptr<ModuleLibrary> ModuleLibrary::Load(const std::string& path, LoadMode mode,
                                                   std::string* error) {
  if (!FileExists(path)) {
    SetError(error, "module file not found: " + path);
    return nullptr;
  }
  // Before any loader maps it: a file cut short would fault in the loader.
  if (const std::optional<std::string> problem = ModuleFileProblem(path)) {
    SetError(error, "cannot load module " + path + ": " + *problem);
    return nullptr;
  }
  std::unique_ptr<ModuleLibrary> library(new ModuleLibrary);
  library->path_ = path;
  library->loadedPath_ = path;

  std::string why;
  if (mode == LoadMode::kFresh) {
    // The temporary folder first; beside the original if that one refuses to
    // map code (a noexec mount) or cannot take the copy.
    const std::string directories[] = {TempDirectory(), DirectoryOf(path)};
    for (const std::string& directory : directories) {
      const std::string copy = CopyToUniquePath(path, directory, &why);
      if (copy.empty()) continue;
      library->handle_ = OpenLibrary(copy, path, &why);
      if (library->handle_ != nullptr) {
        library->loadedPath_ = copy;
        library->ownsCopy_ = true;
        break;
      }
      RemoveFile(copy);
    }
  } else {
    library->handle_ = OpenLibrary(path, path, &why);
  }
  if (library->handle_ == nullptr) {
    SetError(error, "cannot load module " + path + ": " + why);
    return nullptr;
  }

  library->entry_ =
      reinterpret_cast<GetActionInterfaceFn>(LibrarySymbol(library->handle_, kEntryName));
  if (library->entry_ == nullptr) {
    SetError(error, "module " + path + " has no export " + kEntryName);
    return nullptr;  // the destructor unloads and removes the copy
  }
  return library;
}

// The library is unloaded before its file is deleted, because Windows refuses to delete a mapped
// one. Pointers obtained from entry_ or FindSymbol must not be used after this.
ModuleLibrary::~ModuleLibrary() {
  if (handle_ != nullptr) CloseLibrary(handle_);
  if (ownsCopy_) RemoveFile(loadedPath_);
}

void* ModuleLibrary::FindSymbol(const char* name) const {
  return handle_ != nullptr ? LibrarySymbol(handle_, name) : nullptr;
}

}  // namespace qora
