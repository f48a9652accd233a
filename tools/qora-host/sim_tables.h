// What only the simulator knows about the values that cross the boundary: the
// units the simulated GPU answers in and how values are shown, and name <->
// number lookups over the host's vocabulary. The contract itself (which
// primitive each code reaches, and how) is the host core's (qora/contract.h).
//
// Everything here is constant data and pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorahost {

// What a raw 32-bit value means; the simulated GPU answers in these units.
enum class Unit : uint8_t {
  kCelsius,     // plain degrees Celsius
  kPercent,     // 0..100
  kMilliwatt,   // mW
  kMicrojoule,  // uJ, the low 32 bits of the energy counter
  kEnergyInfo,  // 16 bytes: 64-bit energy in uJ, 64-bit timestamp in ms
  kSwitch,      // 0 off, 1 on
  kPowerState,  // 0 full, 1 balanced, 2 idle
  kMode,        // opboost mode: 0 off, 1 auto, 2 always
  kRaw,         // shown as a number: no unit (an unknown code, "GEU0")
};

// "NTMP" (four printable characters) or a number ("0x504D544E").
std::optional<uint32_t> ParseActionCode(std::string_view text);
// The four characters when printable, else 0x%08X.
std::string CodeText(uint32_t code);

// A value of the unit, in words: "52 C", "115000 mW", "1 (on)".
std::string FormatValue(Unit unit, const uint8_t* bytes, size_t length);
const char* UnitName(Unit unit);

// Names or numbers of the host's vocabulary, either form accepted.
std::optional<int32_t> ParseStatus(std::string_view text);
std::optional<uint16_t> ParsePrimitive(std::string_view text);
std::optional<uint32_t> ParseEvent(std::string_view text);
std::optional<int64_t> ParseInteger(std::string_view text);  // decimal, 0x hex, signed

// The simulator's own words for a number: its name with the number, or the
// number alone where the vocabulary has no name ("99999", never "NA").
std::string StatusText(int32_t status);        // "QORA_OK(0)"
std::string PrimitiveText(uint32_t id);        // "GET_TEMPERATURE_SUR(290)"
std::string EventText(uint32_t event);         // "QORA_EVENT_PARTICIPANT_CREATE(18)"
// The name alone, or the number where there is none: "QORA_OK", "99999".
std::string StatusWord(int32_t status);
std::string EventWord(uint32_t event);
std::string PrimitiveWord(uint32_t id);
std::string ParticipantText(uint64_t id);      // "0x10", "-2"
std::string DomainTypeText(int32_t number);    // "44 (QORA_DOMAIN_TYPE_KORAX)"

// Participant ids the simulated host assigns.
inline constexpr uint64_t kGpuParticipant = 0x10;
inline constexpr uint64_t kMcpParticipant = 0x11;

}  // namespace qorahost
