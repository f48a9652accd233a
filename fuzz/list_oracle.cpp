/*
 * Decides whether a list names a domain type: the text is cut at its first NUL and split at '|',
 * and each token that is not empty is looked up by binary search in a constant table. A token that
 * begins with the full prefix is compared with whole names, any other token with the names'
 * suffixes. Nothing is kept between calls.
 */
#include "list_oracle.h"

#include <cstddef>

namespace korfuzz {
namespace {

struct DomainTypeRow {
  std::string_view name;
  int32_t number;
};

// Sorted by the comparison below.
constexpr DomainTypeRow kDomainTypes[] = {
    {"QORA_DOMAIN_TYPE_AHCI", 8},
    {"QORA_DOMAIN_TYPE_ALL", 255},
    {"QORA_DOMAIN_TYPE_AMBIENT", 22},
    {"QORA_DOMAIN_TYPE_AUDIO", 13},
    {"QORA_DOMAIN_TYPE_BATTERY", 12},
    {"QORA_DOMAIN_TYPE_BATTERYCHARGER", 11},
    {"QORA_DOMAIN_TYPE_CAM2D", 27},
    {"QORA_DOMAIN_TYPE_CHIPSET", 5},
    {"QORA_DOMAIN_TYPE_DGFXCORE", 36},
    {"QORA_DOMAIN_TYPE_DGFXMCP", 38},
    {"QORA_DOMAIN_TYPE_DGFXMEM", 37},
    {"QORA_DOMAIN_TYPE_DISPLAY", 10},
    {"QORA_DOMAIN_TYPE_DSX", 30},
    {"QORA_DOMAIN_TYPE_ETHERNET", 6},
    {"QORA_DOMAIN_TYPE_FAN", 4},
    {"QORA_DOMAIN_TYPE_GRAPHICS", 1},
    {"QORA_DOMAIN_TYPE_INFRARED", 19},
    {"QORA_DOMAIN_TYPE_INVALID", -1},
    {"QORA_DOMAIN_TYPE_IPU", 47},
    {"QORA_DOMAIN_TYPE_JURIX", 35},
    {"QORA_DOMAIN_TYPE_KORAX", 44},
    {"QORA_DOMAIN_TYPE_M2CNV", 33},
    {"QORA_DOMAIN_TYPE_MANAGER", 250},
    {"QORA_DOMAIN_TYPE_MEMORY", 2},
    {"QORA_DOMAIN_TYPE_MULTIFUNCTION", 9},
    {"QORA_DOMAIN_TYPE_NVME", 29},
    {"QORA_DOMAIN_TYPE_OTHER", 14},
    {"QORA_DOMAIN_TYPE_PCIE", 45},
    {"QORA_DOMAIN_TYPE_POWER", 17},
    {"QORA_DOMAIN_TYPE_PROCESSOR", 0},
    {"QORA_DOMAIN_TYPE_RFEM", 32},
    {"QORA_DOMAIN_TYPE_SOCCNV", 34},
    {"QORA_DOMAIN_TYPE_TEMPERATURE", 3},
    {"QORA_DOMAIN_TYPE_THERMISTOR", 18},
    {"QORA_DOMAIN_TYPE_UBAT", 48},
    {"QORA_DOMAIN_TYPE_VIRTUAL", 21},
    {"QORA_DOMAIN_TYPE_VPU", 46},
    {"QORA_DOMAIN_TYPE_WIRELESS", 7},
    {"QORA_DOMAIN_TYPE_WWAN", 15},
    {"QORA_DOMAIN_TYPE_WWANANALOG", 39},
    {"QORA_DOMAIN_TYPE_WWANDIGITAL", 40},
    {"QORA_DOMAIN_TYPE_WWANRFIM", 41},
    {"QORA_DOMAIN_TYPE_ZDGFX2", 43},
    {"QORA_DOMAIN_TYPE_ZDGFXCORE", 42},
};
constexpr int kRows = int(sizeof kDomainTypes / sizeof kDomainTypes[0]);
constexpr std::string_view kPrefix = "QORA_DOMAIN_TYPE_";

char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
char Mapped(char c) { return Upper(c == '_' ? ' ' : c); }

// <0, 0 or >0 as the token is smaller than, equal to or greater than the name.
int Compare(std::string_view token, std::string_view name) {
  for (size_t i = 0;; ++i) {
    if (i == token.size()) return i == name.size() ? 0 : -1;
    if (i == name.size()) return 1;
    // Unsigned, so that bytes from 0x80 up sort after the ASCII names whether or not plain char is
    // signed.
    const auto a = static_cast<unsigned char>(Mapped(token[i]));
    const auto b = static_cast<unsigned char>(Mapped(name[i]));
    if (a != b) return a > b ? 1 : -1;
  }
}

// Ignores case but wants real underscores: "qora_domain_type_korax" has the prefix, "QORA DOMAIN
// TYPE KORAX" has not and is then compared with bare suffixes, which it cannot match.
bool HasPrefix(std::string_view token) {
  if (token.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i)
    if (Upper(token[i]) != kPrefix[i]) return false;
  return true;
}

}  // namespace

int32_t DomainTypeOfToken(std::string_view token) {
  const bool full = HasPrefix(token);
  int lower = 0, upper = kRows - 1;
  // The first probe is row 22 of the 44, later ones the middle of what is left, rounded down.
  // KORAX, row 20 counted from 0, is found through rows 22, 10, 16, 19 and 20.
  int probe = kRows / 2;
  while (lower <= upper) {
    const std::string_view name = kDomainTypes[probe].name;
    const int order = Compare(token, full ? name : name.substr(kPrefix.size()));
    if (order == 0) return kDomainTypes[probe].number;
    if (order > 0) {
      lower = probe + 1;
    } else {
      upper = probe - 1;
    }
    probe = lower + (upper - lower) / 2;
  }
  // The INVALID row has this number too, so -1 does not tell a miss from that name.
  return -1;
}

bool ListNamesDomainType(std::string_view list, int32_t domainType) {
  list = list.substr(0, list.find('\0'));
  size_t start = 0;
  while (start < list.size()) {
    const size_t bar = list.find('|', start);
    const size_t end = bar == std::string_view::npos ? list.size() : bar;
    // In "AHCI||KORAX" the middle token is empty (start and end are both 5) and is skipped. Blanks
    // are not trimmed, so " KORAX" names nothing.
    if (end > start && DomainTypeOfToken(list.substr(start, end - start)) == domainType) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace korfuzz
