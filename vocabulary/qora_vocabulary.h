// The QORA host's vocabulary as this repository's C++ code uses it: the names
// under which the host's numbers appear in trace lines, and the minimum
// buffer size of each data type. The numbers themselves are the public
// qora_numbers.h; its X-macro lists make both the enums and the name tables
// here, so a number and its name cannot drift apart.
//
// Contract for every function declared here: pure, constant time, no
// allocation, no locking, no failure. Safe from any thread at any time,
// including before ActionCreate and after ActionDestroy. Every returned text is
// a NUL-terminated constant that lives as long as the module; callers never
// copy or free it. A number without a name yields "NA".
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "qora_numbers.h"

// Name of a data type, or "NA".
const char* DataTypeName(uint32_t type) noexcept;
// Minimum buffer length of a record of this type; 0 when the type has no
// minimum or no name.
uint32_t DataTypeMinSize(uint32_t type) noexcept;
// Name of a status code, or "NA" (so also for every negative status).
const char* StatusName(int32_t status) noexcept;
// Name of an event type, or "NA"; values that are negative when read as
// signed have none.
const char* EventName(uint32_t event) noexcept;
// Name of a primitive id, or "NA".
const char* PrimitiveName(uint32_t id) noexcept;

// The whole tables, for tools (reverse lookup by name, tests). Each span views
// a constant array that lives as long as the module.
struct QoraNamedValue {
  int64_t value;
  const char* name;
};
std::span<const QoraNamedValue> StatusTable() noexcept;     // ascending by value
std::span<const QoraNamedValue> EventTable() noexcept;      // ascending by value
std::span<const QoraNamedValue> DataTypeTable() noexcept;   // ascending by value
std::span<const QoraNamedValue> PrimitiveTable() noexcept;  // ascending by value

// The 44 domain types, ascending by name under the auto-enumeration search's
// comparison: "_" read as a blank, then ASCII upper case, byte by byte, a
// shorter name before any longer name it begins. The binary search over this
// table relies on that order. Every name begins with "QORA_DOMAIN_TYPE_".
struct QoraDomainTypeRow {
  const char* name;
  int32_t number;
};
std::span<const QoraDomainTypeRow> DomainTypeTable() noexcept;

// The auto-enumeration list names a domain type in full or by the part after
// this prefix, in any letter case.
inline constexpr char kQoraDomainPrefix[] = "QORA_DOMAIN_TYPE_";
inline constexpr size_t kQoraDomainPrefixLength = sizeof kQoraDomainPrefix - 1;

// A character as the domain-type search compares it: "_" as a blank, then
// ASCII upper case.
constexpr unsigned char DomainSearchKey(char c) {
  const unsigned char k = c == '_' ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(c);
  return k >= 'a' && k <= 'z' ? static_cast<unsigned char>(k - ('a' - 'A')) : k;
}

// The number of the domain type that one token of the auto-enumeration list
// names, or QORA_DOMAIN_TYPE_INVALID (-1) when it names none. A token whose
// first 17 characters are the prefix (letter case aside) is compared with the
// names in full, any other with the part after the prefix; a binary search
// over DomainTypeTable() makes at most six comparisons.
int32_t DomainTypeByName(std::string_view token) noexcept;

// The minimum sizes by data type number, for the inline DataTypeMinSize.
#define QORA_VOCABULARY_DATA_NUMBER(name, value, minSize) value,
#define QORA_VOCABULARY_DATA_MIN_SIZE(name, value, minSize) sizes[value] = minSize;
inline constexpr uint32_t kQoraLastDataType = std::max({QORA_DATA_TYPE_MAP(QORA_VOCABULARY_DATA_NUMBER)});
inline constexpr std::array<uint8_t, kQoraLastDataType + 1> kQoraDataTypeMinSizes = [] {
  std::array<uint8_t, kQoraLastDataType + 1> sizes{};
  QORA_DATA_TYPE_MAP(QORA_VOCABULARY_DATA_MIN_SIZE)
  return sizes;
}();
#undef QORA_VOCABULARY_DATA_NUMBER
#undef QORA_VOCABULARY_DATA_MIN_SIZE

inline uint32_t DataTypeMinSize(uint32_t type) noexcept {
  return type <= kQoraLastDataType ? kQoraDataTypeMinSizes[type] : 0;
}
