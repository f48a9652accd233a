// UTF-8 inside, UTF-16 where Windows takes it: paths, the command line and
// console text cross here. Windows only.
#pragma once

#if defined(_WIN32)

#include <string>
#include <string_view>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace qora {

// Invalid UTF-8 becomes U+FFFD, as the system converts it.
inline std::wstring Widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(size_t(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), units);
  return wide;
}

// An unpaired surrogate becomes U+FFFD.
inline std::string Narrow(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(size_t(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), narrow.data(), bytes, nullptr, nullptr);
  return narrow;
}

}  // namespace qora

#endif
