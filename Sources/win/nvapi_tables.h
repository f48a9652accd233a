// The GET and SET action tables: one row per action code, sorted by code at
// compile time, and the lookup that every request runs over them. Data only:
// the handlers that run a row are in nvapi_action.cpp. A header of its own so
// that tests can check the tables and the lookup without the rest of the
// bridge.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "kor_iface.h"
#include "qora_vocabulary.h"

namespace kor {

enum class Variant : uint8_t {
  kFixed,          // one primitive
  kByCode,         // the code's last letter: A = AC, D = DC
  kByPowerSource,  // the cached power source: 0 = AC, 1 = DC
  kAcOnly,         // the cached power source must be 0
  kNoPrimitive,    // answered by the module itself ("GEU0")
};

// How a row finds its primitive.
struct Choice {
  Variant variant;
  uint16_t ac;
  uint16_t dc;
  const char* powerWarning;  // may carry one %d: the power source
};

constexpr Choice Fixed(uint16_t primitive) { return {Variant::kFixed, primitive, primitive, nullptr}; }
constexpr Choice ByCode(uint16_t ac, uint16_t dc) { return {Variant::kByCode, ac, dc, nullptr}; }
constexpr Choice ByPowerSource(uint16_t ac, uint16_t dc, const char* warning) {
  return {Variant::kByPowerSource, ac, dc, warning};
}

// Rows chosen by the code are served by operations of their own, named after
// what they read or set (nvapi_action.cpp maps these to them).
enum class Named : uint8_t {
  kNone,
  kGpuOpboostEnable,
  kCpuOpboostEnable,
  kRatedPowerLimit,
};

struct GetRow {
  uint32_t code;
  const char* function;
  Choice choice;
  uint8_t instance;
  uint8_t answerSize;
  const char* failWarning;
  Named named;  // the row's own operation, for rows chosen by the code
};

enum class SetRequest : uint8_t {
  kHost,         // the host's request record, passed on unchanged
  kPowerSource,  // a UINT32 record holding the cached power source (clears)
};

struct SetRow {
  uint32_t code;
  const char* function;
  Choice choice;
  uint8_t instance;
  SetRequest request;
  const char* failWarning;  // ends in "using value: %d"
  Named named;
};

constexpr uint8_t kAnswer = 4;
constexpr uint8_t kEnergyInfoAnswer = 16;

// ORDER: as the host documents the codes; lookups use the sorted copy below.
constexpr GetRow kGetRows[] = {
    {QoraCode("NTMP"), "KorAx_GetTemperature", Fixed(GET_TEMPERATURE_SUR), kQoraNoInstance,
     kAnswer, "Warning: GET_TEMPERATURE_SUR failed for NVAPI KOR", Named::kNone},
    {QoraCode("NGUT"), "KorAx_GetUtilization", Fixed(GET_PARTICIPANT_UTILIZATION_SUR),
     kQoraNoInstance, kAnswer, "Warning: GET_PARTICIPANT_UTILIZATION_SUR failed for NVAPI KOR",
     Named::kNone},
    {QoraCode("NGPS"), "KorAx_GetPowerState", Fixed(GET_TPG_POWER_STATE_SUR), kQoraNoInstance,
     kAnswer, "Warning: GET_TPG_POWER_STATE_SUR failed for NVAPI KOR", Named::kNone},
    {QoraCode("GEC0"), "KorAx_GetRaplEnergy", Fixed(GET_RAPL_ENERGY_GPU_SUR), kQoraNoInstance,
     kAnswer, "Warning: GET_RAPL_ENERGY_GPU_SUR failed for NVAPI KOR", Named::kNone},
    {QoraCode("GEC1"), "KorAx_GetRaplEnergyInfo", Fixed(GET_RAPL_ENERGY_COUNTER_INFO_SUR),
     kQoraNoInstance, kEnergyInfoAnswer, "Warning: GET_RAPL_ENERGY_GPU_SUR failed for NVAPI KOR",
     Named::kNone},
    {QoraCode("GEU0"), "GetRaplEnergyUnit", {Variant::kNoPrimitive, 0, 0, nullptr},
     kQoraNoInstance, kAnswer, nullptr, Named::kNone},
    {QoraCode("NPLH"), "KorAx_GetPl1PowerLimitMax",
     ByPowerSource(GET_TGP_MAX_AC_SUR, GET_TGP_MAX_DC_SUR,
                   "Warning: Unexpected value for power source, unable to GET_TGP_MAX"),
     0, kAnswer, "Warning: GET_TGP_MAX failed for NVAPI KOR", Named::kNone},
    {QoraCode("NPLL"), "KorAx_GetPl1PowerLimitMin",
     {Variant::kAcOnly, GET_TGP_MIN_AC_SUR, GET_TGP_MIN_AC_SUR,
      "Warning: Unsupported value for power source [%d], unable to GET_TGP_MIN"},
     kQoraNoInstance, kAnswer, "Warning: GET_TGP_MIN failed for NVAPI KOR", Named::kNone},
    {QoraCode("NTPP"), "KorAx_GetTPPLimit",
     ByPowerSource(GET_TPG_TPP_LIMIT_AC_SUR, GET_TPG_TPP_LIMIT_DC_SUR,
                   "Warning: Unexpected value for power source, unable to get TPP_LIMIT"),
     kQoraNoInstance, kAnswer, "Warning: GET_TPG_TPP_LIMIT failed for NVAPI KOR", Named::kNone},
    {QoraCode("NPSH"), "KorAx_GetPowerLimitSkuMaxAC", Fixed(GET_POWER_LIMIT_SKU_MAX_AC_SUR),
     kQoraNoInstance, kAnswer, "Warning: GET_POWER_LIMIT_SKU_MAX_AC failed for NVAPI KOR",
     Named::kNone},
    {QoraCode("NPSL"), "KorAx_GetPowerLimitSkuMinAC", Fixed(GET_POWER_LIMIT_SKU_MIN_AC_SUR),
     kQoraNoInstance, kAnswer, "Warning: GET_POWER_LIMIT_SKU_MIN_AC failed for NVAPI KOR",
     Named::kNone},
    {QoraCode("NRPA"), "KorAx_GetRatedPowerLimit",
     ByCode(GET_RATED_POWER_LIMIT_AC_SUR, GET_RATED_POWER_LIMIT_DC_SUR), kQoraNoInstance, kAnswer,
     "Warning: GET_RATED_POWER_LIMIT failed for NVAPI KOR", Named::kRatedPowerLimit},
    {QoraCode("NRPD"), "KorAx_GetRatedPowerLimit",
     ByCode(GET_RATED_POWER_LIMIT_AC_SUR, GET_RATED_POWER_LIMIT_DC_SUR), kQoraNoInstance, kAnswer,
     "Warning: GET_RATED_POWER_LIMIT failed for NVAPI KOR", Named::kRatedPowerLimit},
    {QoraCode("NRTG"), "KorAx_GetReservedTgp", Fixed(GET_RESERVED_TGP_SUR), kQoraNoInstance,
     kAnswer, "Warning: GET_RESERVED_TGP failed for NVAPI KOR", Named::kNone},
    {QoraCode("NGSR"), "KorAx_GetSplitRatio",
     ByPowerSource(GET_GPU_SPLIT_RATIO_AC_SUR, GET_GPU_SPLIT_RATIO_DC_SUR,
                   "Warning: Unexpected value for power source, unable to get GPU Split Ratio"),
     kQoraNoInstance, kAnswer, "Warning: GET_GPU_SPLIT_RATIO failed for NVAPI KOR", Named::kNone},
    {QoraCode("NGSM"), "KorAx_GetSplitRatioMax",
     ByPowerSource(GET_GPU_SPLIT_RATIO_MAX_AC_SUR, GET_GPU_SPLIT_RATIO_MAX_DC_SUR,
                   "Warning: Unexpected value for power source, unable to get GPU Split Ratio Max"),
     kQoraNoInstance, kAnswer, "Warning: GET_GPU_SPLIT_RATIO_MAX failed for NVAPI KOR", Named::kNone},
    {QoraCode("NRAC"), "KorAx_GetSplitRatioActive", Fixed(GET_GPU_SPLIT_RATIO_ACTIVE_SUR),
     kQoraNoInstance, kAnswer, "Warning: GET_GPU_SPLIT_RATIO_ACTIVE failed for NVAPI KOR",
     Named::kNone},
    {QoraCode("NGOA"), "KorAx_GetGpuOpboostEnable",
     ByCode(GET_GPU_OPBOOST_ENABLE_AC_SUR, GET_GPU_OPBOOST_ENABLE_DC_SUR), kQoraNoInstance,
     kAnswer, "Warning: GET_GPU_OPBOOST_ENABLE failed for NVAPI KOR", Named::kGpuOpboostEnable},
    {QoraCode("NGOD"), "KorAx_GetGpuOpboostEnable",
     ByCode(GET_GPU_OPBOOST_ENABLE_AC_SUR, GET_GPU_OPBOOST_ENABLE_DC_SUR), kQoraNoInstance,
     kAnswer, "Warning: GET_GPU_OPBOOST_ENABLE failed for NVAPI KOR", Named::kGpuOpboostEnable},
    {QoraCode("NCOA"), "KorAx_GetCpuOpboostEnable",
     ByCode(GET_CPU_OPBOOST_ENABLE_AC_SUR, GET_CPU_OPBOOST_ENABLE_DC_SUR), kQoraNoInstance,
     kAnswer, "Warning: GET_CPU_OPBOOST_ENABLE failed for NVAPI KOR", Named::kCpuOpboostEnable},
    {QoraCode("NCOD"), "KorAx_GetCpuOpboostEnable",
     ByCode(GET_CPU_OPBOOST_ENABLE_AC_SUR, GET_CPU_OPBOOST_ENABLE_DC_SUR), kQoraNoInstance,
     kAnswer, "Warning: GET_CPU_OPBOOST_ENABLE failed for NVAPI KOR", Named::kCpuOpboostEnable},
    {QoraCode("NOBM"), "KorAx_GetOpboostMode", Fixed(GET_OPBOOST_MODE_SUR), kQoraNoInstance,
     kAnswer, "Warning: GET_OPBOOST_MODE failed for NVAPI KOR", Named::kNone},
    {QoraCode("NGDB"), "KorAx_GetDynamicBoostState", Fixed(GET_DYNAMIC_BOOST_STATE_SUR),
     kQoraNoInstance, kAnswer, "Warning: GET_DYNAMIC_BOOST_STATE_SUR failed for NVAPI KOR",
     Named::kNone},
};

constexpr SetRow kSetRows[] = {
    {QoraCode("NGOA"), "KorAx_SetGpuOpboostEnable",
     ByCode(SET_GPU_OPBOOST_ENABLE_AC_SUR, SET_GPU_OPBOOST_ENABLE_DC_SUR), kQoraNoInstance,
     SetRequest::kHost, "Warning: SET_GPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d",
     Named::kGpuOpboostEnable},
    {QoraCode("NGOD"), "KorAx_SetGpuOpboostEnable",
     ByCode(SET_GPU_OPBOOST_ENABLE_AC_SUR, SET_GPU_OPBOOST_ENABLE_DC_SUR), kQoraNoInstance,
     SetRequest::kHost, "Warning: SET_GPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d",
     Named::kGpuOpboostEnable},
    {QoraCode("NCOA"), "KorAx_SetCpuOpboostEnable",
     ByCode(SET_CPU_OPBOOST_ENABLE_AC_SUR, SET_CPU_OPBOOST_ENABLE_DC_SUR), kQoraNoInstance,
     SetRequest::kHost, "Warning: SET_CPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d",
     Named::kCpuOpboostEnable},
    {QoraCode("NCOD"), "KorAx_SetCpuOpboostEnable",
     ByCode(SET_CPU_OPBOOST_ENABLE_AC_SUR, SET_CPU_OPBOOST_ENABLE_DC_SUR), kQoraNoInstance,
     SetRequest::kHost, "Warning: SET_CPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d",
     Named::kCpuOpboostEnable},
    {QoraCode("NGOC"), "KorAx_SetGpuOpboostEnableClear", Fixed(SET_GPU_OPBOOST_ENABLE_CLEAR_SUR),
     kQoraNoInstance, SetRequest::kHost,
     "Warning: SET_GPU_OPBOOST_ENABLE_CLEAR_SUR failed for NVAPI KOR, using value: %d", Named::kNone},
    {QoraCode("NCOC"), "KorAx_SetCpuOpboostEnableClear", Fixed(SET_CPU_OPBOOST_ENABLE_CLEAR_SUR),
     kQoraNoInstance, SetRequest::kHost,
     "Warning: SET_CPU_OPBOOST_ENABLE_CLEAR_SUR failed for NVAPI KOR, using value: %d", Named::kNone},
    {QoraCode("NSDB"), "KorAx_SetDynamicBoostState", Fixed(SET_DYNAMIC_BOOST_STATE_SUR),
     kQoraNoInstance, SetRequest::kHost,
     "Warning: SET_DYNAMIC_BOOST_STATE_SUR failed for NVAPI KOR, using value: %d", Named::kNone},
    {QoraCode("NPLH"), "KorAx_SetPl1PowerLimitMax",
     ByPowerSource(SET_TGP_MAX_AC_SUR, SET_TGP_MAX_DC_SUR,
                   "Warning: Unexpected value for power source, unable to SET_TGP_MAX"),
     0, SetRequest::kHost, "Warning: SET_TGP_MAX failed for NVAPI KOR, using value: %d", Named::kNone},
    {QoraCode("NPLL"), "KorAx_SetPl1PowerLimitMin",
     ByPowerSource(SET_TGP_MIN_AC_SUR, SET_TGP_MIN_AC_SUR,
                   "Warning: Unexpected value for power source, unable to SET_TGP_MIN"),
     kQoraNoInstance, SetRequest::kHost,
     "Warning: SET_TGP_MIN failed for NVAPI KOR, using value: %d", Named::kNone},
    {QoraCode("NPHC"), "KorAx_ClearLimit", Fixed(SET_TGP_MAX_CLEAR_SUR), kQoraNoInstance,
     SetRequest::kPowerSource, nullptr, Named::kNone},
    {QoraCode("NPLC"), "KorAx_ClearLimit", Fixed(SET_TGP_MIN_CLEAR_SUR), kQoraNoInstance,
     SetRequest::kPowerSource, nullptr, Named::kNone},
    {QoraCode("NTPP"), "KorAx_SetTPPLimit",
     ByPowerSource(SET_TPG_TPP_LIMIT_AC_SUR, SET_TPG_TPP_LIMIT_DC_SUR,
                   "Warning: Unexpected value for power source, unable to set TPP"),
     kQoraNoInstance, SetRequest::kHost,
     "Warning: SET_TPP_VALUE failed for NVAPI KOR, using value: %d", Named::kNone},
    {QoraCode("NTPC"), "KorAx_ClearLimit", Fixed(SET_TPG_TPP_LIMIT_CLEAR_SUR), kQoraNoInstance,
     SetRequest::kPowerSource, nullptr, Named::kNone},
    {QoraCode("NTCS"), "KorAx_ClearTPPLimit", Fixed(SET_TPG_TPP_LIMIT_CLEAR_SUR), kQoraNoInstance,
     SetRequest::kHost,
     "Warning: SET_TPG_TPP_LIMIT_CLEAR_SUR failed for NVAPI KOR, using value: %d", Named::kNone},
    {QoraCode("NSSR"), "KorAx_SetSplitRatio",
     ByPowerSource(SET_GPU_SPLIT_RATIO_AC_SUR, SET_GPU_SPLIT_RATIO_DC_SUR,
                   "Warning: Unexpected value for power source, unable to set Split Ratio"),
     kQoraNoInstance, SetRequest::kHost,
     "Warning: SET_GPU_SPLIT_RATIO failed for NVAPI KOR, using value: %d", Named::kNone},
    {QoraCode("NSRC"), "KorAx_SetSplitRatioClear", Fixed(SET_GPU_SPLIT_RATIO_CLEAR_SUR),
     kQoraNoInstance, SetRequest::kHost,
     "Warning: SET_GPU_SPLIT_RATIO_CLEAR_SUR failed for NVAPI KOR, using value: %d", Named::kNone},
    {QoraCode("NSSM"), "KorAx_SetSplitRatioMax",
     ByPowerSource(SET_GPU_SPLIT_RATIO_MAX_AC_SUR, SET_GPU_SPLIT_RATIO_MAX_DC_SUR,
                   "Warning: Unexpected value for power source, unable to set Split Ratio Max"),
     kQoraNoInstance, SetRequest::kHost,
     "Warning: SET_GPU_SPLIT_RATIO_MAX failed for NVAPI KOR, using value: %d", Named::kNone},
    {QoraCode("NSMC"), "KorAx_SetSplitRatioMaxClear", Fixed(SET_GPU_SPLIT_RATIO_MAX_CLEAR_SUR),
     kQoraNoInstance, SetRequest::kHost,
     "Warning: SET_GPU_SPLIT_RATIO_MAX_CLEAR_SUR failed for NVAPI KOR, using value: %d", Named::kNone},
};

// The table's texts are formats: failure warnings of SET rows take the
// request's value, power warnings at most the power source.
constexpr int Conversions(const char* format) {
  int count = 0;
  for (; *format != '\0'; ++format) {
    if (*format != '%') continue;
    if (format[1] == '%') {
      ++format;
    } else {
      ++count;
    }
  }
  return count;
}

template <typename Row, size_t N>
constexpr bool FormatsFit(const Row (&rows)[N], int failConversions) {
  for (const Row& row : rows) {
    if (row.failWarning != nullptr && Conversions(row.failWarning) != failConversions) return false;
    if (row.choice.powerWarning != nullptr && Conversions(row.choice.powerWarning) > 1) return false;
  }
  return true;
}

static_assert(FormatsFit(kGetRows, 0));
static_assert(FormatsFit(kSetRows, 1));
static_assert(std::size(kGetRows) == 23);
static_assert(std::size(kSetRows) == 18);

// A table's rows ordered by code, for a binary search per request.
template <typename Row, size_t N>
constexpr std::array<Row, N> SortedByCode(const Row (&rows)[N]) {
  std::array<Row, N> sorted{};
  std::copy(std::begin(rows), std::end(rows), sorted.begin());
  std::sort(sorted.begin(), sorted.end(),
            [](const Row& a, const Row& b) { return a.code < b.code; });
  return sorted;
}

template <typename Row, size_t N>
constexpr bool CodesUnique(const std::array<Row, N>& sorted) {
  for (size_t i = 1; i < N; ++i)
    if (sorted[i - 1].code == sorted[i].code) return false;
  return true;
}

constexpr auto kGetByCode = SortedByCode(kGetRows);
constexpr auto kSetByCode = SortedByCode(kSetRows);
static_assert(CodesUnique(kGetByCode));
static_assert(CodesUnique(kSetByCode));

// The row of `code` in a table sorted by code, or null. Generic over the row
// so that a test can run it over rows that count their comparisons.
template <typename Row, size_t N>
constexpr const Row* FindRow(const std::array<Row, N>& sorted, uint32_t code) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), code,
                                   [](const Row& row, uint32_t key) { return row.code < key; });
  return it != sorted.end() && it->code == code ? &*it : nullptr;
}

// 0 = AC for codes ending in 'A', 1 = DC for codes ending in 'D'.
constexpr uint32_t CodeVariant(uint32_t code) { return (code >> 24) == 'D' ? 1 : 0; }

}  // namespace kor
