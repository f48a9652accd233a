// Reading and filling the host's records: values read from the front of a
// buffer that may sit at any alignment, and NUL-terminated texts written into
// fixed-width fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kor {

// The value at the start of `buffer`, little-endian as the host writes it.
// REQUIRES: the buffer holds at least sizeof(T) bytes.
template <typename T>
T ReadValue(const void* buffer) {
  T value;
  std::memcpy(&value, buffer, sizeof value);
  return value;
}

// Copies `text` into the field, cut to the field's width less one, and
// zero-fills the rest.
template <size_t N>
void CopyText(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  std::strncpy(field, text, N - 1);
}

}  // namespace kor
