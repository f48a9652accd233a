/*
 * Converts between the words people type or read and the numbers that cross the module boundary.
 * The parsers accept a number or a table name, widen it to 64 bits, and range-check it before
 * narrowing to the type asked for. In the other direction, name lookups that answer "NA" fall back
 * to the bare number, and FormatValue picks its wording from the unit's row in kUnits.
 */
#include "sim_tables.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "kor_iface_cpp.h"
#include "qora_vocabulary.h"

namespace qorahost {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A name of a vocabulary table, or a number; names match without regard to
// case and may leave out one of the table's prefixes ("NOT_SUPPORTED").
std::optional<int64_t> ParseNamed(std::span<const QoraNamedValue> table, std::string_view text,
                                  std::initializer_list<std::string_view> prefixes) {
  // A number is taken as it stands, whether or not the table has a row for it: "99999" parses
  // although nothing is named so.
  if (const std::optional<int64_t> number = ParseInteger(text)) return number;
  const std::string wanted = Upper(text);
  for (const QoraNamedValue& row : table) {
    const std::string_view name = row.name;
    if (wanted == name) return row.value;
    // The full name is tried before the shortened ones. For "not_supported", the upper-cased text
    // equals QORA_E_NOT_SUPPORTED without "QORA_E_". Where two rows share a short form, the
    // earlier row wins.
    for (const std::string_view prefix : prefixes)
      if (name.substr(0, prefix.size()) == prefix && wanted == name.substr(prefix.size())) return row.value;
  }
  return std::nullopt;
}

// Copies instead of casting the pointer, since the bytes may not be aligned. The caller must have
// checked that four bytes are there; they are read in the machine's own byte order.
uint32_t Read32(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

uint64_t Read64(const uint8_t* bytes) {
  uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

struct UnitRow {
  Unit unit;
  const char* name;
  const char* suffix;          // printed after the number, or null
  const char* words[3];        // meanings of 0, 1, 2, or null
};

constexpr UnitRow kUnits[] = {
    {Unit::kCelsius, "C", " C", {}},
    {Unit::kPercent, "%", " %", {}},
    {Unit::kMilliwatt, "mW", " mW", {}},
    {Unit::kMicrojoule, "uJ", " uJ", {}},
    {Unit::kEnergyInfo, "energy info", nullptr, {}},
    {Unit::kSwitch, "0/1", nullptr, {"off", "on", nullptr}},
    {Unit::kPowerState, "state", nullptr, {"full", "balanced", "idle"}},
    {Unit::kMode, "mode", nullptr, {"off", "auto", "always"}},
    {Unit::kRaw, "", nullptr, {}},
};

const UnitRow& UnitOf(Unit unit) {
  for (const UnitRow& row : kUnits)
    if (row.unit == unit) return row;
  // A unit without a row is shown as the last one, so kRaw has to stay at the end of kUnits.
  return kUnits[std::size(kUnits) - 1];
}

}  // namespace

std::optional<uint32_t> ParseActionCode(std::string_view text) {
  // Four printable characters win over the number form, so "0x1F" is read as characters. The first
  // character goes into the lowest byte: "NTMP" becomes 0x504D544E.
  if (text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isprint(static_cast<unsigned char>(c)) != 0;
      })) {
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
           uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
  }
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const std::optional<int64_t> value = ParseInteger(text);
    // ParseInteger wraps values above INT64_MAX to negative ones, so the lower bound also turns
    // away hex numbers such as 0xFFFFFFFFFFFFFFFF.
    if (value && *value >= 0 && *value <= int64_t(UINT32_MAX)) return uint32_t(*value);
  }
  return std::nullopt;
}

std::string CodeText(uint32_t code) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = char((code >> (8 * i)) & 0xFF);
    // One unprintable byte turns the whole code into hex, so characters and hex are never mixed.
    if (!std::isprint(static_cast<unsigned char>(c))) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "0x%08X", code);
      return buffer;
    }
    text += c;
  }
  return text;
}

const char* UnitName(Unit unit) { return UnitOf(unit).name; }

std::string FormatValue(Unit unit, const uint8_t* bytes, size_t length) {
  char buffer[96];
  if (unit == Unit::kEnergyInfo) {
    if (length < 16) return "(short answer)";
    std::snprintf(buffer, sizeof buffer, "energy %llu uJ at %llu ms",
                  static_cast<unsigned long long>(Read64(bytes)),
                  static_cast<unsigned long long>(Read64(bytes + 8)));
    return buffer;
  }
  if (length < 4) return "(short answer)";
  const uint32_t value = Read32(bytes);
  const UnitRow& row = UnitOf(unit);
  // Units with a suffix never use words. For the others, value < 3 keeps the index inside words,
  // and a null word prints the bare number: a switch reading 2 gives "2", a reading of 1 gives "1
  // (on)".
  if (row.suffix != nullptr) {
    std::snprintf(buffer, sizeof buffer, "%u%s", value, row.suffix);
  } else if (value < 3 && row.words[value] != nullptr) {
    std::snprintf(buffer, sizeof buffer, "%u (%s)", value, row.words[value]);
  } else {
    std::snprintf(buffer, sizeof buffer, "%u", value);
  }
  return buffer;
}

std::optional<int64_t> ParseInteger(std::string_view text) {
  bool negative = false;
  // The sign is taken off before the base is chosen, so "-0x10" is -16. A second sign fails,
  // because from_chars accepts none for an unsigned type.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Trailing characters and values beyond 64 bits are both refused; "12C" stops at the C.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // Values above INT64_MAX wrap: participant ids are unsigned 64-bit.
  if (!negative) return int64_t(value);
  if (value > uint64_t(INT64_MAX)) return std::nullopt;
  return -int64_t(value);
}

std::optional<int32_t> ParseStatus(std::string_view text) {
  const std::optional<int64_t> value = ParseNamed(StatusTable(), text, {"QORA_E_", "QORA_I_", "QORA_"});
  // Checked before narrowing, or 4294967296 would be cut to status 0.
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return int32_t(*value);
}

std::optional<uint16_t> ParsePrimitive(std::string_view text) {
  const std::optional<int64_t> value = ParseNamed(PrimitiveTable(), text, {});
  if (!value || *value < 0 || *value > UINT16_MAX) return std::nullopt;
  return uint16_t(*value);
}

std::optional<uint32_t> ParseEvent(std::string_view text) {
  const std::optional<int64_t> value = ParseNamed(EventTable(), text, {"QORA_EVENT_"});
  if (!value || *value < 0 || *value > UINT32_MAX) return std::nullopt;
  return uint32_t(*value);
}

namespace {

// A name of the vocabulary, or the number where it has none.
std::string Named(const char* name, int64_t number) {
  return std::string_view(name) == "NA" ? std::to_string(number) : std::string(name);
}

std::string NamedWithNumber(const char* name, int64_t number) {
  return std::string_view(name) == "NA" ? std::to_string(number)
                                        : std::string(name) + "(" + std::to_string(number) + ")";
}

}  // namespace

std::string StatusWord(int32_t status) { return Named(StatusName(status), status); }
std::string EventWord(uint32_t event) { return Named(EventName(event), event); }
std::string PrimitiveWord(uint32_t id) { return Named(PrimitiveName(id), id); }

std::string StatusText(int32_t status) { return NamedWithNumber(StatusName(status), status); }
std::string PrimitiveText(uint32_t id) { return NamedWithNumber(PrimitiveName(id), id); }
std::string EventText(uint32_t event) { return NamedWithNumber(EventName(event), event); }

std::string ParticipantText(uint64_t id) {
  if (id == kQoraNoParticipant) return "none";
  // Ids with the top bit set are shown as signed numbers: 0xFFFFFFFFFFFFFFFE reads "-2".
  if (int64_t(id) < 0) return std::to_string(int64_t(id));
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(id));
  return buffer;
}

std::string DomainTypeText(int32_t number) {
  for (const QoraDomainTypeRow& row : DomainTypeTable())
    if (row.number == number) return std::to_string(number) + " (" + row.name + ")";
  return std::to_string(number);
}

}  // namespace qorahost
