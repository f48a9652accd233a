/*
 * Asks the system for the running program's path, doubling the buffer until the answer fits, and
 * cuts off the file name to give its folder.
 */
#include "executable_dir.h"

#include <string>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qorahost {
namespace {

std::string Parent(const std::string& path) {
  // "/opt/qora-host" gives "/opt"; a file in the root, "/qora-host", keeps the slash and gives
  // "/".
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut == 0 ? 1 : cut);
}

}  // namespace

#if defined(_WIN32)

std::string ExecutableDirectory() {
  // Long paths may exceed MAX_PATH: grow the buffer until the name fits.
  std::wstring wide(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, wide.data(), DWORD(wide.size()));
    if (length == 0) return "";
    // A length equal to the buffer's size means the name was cut, so only a smaller one is taken.
    if (length < wide.size()) {
      wide.resize(length);
      break;
    }
    if (wide.size() >= 32768) return "";
    wide.resize(wide.size() * 2);
  }
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return "";
  std::string utf8(size_t(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), utf8.data(), bytes, nullptr, nullptr);
  return Parent(utf8);
}

#else

std::string ExecutableDirectory() {
  std::string path(4096, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0) return "";
    // readlink cuts silently, so a full buffer may hold a cut path and is doubled.
    if (size_t(length) < path.size()) {
      path.resize(size_t(length));
      break;
    }
    path.resize(path.size() * 2);
  }
  return Parent(path);
}

#endif

}  // namespace qorahost
