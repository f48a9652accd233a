// The simulator's own view of the host contract: the GET and SET action
// codes with the primitive each must reach, the units the simulated GPU
// answers in, and name <-> number lookups over the host's vocabulary.
//
// These tables are written from the host's side on purpose and do not share
// the module's: the contract audit compares what the module does with them.
// Everything here is constant data and pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorahost {

// How a request row picks its primitive.
enum class Choice : uint8_t {
  kFixed,          // one primitive
  kByCode,         // the code's last letter: A = AC, D = DC
  kByPowerSource,  // the cached power source: 0 = AC, 1 = DC, else refused (1205)
  kAcOnly,         // the cached power source must be 0, else refused (1205)
  kNone,           // answered by the module itself ("GEU0")
};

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
  kPowerSource, // 0 AC, 1 DC: the value a clear takes
  kRaw,         // shown as a number
};

// How a SET row builds the request record it hands the primitive.
enum class SetRecord : uint8_t {
  kHost,         // the host's own request record, passed on unchanged
  kPowerSource,  // a UINT32 record holding the cached power source
};

struct GetCodeRow {
  uint32_t code;
  const char* what;
  Choice choice;
  uint16_t ac;  // the primitive for AC, or the only one
  uint16_t dc;  // the primitive for DC (== ac for single-primitive rows)
  uint8_t instance;
  uint8_t answerSize;  // bytes the module copies back: 4, or 16 for "GEC1"
  Unit unit;
};

struct SetCodeRow {
  uint32_t code;
  const char* what;
  Choice choice;
  uint16_t ac;
  uint16_t dc;
  uint8_t instance;
  SetRecord record;
  Unit unit;  // of the value the host sends
};

std::span<const GetCodeRow> GetCodes();
std::span<const SetCodeRow> SetCodes();
const GetCodeRow* FindGetCode(uint32_t code);
const SetCodeRow* FindSetCode(uint32_t code);

// The primitive a row must execute for this code and cached power source, or
// nullopt when it must execute none (a refused power source, or "GEU0").
std::optional<uint16_t> ExpectedPrimitive(Choice choice, uint16_t ac, uint16_t dc, uint32_t code,
                                          int32_t powerSource);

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

std::string StatusText(int32_t status);        // "QORA_OK(0)"
std::string PrimitiveText(uint32_t id);        // "GET_TEMPERATURE_SUR(290)"
std::string EventText(uint32_t event);         // "QORA_EVENT_PARTICIPANT_CREATE(18)"
std::string ParticipantText(uint64_t id);      // "0x10", "-2"
std::string DomainTypeText(int32_t number);    // "44 (QORA_DOMAIN_TYPE_KORAX)"

// Participant ids the simulated host assigns.
inline constexpr uint64_t kGpuParticipant = 0x10;
inline constexpr uint64_t kMcpParticipant = 0x11;

}  // namespace qorahost
