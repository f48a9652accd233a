#include "sim_tables.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "kor_iface.h"
#include "qora_vocabulary.h"

namespace qorahost {
namespace {

constexpr uint8_t kNone = kQoraNoInstance;

// The GET table as the host documents it.
constexpr GetCodeRow kGetCodes[] = {
    {QoraCode("NTMP"), "GPU temperature", Choice::kFixed, 290, 290, kNone, 4, Unit::kCelsius},
    {QoraCode("NGUT"), "utilisation", Choice::kFixed, 804, 804, kNone, 4, Unit::kPercent},
    {QoraCode("NGPS"), "power state", Choice::kFixed, 808, 808, kNone, 4, Unit::kPowerState},
    {QoraCode("GEC0"), "energy counter", Choice::kFixed, 847, 847, kNone, 4, Unit::kMicrojoule},
    {QoraCode("GEC1"), "energy counter information", Choice::kFixed, 938, 938, kNone, 16,
     Unit::kEnergyInfo},
    {QoraCode("GEU0"), "energy unit (always 0, no primitive)", Choice::kNone, 0, 0, kNone, 4,
     Unit::kRaw},
    {QoraCode("NPLH"), "TGP maximum", Choice::kByPowerSource, 806, 940, 0, 4, Unit::kMilliwatt},
    {QoraCode("NPLL"), "TGP minimum (AC only)", Choice::kAcOnly, 874, 874, kNone, 4,
     Unit::kMilliwatt},
    {QoraCode("NTPP"), "TPP limit", Choice::kByPowerSource, 875, 939, kNone, 4, Unit::kMilliwatt},
    {QoraCode("NPSH"), "SKU power limit maximum (AC)", Choice::kFixed, 1122, 1122, kNone, 4,
     Unit::kMilliwatt},
    {QoraCode("NPSL"), "SKU power limit minimum (AC)", Choice::kFixed, 1124, 1124, kNone, 4,
     Unit::kMilliwatt},
    {QoraCode("NRPA"), "rated power limit, AC", Choice::kByCode, 1126, 1128, kNone, 4,
     Unit::kMilliwatt},
    {QoraCode("NRPD"), "rated power limit, DC", Choice::kByCode, 1126, 1128, kNone, 4,
     Unit::kMilliwatt},
    {QoraCode("NRTG"), "reserved TGP", Choice::kFixed, 1130, 1130, kNone, 4, Unit::kMilliwatt},
    {QoraCode("NGSR"), "GPU split ratio", Choice::kByPowerSource, 1112, 1115, kNone, 4,
     Unit::kPercent},
    {QoraCode("NGSM"), "GPU split ratio maximum", Choice::kByPowerSource, 1117, 1118, kNone, 4,
     Unit::kPercent},
    {QoraCode("NRAC"), "active GPU split ratio", Choice::kFixed, 1114, 1114, kNone, 4,
     Unit::kPercent},
    {QoraCode("NGOA"), "GPU opboost enable, AC", Choice::kByCode, 1108, 1110, kNone, 4,
     Unit::kSwitch},
    {QoraCode("NGOD"), "GPU opboost enable, DC", Choice::kByCode, 1108, 1110, kNone, 4,
     Unit::kSwitch},
    {QoraCode("NCOA"), "CPU opboost enable, AC", Choice::kByCode, 1104, 1106, kNone, 4,
     Unit::kSwitch},
    {QoraCode("NCOD"), "CPU opboost enable, DC", Choice::kByCode, 1104, 1106, kNone, 4,
     Unit::kSwitch},
    {QoraCode("NOBM"), "opboost mode", Choice::kFixed, 1120, 1120, kNone, 4, Unit::kMode},
    {QoraCode("NGDB"), "dynamic boost state", Choice::kFixed, 802, 802, kNone, 4, Unit::kSwitch},
};

// The SET table as the host documents it.
constexpr SetCodeRow kSetCodes[] = {
    {QoraCode("NGOA"), "GPU opboost enable, AC", Choice::kByCode, 1136, 1138, kNone,
     SetRecord::kHost, Unit::kSwitch},
    {QoraCode("NGOD"), "GPU opboost enable, DC", Choice::kByCode, 1136, 1138, kNone,
     SetRecord::kHost, Unit::kSwitch},
    {QoraCode("NCOA"), "CPU opboost enable, AC", Choice::kByCode, 1132, 1134, kNone,
     SetRecord::kHost, Unit::kSwitch},
    {QoraCode("NCOD"), "CPU opboost enable, DC", Choice::kByCode, 1132, 1134, kNone,
     SetRecord::kHost, Unit::kSwitch},
    {QoraCode("NGOC"), "clear GPU opboost enable", Choice::kFixed, 1231, 1231, kNone,
     SetRecord::kHost, Unit::kRaw},
    {QoraCode("NCOC"), "clear CPU opboost enable", Choice::kFixed, 1229, 1229, kNone,
     SetRecord::kHost, Unit::kRaw},
    {QoraCode("NSDB"), "dynamic boost state", Choice::kFixed, 811, 811, kNone, SetRecord::kHost,
     Unit::kSwitch},
    {QoraCode("NPLH"), "TGP maximum", Choice::kByPowerSource, 814, 1145, 0, SetRecord::kHost,
     Unit::kMilliwatt},
    {QoraCode("NPLL"), "TGP minimum", Choice::kByPowerSource, 877, 877, kNone, SetRecord::kHost,
     Unit::kMilliwatt},
    {QoraCode("NPHC"), "clear TGP maximum (sends the power source)", Choice::kFixed, 876, 876,
     kNone, SetRecord::kPowerSource, Unit::kRaw},
    {QoraCode("NPLC"), "clear TGP minimum (sends the power source)", Choice::kFixed, 878, 878,
     kNone, SetRecord::kPowerSource, Unit::kRaw},
    {QoraCode("NTPP"), "TPP limit", Choice::kByPowerSource, 879, 1146, kNone, SetRecord::kHost,
     Unit::kMilliwatt},
    {QoraCode("NTPC"), "clear TPP limit (sends the power source)", Choice::kFixed, 880, 880,
     kNone, SetRecord::kPowerSource, Unit::kRaw},
    {QoraCode("NTCS"), "clear TPP limit (the host's value: 0 AC, 1 DC)", Choice::kFixed, 880,
     880, kNone, SetRecord::kHost, Unit::kPowerSource},
    {QoraCode("NSSR"), "GPU split ratio", Choice::kByPowerSource, 1140, 1141, kNone,
     SetRecord::kHost, Unit::kPercent},
    {QoraCode("NSRC"), "clear GPU split ratio", Choice::kFixed, 1233, 1233, kNone,
     SetRecord::kHost, Unit::kRaw},
    {QoraCode("NSSM"), "GPU split ratio maximum", Choice::kByPowerSource, 1143, 1144, kNone,
     SetRecord::kHost, Unit::kPercent},
    {QoraCode("NSMC"), "clear GPU split ratio maximum", Choice::kFixed, 1235, 1235, kNone,
     SetRecord::kHost, Unit::kRaw},
};

static_assert(std::size(kGetCodes) == 23);
static_assert(std::size(kSetCodes) == 18);

template <typename Row>
const Row* FindCode(std::span<const Row> rows, uint32_t code) {
  const auto it = std::find_if(rows.begin(), rows.end(), [code](const Row& row) { return row.code == code; });
  return it == rows.end() ? nullptr : &*it;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A name of a vocabulary table, or a number; names match without regard to
// case and may leave out one of the table's prefixes ("NOT_SUPPORTED").
std::optional<int64_t> ParseNamed(std::span<const QoraNamedValue> table, std::string_view text,
                                  std::initializer_list<std::string_view> prefixes) {
  if (const std::optional<int64_t> number = ParseInteger(text)) return number;
  const std::string wanted = Upper(text);
  for (const QoraNamedValue& row : table) {
    const std::string_view name = row.name;
    if (wanted == name) return row.value;
    for (const std::string_view prefix : prefixes)
      if (name.substr(0, prefix.size()) == prefix && wanted == name.substr(prefix.size())) return row.value;
  }
  return std::nullopt;
}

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
    {Unit::kPowerSource, "power source", nullptr, {"AC", "DC", nullptr}},
    {Unit::kRaw, "", nullptr, {}},
};

const UnitRow& UnitOf(Unit unit) {
  for (const UnitRow& row : kUnits)
    if (row.unit == unit) return row;
  return kUnits[std::size(kUnits) - 1];
}

}  // namespace

std::span<const GetCodeRow> GetCodes() { return kGetCodes; }
std::span<const SetCodeRow> SetCodes() { return kSetCodes; }
const GetCodeRow* FindGetCode(uint32_t code) { return FindCode(GetCodes(), code); }
const SetCodeRow* FindSetCode(uint32_t code) { return FindCode(SetCodes(), code); }

std::optional<uint16_t> ExpectedPrimitive(Choice choice, uint16_t ac, uint16_t dc, uint32_t code,
                                          int32_t powerSource) {
  switch (choice) {
    case Choice::kFixed:
      return ac;
    case Choice::kByCode:
      return (code >> 24) == 'D' ? dc : ac;
    case Choice::kByPowerSource:
      if (powerSource == 0) return ac;
      if (powerSource == 1) return dc;
      return std::nullopt;
    case Choice::kAcOnly:
      if (powerSource == 0) return ac;
      return std::nullopt;
    case Choice::kNone:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uint32_t> ParseActionCode(std::string_view text) {
  if (text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isprint(static_cast<unsigned char>(c)) != 0;
      })) {
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
           uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
  }
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const std::optional<int64_t> value = ParseInteger(text);
    if (value && *value >= 0 && *value <= int64_t(UINT32_MAX)) return uint32_t(*value);
  }
  return std::nullopt;
}

std::string CodeText(uint32_t code) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = char((code >> (8 * i)) & 0xFF);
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
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // Values above INT64_MAX wrap: participant ids are unsigned 64-bit.
  if (!negative) return int64_t(value);
  if (value > uint64_t(INT64_MAX)) return std::nullopt;
  return -int64_t(value);
}

std::optional<int32_t> ParseStatus(std::string_view text) {
  const std::optional<int64_t> value = ParseNamed(StatusTable(), text, {"QORA_E_", "QORA_I_", "QORA_"});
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

std::string StatusText(int32_t status) {
  return std::string(StatusName(status)) + "(" + std::to_string(status) + ")";
}

std::string PrimitiveText(uint32_t id) {
  return std::string(PrimitiveName(id)) + "(" + std::to_string(id) + ")";
}

std::string EventText(uint32_t event) {
  return std::string(EventName(event)) + "(" + std::to_string(event) + ")";
}

std::string ParticipantText(uint64_t id) {
  if (id == kQoraNoParticipant) return "none";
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
