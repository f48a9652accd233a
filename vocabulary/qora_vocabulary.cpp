// Name tables and constant-time lookups over the lists of qora_vocabulary.h.
//
// Every list becomes a row array sorted by value; a dense index from value to
// row (built at compile time, one byte per possible value) makes each lookup
// a bounds check and two loads. The values of the host's vocabularies are small
// (the largest is 10000), so the dense indexes stay a few kilobytes.
#include "qora_vocabulary.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace {

constexpr const char kNoName[] = "NA";

#define QORA_ROW(name, value) {name, #name},
#define QORA_DATA_ROW(name, value, minSize) {name, #name},
#define QORA_DOMAIN_ROW(name, value) {#name, name},

constexpr QoraNamedValue kStatusRows[] = {QORA_STATUS_MAP(QORA_ROW)};
constexpr QoraNamedValue kEventRows[] = {QORA_EVENT_MAP(QORA_ROW)};
constexpr QoraNamedValue kDataTypeRows[] = {QORA_DATA_TYPE_MAP(QORA_DATA_ROW)};
constexpr QoraNamedValue kPrimitiveRows[] = {QORA_PRIMITIVE_MAP(QORA_ROW)};
constexpr QoraDomainTypeRow kDomainTypeRows[] = {QORA_DOMAIN_TYPE_MAP(QORA_DOMAIN_ROW)};

#undef QORA_ROW
#undef QORA_DATA_ROW
#undef QORA_DOMAIN_ROW

static_assert(std::size(kDataTypeRows) == 35);
static_assert(std::size(kStatusRows) == 111);
static_assert(std::size(kEventRows) == 135);
static_assert(std::size(kDomainTypeRows) == 44);

// Strictly ascending and non-negative: the tables promise the order, and the
// dense index needs unique values in [0, last].
template <size_t N>
constexpr bool AscendingFromZero(const QoraNamedValue (&rows)[N]) {
  if (rows[0].value < 0) return false;
  for (size_t i = 1; i < N; ++i)
    if (rows[i - 1].value >= rows[i].value) return false;
  return true;
}
static_assert(AscendingFromZero(kStatusRows));
static_assert(AscendingFromZero(kEventRows));
static_assert(AscendingFromZero(kDataTypeRows));
static_assert(AscendingFromZero(kPrimitiveRows));

// Value -> row number plus one (0: no name), for every value up to the last.
template <size_t Bound>
struct DenseIndex {
  std::array<uint8_t, Bound> slot;
};

template <size_t Bound, size_t N>
constexpr DenseIndex<Bound> MakeIndex(const QoraNamedValue (&rows)[N]) {
  static_assert(N < 255, "row numbers are kept in one byte");
  static_assert(Bound > 0);
  DenseIndex<Bound> index{};
  for (size_t i = 0; i < N; ++i) index.slot[static_cast<size_t>(rows[i].value)] = static_cast<uint8_t>(i + 1);
  return index;
}

template <size_t N>
constexpr size_t BoundOf(const QoraNamedValue (&rows)[N]) {
  return static_cast<size_t>(rows[N - 1].value) + 1;
}

constexpr auto kStatusIndex = MakeIndex<BoundOf(kStatusRows)>(kStatusRows);
constexpr auto kEventIndex = MakeIndex<BoundOf(kEventRows)>(kEventRows);
constexpr auto kDataTypeIndex = MakeIndex<BoundOf(kDataTypeRows)>(kDataTypeRows);
constexpr auto kPrimitiveIndex = MakeIndex<BoundOf(kPrimitiveRows)>(kPrimitiveRows);

// Row number plus one of value, or 0 when it has no name.
template <size_t Bound>
constexpr size_t SlotOf(const DenseIndex<Bound>& index, int64_t value) {
  if (value < 0 || value >= static_cast<int64_t>(Bound)) return 0;
  return index.slot[static_cast<size_t>(value)];
}

template <size_t Bound, size_t N>
constexpr const char* NameOf(const DenseIndex<Bound>& index, const QoraNamedValue (&rows)[N], int64_t value) {
  const size_t slot = SlotOf(index, value);
  return slot == 0 ? kNoName : rows[slot - 1].name;
}

// Every row is reachable through its index.
template <size_t Bound, size_t N>
constexpr bool IndexReachesEveryRow(const DenseIndex<Bound>& index, const QoraNamedValue (&rows)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (SlotOf(index, rows[i].value) != i + 1) return false;
  return true;
}
static_assert(IndexReachesEveryRow(kStatusIndex, kStatusRows));
static_assert(IndexReachesEveryRow(kEventIndex, kEventRows));
static_assert(IndexReachesEveryRow(kDataTypeIndex, kDataTypeRows));
static_assert(IndexReachesEveryRow(kPrimitiveIndex, kPrimitiveRows));

// Below, equal to or above zero as the token sorts before, with or after the
// name: the first differing mapped character decides, a proper prefix first.
constexpr int CompareForSearch(std::string_view token, const char* name) {
  size_t i = 0;
  for (; i < token.size() && name[i] != '\0'; ++i) {
    const unsigned char a = DomainSearchKey(token[i]);
    const unsigned char b = DomainSearchKey(name[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  if (i < token.size()) return 1;
  return name[i] == '\0' ? 0 : -1;
}

constexpr bool DomainTypesInSearchOrder() {
  for (size_t i = 1; i < std::size(kDomainTypeRows); ++i)
    if (CompareForSearch(kDomainTypeRows[i - 1].name, kDomainTypeRows[i].name) >= 0) return false;
  return true;
}
static_assert(DomainTypesInSearchOrder());

constexpr bool DomainTypesPrefixed() {
  for (const QoraDomainTypeRow& row : kDomainTypeRows)
    if (std::string_view(row.name).substr(0, kQoraDomainPrefixLength) != kQoraDomainPrefix)
      return false;
  return true;
}
static_assert(DomainTypesPrefixed());

constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c; }

constexpr bool HasDomainPrefix(std::string_view token) {
  if (token.size() < kQoraDomainPrefixLength) return false;
  for (size_t i = 0; i < kQoraDomainPrefixLength; ++i)
    if (AsciiUpper(token[i]) != kQoraDomainPrefix[i]) return false;
  return true;
}

}  // namespace

const char* DataTypeName(uint32_t type) noexcept { return NameOf(kDataTypeIndex, kDataTypeRows, type); }

const char* StatusName(int32_t status) noexcept { return NameOf(kStatusIndex, kStatusRows, status); }

const char* EventName(uint32_t event) noexcept { return NameOf(kEventIndex, kEventRows, event); }

const char* PrimitiveName(uint32_t id) noexcept { return NameOf(kPrimitiveIndex, kPrimitiveRows, id); }

std::span<const QoraNamedValue> StatusTable() noexcept { return kStatusRows; }
std::span<const QoraNamedValue> EventTable() noexcept { return kEventRows; }
std::span<const QoraNamedValue> DataTypeTable() noexcept { return kDataTypeRows; }
std::span<const QoraNamedValue> PrimitiveTable() noexcept { return kPrimitiveRows; }
std::span<const QoraDomainTypeRow> DomainTypeTable() noexcept { return kDomainTypeRows; }

int32_t DomainTypeByName(std::string_view token) noexcept {
  const size_t skip = HasDomainPrefix(token) ? 0 : kQoraDomainPrefixLength;
  ptrdiff_t lower = 0;
  ptrdiff_t upper = ptrdiff_t(std::size(kDomainTypeRows)) - 1;
  ptrdiff_t probe = ptrdiff_t(std::size(kDomainTypeRows)) / 2;
  while (lower <= upper) {
    const QoraDomainTypeRow& row = kDomainTypeRows[size_t(probe)];
    const int order = CompareForSearch(token, row.name + skip);
    if (order == 0) return row.number;
    if (order > 0) {
      lower = probe + 1;
    } else {
      upper = probe - 1;
    }
    probe = lower + (upper - lower) / 2;
  }
  return QORA_DOMAIN_TYPE_INVALID;
}
