// The simulated KORAX GPU behind the host's NVAPI action: it keeps a value
// for everything the surrogate primitives read and write, and answers them.
//
// Time is simulated: nothing moves until Advance() is called, so a run gives
// the same values every time and scripts can assert them. Temperature follows
// the workload with a first-order lag, utilisation is the workload, and the
// energy counter grows with the power drawn (capped by the TGP maximum and
// TPP limit of the current power source). Load and settings stay fixed while
// the clock advances, so Advance() updates both in closed form: one span costs
// the same whatever its length.
//
// Units of the raw values: temperature in plain degrees Celsius, power in
// mW, ratios in %, energy in uJ (GEC0: low 32 bits; GEC1: 64-bit energy and
// 64-bit timestamp in ms), switches 0/1.
//
// Settings that exist for AC and DC are kept apart. A SET primitive changes
// one setting after a range check (QORA_E_PARAMETER_IS_OUT_OF_BOUNDS, 2301,
// outside it); a clear restores the default: for the power source in its
// request record (876, 878, 880), or for both power sources (the opboost and
// split-ratio clears).
//
// Not thread-safe: the simulator calls it from one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kor_iface_cpp.h"
#include "sim_tables.h"

namespace qorahost {

enum Setting : uint8_t {
  kTgpMaxAc, kTgpMaxDc, kTgpMinAc, kTgpMinDc, kTppLimitAc, kTppLimitDc,
  kSkuMaxAc, kSkuMinAc, kRatedPowerAc, kRatedPowerDc, kReservedTgp,
  kSplitRatioAc, kSplitRatioDc, kSplitRatioMaxAc, kSplitRatioMaxDc,
  kGpuOpboostAc, kGpuOpboostDc, kCpuOpboostAc, kCpuOpboostDc, kOpboostMode, kDynamicBoost,
  kSettingCount,
};

struct SettingFacts {
  Setting setting;
  const char* name;  // as scripts name it: "tgp-max-ac"
  Unit unit;
  uint32_t defaultValue;
  uint32_t min;
  uint32_t max;
};

std::span<const SettingFacts> Settings();

// The unit a GET code's answer is shown in: that of the GPU's answer to the
// primitive the contract's row executes (its AC one; the DC one answers in
// the same unit). kRaw for a code the contract does not have and for "GEU0",
// which executes none.
Unit GetCodeUnit(uint32_t code);

// The longest span one `wait` or `--step` may advance the clock by: a day.
inline constexpr uint64_t kMaxAdvanceMs = 86'400'000;
// The temperature closes all but 1/e of its gap to the target in this time.
inline constexpr uint64_t kTemperatureTimeConstantMs = 3000;

// What one primitive did, for the host's log.
struct GpuEffect {
  std::string text;        // "52 C", "tgp-max-ac 115000 -> 90000 mW"
  bool answered = false;   // a value was written into the response
};

class KoraxGpu {
 public:
  KoraxGpu();

  // True for the surrogate primitives this GPU answers.
  static bool Serves(uint16_t primitiveId);
  // The unit of a GET surrogate's answer; nullopt for a primitive that
  // answers no value (a SET, or one this GPU does not serve).
  static std::optional<Unit> AnswerUnit(uint16_t primitiveId);

  // Answers one surrogate primitive. GET primitives write their value into
  // the response (QORA_E_NEED_LARGER_BUFFER, 1300, with the size needed when
  // it is too small); SET primitives read a 32-bit value from the request
  // (QORA_E_REQ_SIZE_TYPE_MISTMATCH, 1302, when it holds less).
  int32_t Execute(uint16_t primitiveId, const QoraData* request, QoraData* response,
                  GpuEffect* effect);

  void Advance(uint64_t milliseconds);
  uint64_t now() const { return nowMs_; }

  // The workload in % (0..100), and the power source as the host last
  // reported it (0 AC, 1 DC; other values count as AC for the power cap).
  void SetLoad(uint32_t percent) { load_ = percent > 100 ? 100 : percent; }
  uint32_t load() const { return load_; }
  void SetPowerSource(int32_t source) { powerSource_ = source; }
  int32_t powerSource() const { return powerSource_; }

  uint32_t setting(Setting s) const { return settings_[s]; }
  void RestoreDefaults();

  // Every value by its script name: the settings, and "temperature",
  // "utilization", "power-state", "energy", "power", "split-ratio-active",
  // "load", "time".
  std::optional<int64_t> Field(std::string_view name) const;
  // The names Field() knows, or (`settable`) the settings and "load".
  static std::span<const std::string_view> FieldNames(bool settable);
  // The largest value SetField takes for a settable name (the smallest is
  // 0), or nullopt for a name it does not set.
  static std::optional<int64_t> SettableMax(std::string_view name);
  // Changes a setting or "load" directly, as a test fixture would; false,
  // with nothing changed, for a name or value SettableMax refuses.
  bool SetField(std::string_view name, int64_t value);
  // Every field as "name value unit", one per line.
  std::string Describe() const;

  // Whole degrees, rounded at milli-degree precision first, so that a
  // temperature that has all but reached its target reads as the target.
  uint32_t TemperatureC() const;
  double TemperatureExactC() const { return temperatureC_; }
  uint32_t PowerMilliwatt() const;
  uint32_t SplitRatioActive() const;
  uint32_t PowerState() const;
  uint64_t Energy() const { return energyMicroJ_; }

 private:
  int32_t Read(uint16_t primitiveId, QoraData* response, GpuEffect* effect) const;
  int32_t Write(Setting setting, const QoraData* request, GpuEffect* effect);
  int32_t Clear(Setting ac, Setting dc, bool bySource, const QoraData* request, GpuEffect* effect);

  uint32_t settings_[kSettingCount];
  uint64_t nowMs_ = 0;
  uint32_t load_ = 40;
  int32_t powerSource_ = 0;
  double temperatureC_ = 0;
  uint64_t energyMicroJ_ = 0;
};

}  // namespace qorahost
