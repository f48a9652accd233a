// The GET and SET action tables: one row per action code, holding everything
// its request needs, and the compile-time index through which every request
// finds its row. Data only, included by nvapi_action.cpp alone; the
// operations the rows run are defined there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kor_iface.h"
#include "qora_vocabulary.h"

namespace kor {

struct GetRow;
struct SetRow;

// What a row runs. `variant` is the code's AC/DC variant: 0 for codes ending
// in "A", 1 for codes ending in "D" (and 0 for all others, which ignore it).
using GetOperation = int32_t (*)(const GetRow& row, QoraData* response, uint32_t variant);
using SetOperation = int32_t (*)(const SetRow& row, QoraData* request, uint32_t variant);

// GET operations. Rows with one primitive run the first, rows chosen by the
// cached power source the second; the rows chosen by the code's last letter
// run the named operations; "GEU0" answers without a primitive.
int32_t KorAx_GetFixedValue(const GetRow& row, QoraData* response, uint32_t variant);
int32_t KorAx_GetByPowerSource(const GetRow& row, QoraData* response, uint32_t variant);
int32_t KorAx_GetGpuOpboostEnable(const GetRow& row, QoraData* response, uint32_t variant);
int32_t KorAx_GetCpuOpboostEnable(const GetRow& row, QoraData* response, uint32_t variant);
int32_t KorAx_GetRatedPowerLimit(const GetRow& row, QoraData* response, uint32_t variant);
int32_t GetRaplEnergyUnit(const GetRow& row, QoraData* response, uint32_t variant);

// SET operations, the same way; the clears send the cached power source
// instead of the host's request.
int32_t KorAx_SetFixedValue(const SetRow& row, QoraData* request, uint32_t variant);
int32_t KorAx_SetByPowerSource(const SetRow& row, QoraData* request, uint32_t variant);
int32_t KorAx_SetGpuOpboostEnable(const SetRow& row, QoraData* request, uint32_t variant);
int32_t KorAx_SetCpuOpboostEnable(const SetRow& row, QoraData* request, uint32_t variant);
int32_t KorAx_ClearLimit(const SetRow& row, QoraData* request, uint32_t variant);

// No primitive: the DC one of a row that serves AC only, or none picked.
constexpr uint16_t kNoPrimitive = 0;

constexpr uint32_t kValueAnswerSize = 4;
constexpr uint32_t kEnergyInfoAnswerSize = 16;

struct GetRow {
  uint32_t code;
  const char* function;  // the handler's trace function name
  GetOperation run;
  uint16_t ac;  // the primitive for AC, or the only one
  uint16_t dc = kNoPrimitive;
  uint8_t instance = kQoraNoInstance;
  uint32_t answerType = QORA_DATA_UINT32;  // of the module's own response record
  uint32_t answerSize = kValueAnswerSize;  // bytes copied back to the host
  const char* failWarning = nullptr;
  const char* powerWarning = nullptr;  // may print the power source with one %d
};

struct SetRow {
  uint32_t code;
  const char* function;
  SetOperation run;
  uint16_t ac;
  uint16_t dc = kNoPrimitive;
  uint8_t instance = kQoraNoInstance;
  const char* failWarning = nullptr;  // prints the request's first word with one %d
  const char* powerWarning = nullptr;
};

constexpr GetRow kGetRows[] = {
    {.code = QoraCode("NTMP"), .function = "KorAx_GetTemperature", .run = KorAx_GetFixedValue,
     .ac = GET_TEMPERATURE_SUR, .failWarning = "Warning: GET_TEMPERATURE_SUR failed for NVAPI KOR"},
    {.code = QoraCode("NGUT"), .function = "KorAx_GetUtilization", .run = KorAx_GetFixedValue,
     .ac = GET_PARTICIPANT_UTILIZATION_SUR,
     .failWarning = "Warning: GET_PARTICIPANT_UTILIZATION_SUR failed for NVAPI KOR"},
    {.code = QoraCode("NGPS"), .function = "KorAx_GetPowerState", .run = KorAx_GetFixedValue,
     .ac = GET_TPG_POWER_STATE_SUR,
     .failWarning = "Warning: GET_TPG_POWER_STATE_SUR failed for NVAPI KOR"},
    {.code = QoraCode("GEC0"), .function = "KorAx_GetRaplEnergy", .run = KorAx_GetFixedValue,
     .ac = GET_RAPL_ENERGY_GPU_SUR,
     .failWarning = "Warning: GET_RAPL_ENERGY_GPU_SUR failed for NVAPI KOR"},
    {.code = QoraCode("GEC1"), .function = "KorAx_GetRaplEnergyInfo", .run = KorAx_GetFixedValue,
     .ac = GET_RAPL_ENERGY_COUNTER_INFO_SUR, .answerType = QORA_DATA_BINARY,
     .answerSize = kEnergyInfoAnswerSize,
     .failWarning = "Warning: GET_RAPL_ENERGY_GPU_SUR failed for NVAPI KOR"},
    {.code = QoraCode("GEU0"), .function = "GetRaplEnergyUnit", .run = GetRaplEnergyUnit, .ac = 0},
    {.code = QoraCode("NPLH"), .function = "KorAx_GetPl1PowerLimitMax",
     .run = KorAx_GetByPowerSource, .ac = GET_TGP_MAX_AC_SUR, .dc = GET_TGP_MAX_DC_SUR,
     .instance = 0, .failWarning = "Warning: GET_TGP_MAX failed for NVAPI KOR",
     .powerWarning = "Warning: Unexpected value for power source, unable to GET_TGP_MAX"},
    {.code = QoraCode("NPLL"), .function = "KorAx_GetPl1PowerLimitMin",
     .run = KorAx_GetByPowerSource, .ac = GET_TGP_MIN_AC_SUR,
     .failWarning = "Warning: GET_TGP_MIN failed for NVAPI KOR",
     .powerWarning = "Warning: Unsupported value for power source [%d], unable to GET_TGP_MIN"},
    {.code = QoraCode("NTPP"), .function = "KorAx_GetTPPLimit", .run = KorAx_GetByPowerSource,
     .ac = GET_TPG_TPP_LIMIT_AC_SUR, .dc = GET_TPG_TPP_LIMIT_DC_SUR,
     .failWarning = "Warning: GET_TPG_TPP_LIMIT failed for NVAPI KOR",
     .powerWarning = "Warning: Unexpected value for power source, unable to get TPP_LIMIT"},
    {.code = QoraCode("NPSH"), .function = "KorAx_GetPowerLimitSkuMaxAC",
     .run = KorAx_GetFixedValue, .ac = GET_POWER_LIMIT_SKU_MAX_AC_SUR,
     .failWarning = "Warning: GET_POWER_LIMIT_SKU_MAX_AC failed for NVAPI KOR"},
    {.code = QoraCode("NPSL"), .function = "KorAx_GetPowerLimitSkuMinAC",
     .run = KorAx_GetFixedValue, .ac = GET_POWER_LIMIT_SKU_MIN_AC_SUR,
     .failWarning = "Warning: GET_POWER_LIMIT_SKU_MIN_AC failed for NVAPI KOR"},
    {.code = QoraCode("NRPA"), .function = "KorAx_GetRatedPowerLimit",
     .run = KorAx_GetRatedPowerLimit, .ac = GET_RATED_POWER_LIMIT_AC_SUR,
     .dc = GET_RATED_POWER_LIMIT_DC_SUR,
     .failWarning = "Warning: GET_RATED_POWER_LIMIT failed for NVAPI KOR"},
    {.code = QoraCode("NRPD"), .function = "KorAx_GetRatedPowerLimit",
     .run = KorAx_GetRatedPowerLimit, .ac = GET_RATED_POWER_LIMIT_AC_SUR,
     .dc = GET_RATED_POWER_LIMIT_DC_SUR,
     .failWarning = "Warning: GET_RATED_POWER_LIMIT failed for NVAPI KOR"},
    {.code = QoraCode("NRTG"), .function = "KorAx_GetReservedTgp", .run = KorAx_GetFixedValue,
     .ac = GET_RESERVED_TGP_SUR, .failWarning = "Warning: GET_RESERVED_TGP failed for NVAPI KOR"},
    {.code = QoraCode("NGSR"), .function = "KorAx_GetSplitRatio", .run = KorAx_GetByPowerSource,
     .ac = GET_GPU_SPLIT_RATIO_AC_SUR, .dc = GET_GPU_SPLIT_RATIO_DC_SUR,
     .failWarning = "Warning: GET_GPU_SPLIT_RATIO failed for NVAPI KOR",
     .powerWarning = "Warning: Unexpected value for power source, unable to get GPU Split Ratio"},
    {.code = QoraCode("NGSM"), .function = "KorAx_GetSplitRatioMax",
     .run = KorAx_GetByPowerSource, .ac = GET_GPU_SPLIT_RATIO_MAX_AC_SUR,
     .dc = GET_GPU_SPLIT_RATIO_MAX_DC_SUR,
     .failWarning = "Warning: GET_GPU_SPLIT_RATIO_MAX failed for NVAPI KOR",
     .powerWarning =
         "Warning: Unexpected value for power source, unable to get GPU Split Ratio Max"},
    {.code = QoraCode("NRAC"), .function = "KorAx_GetSplitRatioActive",
     .run = KorAx_GetFixedValue, .ac = GET_GPU_SPLIT_RATIO_ACTIVE_SUR,
     .failWarning = "Warning: GET_GPU_SPLIT_RATIO_ACTIVE failed for NVAPI KOR"},
    {.code = QoraCode("NGOA"), .function = "KorAx_GetGpuOpboostEnable",
     .run = KorAx_GetGpuOpboostEnable, .ac = GET_GPU_OPBOOST_ENABLE_AC_SUR,
     .dc = GET_GPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: GET_GPU_OPBOOST_ENABLE failed for NVAPI KOR"},
    {.code = QoraCode("NGOD"), .function = "KorAx_GetGpuOpboostEnable",
     .run = KorAx_GetGpuOpboostEnable, .ac = GET_GPU_OPBOOST_ENABLE_AC_SUR,
     .dc = GET_GPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: GET_GPU_OPBOOST_ENABLE failed for NVAPI KOR"},
    {.code = QoraCode("NCOA"), .function = "KorAx_GetCpuOpboostEnable",
     .run = KorAx_GetCpuOpboostEnable, .ac = GET_CPU_OPBOOST_ENABLE_AC_SUR,
     .dc = GET_CPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: GET_CPU_OPBOOST_ENABLE failed for NVAPI KOR"},
    {.code = QoraCode("NCOD"), .function = "KorAx_GetCpuOpboostEnable",
     .run = KorAx_GetCpuOpboostEnable, .ac = GET_CPU_OPBOOST_ENABLE_AC_SUR,
     .dc = GET_CPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: GET_CPU_OPBOOST_ENABLE failed for NVAPI KOR"},
    {.code = QoraCode("NOBM"), .function = "KorAx_GetOpboostMode", .run = KorAx_GetFixedValue,
     .ac = GET_OPBOOST_MODE_SUR, .failWarning = "Warning: GET_OPBOOST_MODE failed for NVAPI KOR"},
    {.code = QoraCode("NGDB"), .function = "KorAx_GetDynamicBoostState",
     .run = KorAx_GetFixedValue, .ac = GET_DYNAMIC_BOOST_STATE_SUR,
     .failWarning = "Warning: GET_DYNAMIC_BOOST_STATE_SUR failed for NVAPI KOR"},
};

constexpr SetRow kSetRows[] = {
    {.code = QoraCode("NGOA"), .function = "KorAx_SetGpuOpboostEnable",
     .run = KorAx_SetGpuOpboostEnable, .ac = SET_GPU_OPBOOST_ENABLE_AC_SUR,
     .dc = SET_GPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: SET_GPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NGOD"), .function = "KorAx_SetGpuOpboostEnable",
     .run = KorAx_SetGpuOpboostEnable, .ac = SET_GPU_OPBOOST_ENABLE_AC_SUR,
     .dc = SET_GPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: SET_GPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NCOA"), .function = "KorAx_SetCpuOpboostEnable",
     .run = KorAx_SetCpuOpboostEnable, .ac = SET_CPU_OPBOOST_ENABLE_AC_SUR,
     .dc = SET_CPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: SET_CPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NCOD"), .function = "KorAx_SetCpuOpboostEnable",
     .run = KorAx_SetCpuOpboostEnable, .ac = SET_CPU_OPBOOST_ENABLE_AC_SUR,
     .dc = SET_CPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: SET_CPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NGOC"), .function = "KorAx_SetGpuOpboostEnableClear",
     .run = KorAx_SetFixedValue, .ac = SET_GPU_OPBOOST_ENABLE_CLEAR_SUR,
     .failWarning =
         "Warning: SET_GPU_OPBOOST_ENABLE_CLEAR_SUR failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NCOC"), .function = "KorAx_SetCpuOpboostEnableClear",
     .run = KorAx_SetFixedValue, .ac = SET_CPU_OPBOOST_ENABLE_CLEAR_SUR,
     .failWarning =
         "Warning: SET_CPU_OPBOOST_ENABLE_CLEAR_SUR failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NSDB"), .function = "KorAx_SetDynamicBoostState",
     .run = KorAx_SetFixedValue, .ac = SET_DYNAMIC_BOOST_STATE_SUR,
     .failWarning = "Warning: SET_DYNAMIC_BOOST_STATE_SUR failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NPLH"), .function = "KorAx_SetPl1PowerLimitMax",
     .run = KorAx_SetByPowerSource, .ac = SET_TGP_MAX_AC_SUR, .dc = SET_TGP_MAX_DC_SUR,
     .instance = 0, .failWarning = "Warning: SET_TGP_MAX failed for NVAPI KOR, using value: %d",
     .powerWarning = "Warning: Unexpected value for power source, unable to SET_TGP_MAX"},
    {.code = QoraCode("NPLL"), .function = "KorAx_SetPl1PowerLimitMin",
     .run = KorAx_SetByPowerSource, .ac = SET_TGP_MIN_AC_SUR, .dc = SET_TGP_MIN_AC_SUR,
     .failWarning = "Warning: SET_TGP_MIN failed for NVAPI KOR, using value: %d",
     .powerWarning = "Warning: Unexpected value for power source, unable to SET_TGP_MIN"},
    {.code = QoraCode("NPHC"), .function = "KorAx_ClearLimit", .run = KorAx_ClearLimit,
     .ac = SET_TGP_MAX_CLEAR_SUR},
    {.code = QoraCode("NPLC"), .function = "KorAx_ClearLimit", .run = KorAx_ClearLimit,
     .ac = SET_TGP_MIN_CLEAR_SUR},
    {.code = QoraCode("NTPP"), .function = "KorAx_SetTPPLimit", .run = KorAx_SetByPowerSource,
     .ac = SET_TPG_TPP_LIMIT_AC_SUR, .dc = SET_TPG_TPP_LIMIT_DC_SUR,
     .failWarning = "Warning: SET_TPP_VALUE failed for NVAPI KOR, using value: %d",
     .powerWarning = "Warning: Unexpected value for power source, unable to set TPP"},
    {.code = QoraCode("NTPC"), .function = "KorAx_ClearLimit", .run = KorAx_ClearLimit,
     .ac = SET_TPG_TPP_LIMIT_CLEAR_SUR},
    {.code = QoraCode("NTCS"), .function = "KorAx_ClearTPPLimit", .run = KorAx_SetFixedValue,
     .ac = SET_TPG_TPP_LIMIT_CLEAR_SUR,
     .failWarning = "Warning: SET_TPG_TPP_LIMIT_CLEAR_SUR failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NSSR"), .function = "KorAx_SetSplitRatio", .run = KorAx_SetByPowerSource,
     .ac = SET_GPU_SPLIT_RATIO_AC_SUR, .dc = SET_GPU_SPLIT_RATIO_DC_SUR,
     .failWarning = "Warning: SET_GPU_SPLIT_RATIO failed for NVAPI KOR, using value: %d",
     .powerWarning = "Warning: Unexpected value for power source, unable to set Split Ratio"},
    {.code = QoraCode("NSRC"), .function = "KorAx_SetSplitRatioClear", .run = KorAx_SetFixedValue,
     .ac = SET_GPU_SPLIT_RATIO_CLEAR_SUR,
     .failWarning = "Warning: SET_GPU_SPLIT_RATIO_CLEAR_SUR failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NSSM"), .function = "KorAx_SetSplitRatioMax",
     .run = KorAx_SetByPowerSource, .ac = SET_GPU_SPLIT_RATIO_MAX_AC_SUR,
     .dc = SET_GPU_SPLIT_RATIO_MAX_DC_SUR,
     .failWarning = "Warning: SET_GPU_SPLIT_RATIO_MAX failed for NVAPI KOR, using value: %d",
     .powerWarning = "Warning: Unexpected value for power source, unable to set Split Ratio Max"},
    {.code = QoraCode("NSMC"), .function = "KorAx_SetSplitRatioMaxClear",
     .run = KorAx_SetFixedValue, .ac = SET_GPU_SPLIT_RATIO_MAX_CLEAR_SUR,
     .failWarning =
         "Warning: SET_GPU_SPLIT_RATIO_MAX_CLEAR_SUR failed for NVAPI KOR, using value: %d"},
};

// ---------------------------------------------------------------------------
// Checks of the tables' texts, which are formats.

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

// Every row that executes a primitive has its failure warning, with as many
// conversions as its caller passes; a power warning prints at most the power
// source; a row chosen by the power source has its power warning.
constexpr bool GetFormatsFit() {
  for (const GetRow& row : kGetRows) {
    if (row.run == GetRaplEnergyUnit) continue;
    if (row.failWarning == nullptr || Conversions(row.failWarning) != 0) return false;
    if ((row.run == KorAx_GetByPowerSource) != (row.powerWarning != nullptr)) return false;
    if (row.powerWarning != nullptr && Conversions(row.powerWarning) > 1) return false;
  }
  return true;
}

constexpr bool SetFormatsFit() {
  for (const SetRow& row : kSetRows) {
    if (row.run == KorAx_ClearLimit) continue;  // its messages are its own
    if (row.failWarning == nullptr || Conversions(row.failWarning) != 1) return false;
    if ((row.run == KorAx_SetByPowerSource) != (row.powerWarning != nullptr)) return false;
    if (row.powerWarning != nullptr && Conversions(row.powerWarning) > 1) return false;
  }
  return true;
}

static_assert(GetFormatsFit());
static_assert(SetFormatsFit());

// ---------------------------------------------------------------------------
// The index: a perfect hash of a table's codes. (code * multiplier) >> 26
// picks one of 64 slots; each slot holds its row's position plus one, or 0.
// The multiplier is searched at compile time; a table with a code twice has
// none, so the index also proves the codes unique.

constexpr unsigned kIndexBits = 6;
constexpr size_t kIndexSlots = size_t{1} << kIndexBits;

struct CodeIndex {
  uint32_t multiplier = 0;
  std::array<uint8_t, kIndexSlots> slot{};

  constexpr size_t SlotOf(uint32_t code) const {
    return size_t(uint32_t(code * multiplier) >> (32 - kIndexBits));
  }
};

template <typename Row, size_t N>
constexpr CodeIndex MakeCodeIndex(const Row (&rows)[N]) {
  static_assert(N < kIndexSlots / 2, "the index wants at least twice as many slots as rows");
  for (uint32_t multiplier = 0x9E3779B1u;; multiplier += 2) {
    CodeIndex index{multiplier, {}};
    bool collides = false;
    for (size_t i = 0; i < N && !collides; ++i) {
      uint8_t& slot = index.slot[index.SlotOf(rows[i].code)];
      collides = slot != 0;
      slot = uint8_t(i + 1);
    }
    if (!collides) return index;
  }
}

constexpr CodeIndex kGetIndex = MakeCodeIndex(kGetRows);
constexpr CodeIndex kSetIndex = MakeCodeIndex(kSetRows);

// The row of `code`, or null: one multiplication, one slot and one compare,
// whatever the table's size.
template <typename Row, size_t N>
inline const Row* FindRow(const Row (&rows)[N], const CodeIndex& index, uint32_t code) {
  const uint8_t slot = index.slot[index.SlotOf(code)];
  if (slot == 0) return nullptr;
  const Row& row = rows[slot - 1];
  return row.code == code ? &row : nullptr;
}

// Every row is found through the index.
template <typename Row, size_t N>
constexpr bool IndexFindsEveryRow(const Row (&rows)[N], const CodeIndex& index) {
  for (size_t i = 0; i < N; ++i)
    if (index.slot[index.SlotOf(rows[i].code)] != i + 1) return false;
  return true;
}
static_assert(IndexFindsEveryRow(kGetRows, kGetIndex));
static_assert(IndexFindsEveryRow(kSetRows, kSetIndex));

// 1 (DC) for codes ending in "D", 0 (AC) for every other.
constexpr uint32_t CodeVariant(uint32_t code) { return (code >> 24) == 'D' ? 1 : 0; }

}  // namespace kor
