/*
 * Answers surrogate primitives from an array of settings indexed by Setting, a simulated clock
 * with its energy counter, and an exact temperature. Two constant tables drive it: one gives each
 * setting its name, unit, default and range, the other maps a primitive id to an operation and its
 * operands. Execute looks the id up and passes it to Read, Write or Clear, which return a QORA
 * code and describe what they did in the effect. Scripts reach the same state by name through
 * Field and SetField, and SetField does not apply the range check of the primitives. Temperature,
 * energy and time move in Advance, while power, power state and split ratio are worked out from
 * load, source and settings at the moment they are read.
 */
#include "gpu_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qora/contract.h"
#include "qora_vocabulary.h"

namespace qorahost {
namespace {

// In mW, like the power rows below. The two SKU rows use these numbers as default, minimum and
// maximum at once, so the SKU limits a caller reads and the range a TGP write is checked against
// come from the same place.
constexpr uint32_t kTgpFloor = 30000;
constexpr uint32_t kTgpCeiling = 150000;  // the SKU limits

// ORDER: the Setting enum.
constexpr SettingFacts kSettings[] = {
    {kTgpMaxAc, "tgp-max-ac", Unit::kMilliwatt, 115000, kTgpFloor, kTgpCeiling},
    {kTgpMaxDc, "tgp-max-dc", Unit::kMilliwatt, 80000, kTgpFloor, kTgpCeiling},
    {kTgpMinAc, "tgp-min-ac", Unit::kMilliwatt, 35000, kTgpFloor, kTgpCeiling},
    {kTgpMinDc, "tgp-min-dc", Unit::kMilliwatt, 30000, kTgpFloor, kTgpCeiling},
    {kTppLimitAc, "tpp-limit-ac", Unit::kMilliwatt, 140000, 10000, 250000},
    {kTppLimitDc, "tpp-limit-dc", Unit::kMilliwatt, 90000, 10000, 250000},
    {kSkuMaxAc, "sku-max-ac", Unit::kMilliwatt, kTgpCeiling, kTgpCeiling, kTgpCeiling},
    {kSkuMinAc, "sku-min-ac", Unit::kMilliwatt, kTgpFloor, kTgpFloor, kTgpFloor},
    {kRatedPowerAc, "rated-power-ac", Unit::kMilliwatt, 125000, 0, kTgpCeiling},
    {kRatedPowerDc, "rated-power-dc", Unit::kMilliwatt, 85000, 0, kTgpCeiling},
    {kReservedTgp, "reserved-tgp", Unit::kMilliwatt, 10000, 0, kTgpCeiling},
    {kSplitRatioAc, "split-ratio-ac", Unit::kPercent, 60, 0, 100},
    {kSplitRatioDc, "split-ratio-dc", Unit::kPercent, 50, 0, 100},
    {kSplitRatioMaxAc, "split-ratio-max-ac", Unit::kPercent, 80, 0, 100},
    {kSplitRatioMaxDc, "split-ratio-max-dc", Unit::kPercent, 70, 0, 100},
    {kGpuOpboostAc, "gpu-opboost-ac", Unit::kSwitch, 1, 0, 1},
    {kGpuOpboostDc, "gpu-opboost-dc", Unit::kSwitch, 0, 0, 1},
    {kCpuOpboostAc, "cpu-opboost-ac", Unit::kSwitch, 1, 0, 1},
    {kCpuOpboostDc, "cpu-opboost-dc", Unit::kSwitch, 0, 0, 1},
    {kOpboostMode, "opboost-mode", Unit::kMode, 1, 0, 2},
    {kDynamicBoost, "dynamic-boost", Unit::kSwitch, 1, 0, 1},
};
// Checks the number of rows, not their order. Write, Clear and AnswerUnit index the table by
// Setting directly, so two swapped rows would still compile and check a write against the range of
// another setting.
static_assert(std::size(kSettings) == kSettingCount);

// Values the GPU measures rather than keeps.
enum class Reading : uint8_t { kTemperature, kUtilization, kPowerState, kEnergy, kEnergyInfo, kSplitRatioActive };

enum class Op : uint8_t {
  kRead,           // a: Reading
  kGet,            // a: Setting
  kSet,            // a: Setting
  kClearBySource,  // a, b: AC and DC settings; the request holds the power source
  kClearBoth,      // a, b: AC and DC settings, both restored
};

// The operand a has no type of its own: the same number is a Reading under kRead and a Setting
// under the other operations, so op has to be tested before a is cast. Rows that do not use b hold
// 0, which is also the value of kTgpMaxAc, so b means something for the two clear operations
// alone.
struct Surrogate {
  uint16_t id;
  Op op;
  uint8_t a;
  uint8_t b;
};

// Reading is a scoped enum and does not convert to uint8_t by itself, as the unscoped Setting does
// in the rows below.
constexpr uint8_t R(Reading r) { return uint8_t(r); }

// A primitive is served by having a row here; Execute refuses an id without one. The SKU limits,
// rated power, reserved TGP and opboost mode have a kGet row but no kSet row, so primitives can
// read them and not change them. The search stops at the first match, so a second row for the same
// id would have no effect.
constexpr Surrogate kSurrogates[] = {
    {GET_TEMPERATURE_SUR, Op::kRead, R(Reading::kTemperature), 0},
    {GET_PARTICIPANT_UTILIZATION_SUR, Op::kRead, R(Reading::kUtilization), 0},
    {GET_TPG_POWER_STATE_SUR, Op::kRead, R(Reading::kPowerState), 0},
    {GET_RAPL_ENERGY_GPU_SUR, Op::kRead, R(Reading::kEnergy), 0},
    {GET_RAPL_ENERGY_COUNTER_INFO_SUR, Op::kRead, R(Reading::kEnergyInfo), 0},
    {GET_GPU_SPLIT_RATIO_ACTIVE_SUR, Op::kRead, R(Reading::kSplitRatioActive), 0},
    {GET_DYNAMIC_BOOST_STATE_SUR, Op::kGet, kDynamicBoost, 0},
    {GET_TGP_MAX_AC_SUR, Op::kGet, kTgpMaxAc, 0},
    {GET_TGP_MAX_DC_SUR, Op::kGet, kTgpMaxDc, 0},
    {GET_TGP_MIN_AC_SUR, Op::kGet, kTgpMinAc, 0},
    {GET_TPG_TPP_LIMIT_AC_SUR, Op::kGet, kTppLimitAc, 0},
    {GET_TPG_TPP_LIMIT_DC_SUR, Op::kGet, kTppLimitDc, 0},
    {GET_CPU_OPBOOST_ENABLE_AC_SUR, Op::kGet, kCpuOpboostAc, 0},
    {GET_CPU_OPBOOST_ENABLE_DC_SUR, Op::kGet, kCpuOpboostDc, 0},
    {GET_GPU_OPBOOST_ENABLE_AC_SUR, Op::kGet, kGpuOpboostAc, 0},
    {GET_GPU_OPBOOST_ENABLE_DC_SUR, Op::kGet, kGpuOpboostDc, 0},
    {GET_GPU_SPLIT_RATIO_AC_SUR, Op::kGet, kSplitRatioAc, 0},
    {GET_GPU_SPLIT_RATIO_DC_SUR, Op::kGet, kSplitRatioDc, 0},
    {GET_GPU_SPLIT_RATIO_MAX_AC_SUR, Op::kGet, kSplitRatioMaxAc, 0},
    {GET_GPU_SPLIT_RATIO_MAX_DC_SUR, Op::kGet, kSplitRatioMaxDc, 0},
    {GET_OPBOOST_MODE_SUR, Op::kGet, kOpboostMode, 0},
    {GET_POWER_LIMIT_SKU_MAX_AC_SUR, Op::kGet, kSkuMaxAc, 0},
    {GET_POWER_LIMIT_SKU_MIN_AC_SUR, Op::kGet, kSkuMinAc, 0},
    {GET_RATED_POWER_LIMIT_AC_SUR, Op::kGet, kRatedPowerAc, 0},
    {GET_RATED_POWER_LIMIT_DC_SUR, Op::kGet, kRatedPowerDc, 0},
    {GET_RESERVED_TGP_SUR, Op::kGet, kReservedTgp, 0},
    {SET_DYNAMIC_BOOST_STATE_SUR, Op::kSet, kDynamicBoost, 0},
    {SET_TGP_MAX_AC_SUR, Op::kSet, kTgpMaxAc, 0},
    {SET_TGP_MAX_DC_SUR, Op::kSet, kTgpMaxDc, 0},
    {SET_TGP_MIN_AC_SUR, Op::kSet, kTgpMinAc, 0},
    {SET_TPG_TPP_LIMIT_AC_SUR, Op::kSet, kTppLimitAc, 0},
    {SET_TPG_TPP_LIMIT_DC_SUR, Op::kSet, kTppLimitDc, 0},
    {SET_CPU_OPBOOST_ENABLE_AC_SUR, Op::kSet, kCpuOpboostAc, 0},
    {SET_CPU_OPBOOST_ENABLE_DC_SUR, Op::kSet, kCpuOpboostDc, 0},
    {SET_GPU_OPBOOST_ENABLE_AC_SUR, Op::kSet, kGpuOpboostAc, 0},
    {SET_GPU_OPBOOST_ENABLE_DC_SUR, Op::kSet, kGpuOpboostDc, 0},
    {SET_GPU_SPLIT_RATIO_AC_SUR, Op::kSet, kSplitRatioAc, 0},
    {SET_GPU_SPLIT_RATIO_DC_SUR, Op::kSet, kSplitRatioDc, 0},
    {SET_GPU_SPLIT_RATIO_MAX_AC_SUR, Op::kSet, kSplitRatioMaxAc, 0},
    {SET_GPU_SPLIT_RATIO_MAX_DC_SUR, Op::kSet, kSplitRatioMaxDc, 0},
    {SET_TGP_MAX_CLEAR_SUR, Op::kClearBySource, kTgpMaxAc, kTgpMaxDc},
    {SET_TGP_MIN_CLEAR_SUR, Op::kClearBySource, kTgpMinAc, kTgpMinDc},
    {SET_TPG_TPP_LIMIT_CLEAR_SUR, Op::kClearBySource, kTppLimitAc, kTppLimitDc},
    {SET_CPU_OPBOOST_ENABLE_CLEAR_SUR, Op::kClearBoth, kCpuOpboostAc, kCpuOpboostDc},
    {SET_GPU_OPBOOST_ENABLE_CLEAR_SUR, Op::kClearBoth, kGpuOpboostAc, kGpuOpboostDc},
    {SET_GPU_SPLIT_RATIO_CLEAR_SUR, Op::kClearBoth, kSplitRatioAc, kSplitRatioDc},
    {SET_GPU_SPLIT_RATIO_MAX_CLEAR_SUR, Op::kClearBoth, kSplitRatioMaxAc, kSplitRatioMaxDc},
};

// The unit each measured value is answered in.
constexpr Unit ReadingUnit(Reading reading) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a Reading is added. The kRaw below answers a value that matches no case.
  switch (reading) {
    case Reading::kTemperature: return Unit::kCelsius;
    case Reading::kUtilization: return Unit::kPercent;
    case Reading::kPowerState: return Unit::kPowerState;
    case Reading::kEnergy: return Unit::kMicrojoule;
    case Reading::kEnergyInfo: return Unit::kEnergyInfo;
    case Reading::kSplitRatioActive: return Unit::kPercent;
  }
  return Unit::kRaw;
}

// Null for an id without a row. Callers that take an id from outside test for it; Read does not,
// because Execute has already found the row.
const Surrogate* FindSurrogate(uint16_t id) {
  for (const Surrogate& s : kSurrogates)
    if (s.id == id) return &s;
  return nullptr;
}

// Temperature: ambient plus a rise per % of load, approached exponentially
// with a time constant.
constexpr double kAmbientC = 30;
// At the initial load of 40 % the target is 30 + 0.55 * 40 = 52 C, at full load 85 C.
constexpr double kRisePerPercentC = 0.55;
// The draw at 0 % load, unless the cap of the current power source is lower still.
constexpr uint32_t kIdlePowerMw = 8000;

double TargetTemperature(uint32_t load) { return kAmbientC + kRisePerPercentC * load; }

// The values Field() derives rather than keeps; ORDER: the values in Field().
constexpr std::string_view kDerivedNames[] = {"temperature", "utilization",        "power-state", "energy",
                                              "power",       "split-ratio-active", "load",        "time"};

// Of the derived values only load can be set, so the settable list is the settings followed by
// "load"; the full list gets "load" from kDerivedNames. The views point at string literals and
// outlive the vector.
std::vector<std::string_view> NamesOf(bool settable) {
  std::vector<std::string_view> names;
  for (const SettingFacts& entry : kSettings) names.push_back(entry.name);
  if (settable) names.push_back("load");
  else names.insert(names.end(), std::begin(kDerivedNames), std::end(kDerivedNames));
  return names;
}

// FormatValue takes the bytes of an answer, so the value is laid out as Read lays it out, and a
// setting looks the same in the log whether it was read or written.
std::string WithUnit(Unit unit, uint32_t value) {
  uint8_t bytes[4];
  std::memcpy(bytes, &value, sizeof value);
  return FormatValue(unit, bytes, sizeof bytes);
}

// A longer buffer is accepted and its first four bytes are used, in the byte order of the host.
// The copy goes through memcpy because the buffer need not be aligned for a uint32_t. On false
// *value is left as it was.
bool ReadRequest32(const QoraData* request, uint32_t* value) {
  if (request == nullptr || request->buffer == nullptr || request->bufferLength < 4) return false;
  std::memcpy(value, request->buffer, sizeof *value);
  return true;
}

}  // namespace

std::span<const SettingFacts> Settings() { return kSettings; }

// The settings array has no initializer, so the defaults must be stored before anything reads it.
// The temperature starts at the target of the initial load, so advancing the clock without
// changing the load leaves it at 52 C.
KoraxGpu::KoraxGpu() {
  RestoreDefaults();
  temperatureC_ = TargetTemperature(load_);
}

// An exact 51.4996 becomes 51500 milli-degrees and then 52, where a single rounding would give 51.
// The temperature moves between targets of 30 to 85 C, so the unsigned result cannot wrap.
uint32_t KoraxGpu::TemperatureC() const {
  const int64_t milli = std::llround(temperatureC_ * 1000);
  return uint32_t((milli + 500) / 1000);
}

// Resets the settings alone: load, power source, clock, energy and temperature keep their values.
void KoraxGpu::RestoreDefaults() {
  for (const SettingFacts& entry : kSettings) settings_[entry.setting] = entry.defaultValue;
}

bool KoraxGpu::Serves(uint16_t primitiveId) { return FindSurrogate(primitiveId) != nullptr; }

std::optional<Unit> KoraxGpu::AnswerUnit(uint16_t primitiveId) {
  const Surrogate* s = FindSurrogate(primitiveId);
  if (s == nullptr) return std::nullopt;
  if (s->op == Op::kGet) return kSettings[s->a].unit;
  if (s->op == Op::kRead) return ReadingUnit(Reading(s->a));
  return std::nullopt;
}

Unit GetCodeUnit(uint32_t code) {
  const qora::GetCodeRow* row = qora::FindGetCode(code);
  if (row == nullptr || row->ac.id == 0) return Unit::kRaw;
  // A row whose primitive yields no value from this GPU is shown raw as well.
  return KoraxGpu::AnswerUnit(row->ac.id).value_or(Unit::kRaw);
}

// The lower of the TGP maximum and the TPP limit is the cap, and load moves the draw linearly from
// idle power to that cap. With the defaults on AC the cap is min(115000, 140000) = 115000, so 40 %
// load draws 8000 + 107000 * 40 / 100 = 50800 mW.
uint32_t KoraxGpu::PowerMilliwatt() const {
  const bool dc = powerSource_ == 1;
  const uint32_t cap = std::min(settings_[dc ? kTgpMaxDc : kTgpMaxAc],
                                settings_[dc ? kTppLimitDc : kTppLimitAc]);
  // SetField can store a limit below the idle power; without this return the unsigned subtraction
  // would then wrap to a huge draw.
  if (cap <= kIdlePowerMw) return cap;
  // Widened to 64 bits because SetField admits a cap close to 2^32, and multiplying that by the
  // load would overflow 32 bits.
  return kIdlePowerMw + uint32_t(uint64_t(cap - kIdlePowerMw) * load_ / 100);
}

uint32_t KoraxGpu::SplitRatioActive() const {
  return settings_[powerSource_ == 1 ? kSplitRatioDc : kSplitRatioAc];
}

// Both bounds belong to the busier state: 50 reads as 0, 49 and 10 as 1, 9 as 2.
uint32_t KoraxGpu::PowerState() const { return load_ >= 50 ? 0 : load_ >= 10 ? 1 : 2; }

// The gap to the target shrinks by exp(-t / 3000). From 52 C with the load raised to 100 %, the
// target is 85 and 3000 ms later the temperature is 85 - 33 * 0.368, about 72.9 C. Splitting a
// span gives the same result up to rounding. Load, source and settings count as constant over the
// span, so a change partway needs one call before it and one after.
void KoraxGpu::Advance(uint64_t milliseconds) {
  const double target = TargetTemperature(load_);
  temperatureC_ = target + (temperatureC_ - target) * std::exp(-double(milliseconds) / double(kTemperatureTimeConstantMs));
  // 1 mW for 1 ms is 1 uJ; the counter wraps as a hardware counter does.
  energyMicroJ_ += uint64_t(PowerMilliwatt()) * milliseconds;
  nowMs_ += milliseconds;
}

// The id is checked before the request or response is looked at. The effect must not be null,
// since the handlers write to it without a test.
int32_t KoraxGpu::Execute(uint16_t primitiveId, const QoraData* request, QoraData* response,
                          GpuEffect* effect) {
  const Surrogate* s = FindSurrogate(primitiveId);
  if (s == nullptr) return QORA_E_PRIMITIVE_NOT_FOUND_IN_DSP;
  switch (s->op) {
    case Op::kRead:
    case Op::kGet:
      return Read(primitiveId, response, effect);
    case Op::kSet:
      return Write(Setting(s->a), request, effect);
    case Op::kClearBySource:
      return Clear(Setting(s->a), Setting(s->b), true, request, effect);
    case Op::kClearBoth:
      return Clear(Setting(s->a), Setting(s->b), false, request, effect);
  }
  return QORA_E_UNSPECIFIED;
}

// The answer is built in a local array large enough for the 16-byte energy record, and the
// response is examined afterwards, when the size to ask for is known. Nothing is copied out until
// the buffer has passed both checks, and no reading changes the state of the GPU.
int32_t KoraxGpu::Read(uint16_t primitiveId, QoraData* response, GpuEffect* effect) const {
  const Surrogate& s = *FindSurrogate(primitiveId);
  uint8_t bytes[16] = {};
  uint32_t size = 4;
  uint32_t value = 0;
  if (s.op == Op::kGet) {
    value = settings_[s.a];
  } else {
    switch (Reading(s.a)) {
      case Reading::kTemperature:
        value = TemperatureC();
        break;
      case Reading::kUtilization:
        value = load_;
        break;
      case Reading::kPowerState:
        value = PowerState();
        break;
      case Reading::kEnergy:
        // Keeps the low 32 bits. At the default draw of 50800 mW the counter gains 50,800,000 uJ a
        // second, so this value wraps after about 84 s; the energy record below carries all 64
        // bits.
        value = uint32_t(energyMicroJ_);
        break;
      case Reading::kSplitRatioActive:
        value = SplitRatioActive();
        break;
      case Reading::kEnergyInfo:
        // This case fills the bytes itself, and the size of 16 keeps the copy of value below from
        // overwriting the energy.
        size = 16;
        std::memcpy(bytes, &energyMicroJ_, 8);
        std::memcpy(bytes + 8, &nowMs_, 8);
        break;
    }
  }
  if (size == 4) std::memcpy(bytes, &value, 4);
  if (response == nullptr || response->buffer == nullptr) return QORA_E_PARAMETER_IS_NULL;
  if (response->bufferLength < size) {
    response->dataLength = size;
    return QORA_E_NEED_LARGER_BUFFER;
  }
  std::memcpy(response->buffer, bytes, size);
  response->dataLength = size;
  // The optional holds a unit here, because AnswerUnit gives one for every kGet and kRead row.
  effect->text = FormatValue(*AnswerUnit(primitiveId), bytes, size);
  effect->answered = true;
  return QORA_OK;
}

// The size of the request is checked first, then the range, and the setting changes last, so a
// refused write leaves it alone. A value is checked against its own row; related settings, such as
// a minimum and its maximum, are not compared.
int32_t KoraxGpu::Write(Setting setting, const QoraData* request, GpuEffect* effect) {
  uint32_t value = 0;
  if (!ReadRequest32(request, &value)) return QORA_E_REQ_SIZE_TYPE_MISTMATCH;
  const SettingFacts& entry = kSettings[setting];
  if (value < entry.min || value > entry.max) {
    // Shown as signed, so that a caller's -1 reads as -1 and not 4294967295. The comparison above
    // is unsigned, which puts negative values above every maximum.
    effect->text = std::string(entry.name) + " refused " + std::to_string(int32_t(value)) +
                   " (range " + std::to_string(entry.min) + ".." + std::to_string(entry.max) + ")";
    return QORA_E_PARAMETER_IS_OUT_OF_BOUNDS;
  }
  // Quotes the old value, so the text has to be built before the assignment.
  effect->text = std::string(entry.name) + " " + WithUnit(entry.unit, settings_[setting]) + " -> " +
                 WithUnit(entry.unit, value);
  settings_[setting] = value;
  return QORA_OK;
}

// With bySource the request selects one setting of the pair: source 1 for the TGP maximum restores
// tgp-max-dc to 80000 and leaves tgp-max-ac as it is. Without it both are restored and the request
// is not read, so it may be null.
int32_t KoraxGpu::Clear(Setting ac, Setting dc, bool bySource, const QoraData* request,
                        GpuEffect* effect) {
  Setting targets[2] = {ac, dc};
  size_t count = 2;
  if (bySource) {
    uint32_t source = 0;
    if (!ReadRequest32(request, &source)) return QORA_E_REQ_SIZE_TYPE_MISTMATCH;
    // Stricter than the power cap, which takes any source other than 1 as AC: here an unknown
    // source changes nothing.
    if (source > 1) {
      effect->text = "no power source " + std::to_string(int32_t(source)) + " to clear";
      return QORA_E_PARAMETER_IS_OUT_OF_BOUNDS;
    }
    targets[0] = source == 0 ? ac : dc;
    count = 1;
  }
  for (size_t i = 0; i < count; ++i) {
    const SettingFacts& entry = kSettings[targets[i]];
    // Joins the two halves of a clear of both sources. Text already in the effect is kept and
    // added to, so each primitive needs a fresh effect.
    if (!effect->text.empty()) effect->text += ", ";
    effect->text += std::string(entry.name) + " restored to " + WithUnit(entry.unit, entry.defaultValue);
    settings_[targets[i]] = entry.defaultValue;
  }
  return QORA_OK;
}

std::optional<int64_t> KoraxGpu::Field(std::string_view name) const {
  for (const SettingFacts& entry : kSettings)
    if (name == entry.name) return settings_[entry.setting];
  // Must follow the order of kDerivedNames; the assertion below compares the counts only. The load
  // appears twice, as "utilization" and as "load".
  const int64_t values[] = {TemperatureC(),   load_, PowerState(), int64_t(energyMicroJ_),
                            PowerMilliwatt(), SplitRatioActive(), load_, int64_t(nowMs_)};
  static_assert(std::size(values) == std::size(kDerivedNames));
  for (size_t i = 0; i < std::size(values); ++i)
    if (name == kDerivedNames[i]) return values[i];
  return std::nullopt;
}

// The lists are built on the first call and kept, so the returned span stays valid for the rest of
// the run.
std::span<const std::string_view> KoraxGpu::FieldNames(bool settable) {
  static const std::vector<std::string_view> kAll = NamesOf(false);
  static const std::vector<std::string_view> kSettable = NamesOf(true);
  return settable ? kSettable : kAll;
}

// Settings take any 32-bit value and not just their own range, so a script can set up a state that
// a SET primitive refuses, such as tgp-max-ac at 5000.
std::optional<int64_t> KoraxGpu::SettableMax(std::string_view name) {
  if (name == "load") return 100;
  for (const SettingFacts& entry : kSettings)
    if (name == entry.name) return int64_t(UINT32_MAX);
  return std::nullopt;
}

// SettableMax vets the name, so past the check either "load" or one setting matches, and the casts
// lose nothing. A new load leaves the temperature where it is until the next Advance.
bool KoraxGpu::SetField(std::string_view name, int64_t value) {
  const std::optional<int64_t> max = SettableMax(name);
  if (!max || value < 0 || value > *max) return false;
  if (name == "load") SetLoad(uint32_t(value));
  for (const SettingFacts& entry : kSettings)
    if (name == entry.name) settings_[entry.setting] = uint32_t(value);
  return true;
}

std::string KoraxGpu::Describe() const {
  char line[128];
  std::string out;
  const auto add = [&](const char* name, int64_t value, const char* unit) {
    // The cast is needed because int64_t is long on some platforms, while %lld expects long long.
    std::snprintf(line, sizeof line, "  %-20s %lld %s\n", name, static_cast<long long>(value), unit);
    out += line;
  };
  add("time", int64_t(nowMs_), "ms");
  add("load", load_, "%");
  add("temperature", TemperatureC(), "C");
  add("utilization", load_, "%");
  add("power-state", PowerState(), "(0 full, 1 balanced, 2 idle)");
  add("power", PowerMilliwatt(), "mW");
  add("energy", int64_t(energyMicroJ_), "uJ");
  add("split-ratio-active", SplitRatioActive(), "%");
  for (const SettingFacts& entry : kSettings) add(entry.name, settings_[entry.setting], UnitName(entry.unit));
  return out;
}

}  // namespace qorahost
