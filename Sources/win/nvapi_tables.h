// The GET and SET action tables: one row per action code, holding everything
// its request needs, sorted by code so that a request finds its row by binary
// search. Data and the lookup only, for the two units that serve requests
// (kor_iface.cpp, where ActionGet is, and nvapi_action.cpp, which runs the
// rows).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "kor_iface_cpp.h"
#include "qora_vocabulary.h"

namespace kor {

// How a row picks the primitive it executes. The variant of a code is 0 (AC)
// for codes ending in "A" and 1 (DC) for codes ending in "D".
enum class PrimitivePick : uint8_t {
  kOnly,           // the row's one primitive
  kByCode,         // the code's variant: ac or dc
  kByPowerSource,  // the cached power source: 0 ac, 1 dc (when the row has one), else refused
  kClear,          // SET: the one primitive, sent the cached power source (KorAx_ClearLimit)
  kAnswersItself,  // GET "GEU0": the module answers, no primitive (GetRaplEnergyUnit)
};

// No primitive: the DC one of a row that serves AC only, or none picked.
constexpr uint16_t kNoPrimitive = 0;

constexpr uint32_t kValueAnswerSize = 4;
constexpr uint32_t kEnergyInfoAnswerSize = 16;

// What a GET row and a SET row have in common; a SET row is nothing more.
struct RowCore {
  uint32_t code;
  const char* function;  // the operation the row runs, as trace lines name it
  PrimitivePick pick;
  uint16_t ac;  // the primitive for AC, or the only one
  uint16_t dc = kNoPrimitive;
  uint8_t instance = kQoraNoInstance;
  // GET: no conversion; SET: prints the request's first word with one %d.
  const char* failWarning = nullptr;
  const char* powerWarning = nullptr;  // may print the power source with one %d
};

using SetRow = RowCore;

struct GetRow {
  RowCore core;
  uint32_t answerType = QORA_DATA_UINT32;  // of the module's own response record
  uint32_t answerSize = kValueAnswerSize;  // bytes copied back to the host
};

// Sorted by code, the number QoraCode makes of the four characters: the last
// character is the most significant, so the rows go by their last character
// first ("GEC0", "GEU0", "GEC1", "NCOA", ...).
constexpr GetRow kGetRows[] = {
    {.core = {.code = QoraCode("GEC0"), .function = "KorAx_GetRaplEnergy", .pick = PrimitivePick::kOnly,
              .ac = GET_RAPL_ENERGY_GPU_SUR,
              .failWarning = "Warning: GET_RAPL_ENERGY_GPU_SUR failed for NVAPI KOR"}},
    {.core = {.code = QoraCode("GEU0"), .function = "GetRaplEnergyUnit",
              .pick = PrimitivePick::kAnswersItself, .ac = kNoPrimitive}},
    {.core = {.code = QoraCode("GEC1"), .function = "KorAx_GetRaplEnergyInfo", .pick = PrimitivePick::kOnly,
              .ac = GET_RAPL_ENERGY_COUNTER_INFO_SUR,
              .failWarning = "Warning: GET_RAPL_ENERGY_GPU_SUR failed for NVAPI KOR"},
     .answerType = QORA_DATA_BINARY, .answerSize = kEnergyInfoAnswerSize},
    {.core = {.code = QoraCode("NCOA"), .function = "KorAx_GetCpuOpboostEnable",
              .pick = PrimitivePick::kByCode, .ac = GET_CPU_OPBOOST_ENABLE_AC_SUR,
              .dc = GET_CPU_OPBOOST_ENABLE_DC_SUR,
              .failWarning = "Warning: GET_CPU_OPBOOST_ENABLE failed for NVAPI KOR"}},
    {.core = {.code = QoraCode("NGOA"), .function = "KorAx_GetGpuOpboostEnable",
              .pick = PrimitivePick::kByCode, .ac = GET_GPU_OPBOOST_ENABLE_AC_SUR,
              .dc = GET_GPU_OPBOOST_ENABLE_DC_SUR,
              .failWarning = "Warning: GET_GPU_OPBOOST_ENABLE failed for NVAPI KOR"}},
    {.core = {.code = QoraCode("NRPA"), .function = "KorAx_GetRatedPowerLimit",
              .pick = PrimitivePick::kByCode, .ac = GET_RATED_POWER_LIMIT_AC_SUR,
              .dc = GET_RATED_POWER_LIMIT_DC_SUR,
              .failWarning = "Warning: GET_RATED_POWER_LIMIT failed for NVAPI KOR"}},
    {.core = {.code = QoraCode("NGDB"), .function = "KorAx_GetDynamicBoostState",
              .pick = PrimitivePick::kOnly, .ac = GET_DYNAMIC_BOOST_STATE_SUR,
              .failWarning = "Warning: GET_DYNAMIC_BOOST_STATE_SUR failed for NVAPI KOR"}},
    {.core = {.code = QoraCode("NRAC"), .function = "KorAx_GetSplitRatioActive",
              .pick = PrimitivePick::kOnly, .ac = GET_GPU_SPLIT_RATIO_ACTIVE_SUR,
              .failWarning = "Warning: GET_GPU_SPLIT_RATIO_ACTIVE failed for NVAPI KOR"}},
    {.core = {.code = QoraCode("NCOD"), .function = "KorAx_GetCpuOpboostEnable",
              .pick = PrimitivePick::kByCode, .ac = GET_CPU_OPBOOST_ENABLE_AC_SUR,
              .dc = GET_CPU_OPBOOST_ENABLE_DC_SUR,
              .failWarning = "Warning: GET_CPU_OPBOOST_ENABLE failed for NVAPI KOR"}},
    {.core = {.code = QoraCode("NGOD"), .function = "KorAx_GetGpuOpboostEnable",
              .pick = PrimitivePick::kByCode, .ac = GET_GPU_OPBOOST_ENABLE_AC_SUR,
              .dc = GET_GPU_OPBOOST_ENABLE_DC_SUR,
              .failWarning = "Warning: GET_GPU_OPBOOST_ENABLE failed for NVAPI KOR"}},
    {.core = {.code = QoraCode("NRPD"), .function = "KorAx_GetRatedPowerLimit",
              .pick = PrimitivePick::kByCode, .ac = GET_RATED_POWER_LIMIT_AC_SUR,
              .dc = GET_RATED_POWER_LIMIT_DC_SUR,
              .failWarning = "Warning: GET_RATED_POWER_LIMIT failed for NVAPI KOR"}},
    {.core = {.code = QoraCode("NRTG"), .function = "KorAx_GetReservedTgp", .pick = PrimitivePick::kOnly,
              .ac = GET_RESERVED_TGP_SUR, .failWarning = "Warning: GET_RESERVED_TGP failed for NVAPI KOR"}},
    {.core = {.code = QoraCode("NPLH"), .function = "KorAx_GetPl1PowerLimitMax",
              .pick = PrimitivePick::kByPowerSource, .ac = GET_TGP_MAX_AC_SUR, .dc = GET_TGP_MAX_DC_SUR,
              .instance = 0, .failWarning = "Warning: GET_TGP_MAX failed for NVAPI KOR",
              .powerWarning = "Warning: Unexpected value for power source, unable to GET_TGP_MAX"}},
    {.core = {.code = QoraCode("NPSH"), .function = "KorAx_GetPowerLimitSkuMaxAC",
              .pick = PrimitivePick::kOnly, .ac = GET_POWER_LIMIT_SKU_MAX_AC_SUR,
              .failWarning = "Warning: GET_POWER_LIMIT_SKU_MAX_AC failed for NVAPI KOR"}},
    {.core = {.code = QoraCode("NPLL"), .function = "KorAx_GetPl1PowerLimitMin",
              .pick = PrimitivePick::kByPowerSource, .ac = GET_TGP_MIN_AC_SUR,
              .failWarning = "Warning: GET_TGP_MIN failed for NVAPI KOR",
              .powerWarning = "Warning: Unsupported value for power source [%d], unable to GET_TGP_MIN"}},
    {.core = {.code = QoraCode("NPSL"), .function = "KorAx_GetPowerLimitSkuMinAC",
              .pick = PrimitivePick::kOnly, .ac = GET_POWER_LIMIT_SKU_MIN_AC_SUR,
              .failWarning = "Warning: GET_POWER_LIMIT_SKU_MIN_AC failed for NVAPI KOR"}},
    {.core = {.code = QoraCode("NOBM"), .function = "KorAx_GetOpboostMode", .pick = PrimitivePick::kOnly,
              .ac = GET_OPBOOST_MODE_SUR, .failWarning = "Warning: GET_OPBOOST_MODE failed for NVAPI KOR"}},
    {.core = {.code = QoraCode("NGSM"), .function = "KorAx_GetSplitRatioMax",
              .pick = PrimitivePick::kByPowerSource, .ac = GET_GPU_SPLIT_RATIO_MAX_AC_SUR,
              .dc = GET_GPU_SPLIT_RATIO_MAX_DC_SUR,
              .failWarning = "Warning: GET_GPU_SPLIT_RATIO_MAX failed for NVAPI KOR",
              .powerWarning =
                  "Warning: Unexpected value for power source, unable to get GPU Split Ratio Max"}},
    {.core = {.code = QoraCode("NTMP"), .function = "KorAx_GetTemperature", .pick = PrimitivePick::kOnly,
              .ac = GET_TEMPERATURE_SUR, .failWarning = "Warning: GET_TEMPERATURE_SUR failed for NVAPI KOR"}},
    {.core = {.code = QoraCode("NTPP"), .function = "KorAx_GetTPPLimit", .pick = PrimitivePick::kByPowerSource,
              .ac = GET_TPG_TPP_LIMIT_AC_SUR, .dc = GET_TPG_TPP_LIMIT_DC_SUR,
              .failWarning = "Warning: GET_TPG_TPP_LIMIT failed for NVAPI KOR",
              .powerWarning = "Warning: Unexpected value for power source, unable to get TPP_LIMIT"}},
    {.core = {.code = QoraCode("NGSR"), .function = "KorAx_GetSplitRatio", .pick = PrimitivePick::kByPowerSource,
              .ac = GET_GPU_SPLIT_RATIO_AC_SUR, .dc = GET_GPU_SPLIT_RATIO_DC_SUR,
              .failWarning = "Warning: GET_GPU_SPLIT_RATIO failed for NVAPI KOR",
              .powerWarning = "Warning: Unexpected value for power source, unable to get GPU Split Ratio"}},
    {.core = {.code = QoraCode("NGPS"), .function = "KorAx_GetPowerState", .pick = PrimitivePick::kOnly,
              .ac = GET_TPG_POWER_STATE_SUR,
              .failWarning = "Warning: GET_TPG_POWER_STATE_SUR failed for NVAPI KOR"}},
    {.core = {.code = QoraCode("NGUT"), .function = "KorAx_GetUtilization", .pick = PrimitivePick::kOnly,
              .ac = GET_PARTICIPANT_UTILIZATION_SUR,
              .failWarning = "Warning: GET_PARTICIPANT_UTILIZATION_SUR failed for NVAPI KOR"}},
};

constexpr SetRow kSetRows[] = {
    {.code = QoraCode("NCOA"), .function = "KorAx_SetCpuOpboostEnable",
     .pick = PrimitivePick::kByCode, .ac = SET_CPU_OPBOOST_ENABLE_AC_SUR,
     .dc = SET_CPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: SET_CPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NGOA"), .function = "KorAx_SetGpuOpboostEnable",
     .pick = PrimitivePick::kByCode, .ac = SET_GPU_OPBOOST_ENABLE_AC_SUR,
     .dc = SET_GPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: SET_GPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NSDB"), .function = "KorAx_SetDynamicBoostState",
     .pick = PrimitivePick::kOnly, .ac = SET_DYNAMIC_BOOST_STATE_SUR,
     .failWarning = "Warning: SET_DYNAMIC_BOOST_STATE_SUR failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NPHC"), .function = "KorAx_ClearLimit", .pick = PrimitivePick::kClear,
     .ac = SET_TGP_MAX_CLEAR_SUR},
    {.code = QoraCode("NPLC"), .function = "KorAx_ClearLimit", .pick = PrimitivePick::kClear,
     .ac = SET_TGP_MIN_CLEAR_SUR},
    {.code = QoraCode("NSMC"), .function = "KorAx_SetSplitRatioMaxClear",
     .pick = PrimitivePick::kOnly, .ac = SET_GPU_SPLIT_RATIO_MAX_CLEAR_SUR,
     .failWarning =
         "Warning: SET_GPU_SPLIT_RATIO_MAX_CLEAR_SUR failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NCOC"), .function = "KorAx_SetCpuOpboostEnableClear",
     .pick = PrimitivePick::kOnly, .ac = SET_CPU_OPBOOST_ENABLE_CLEAR_SUR,
     .failWarning =
         "Warning: SET_CPU_OPBOOST_ENABLE_CLEAR_SUR failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NGOC"), .function = "KorAx_SetGpuOpboostEnableClear",
     .pick = PrimitivePick::kOnly, .ac = SET_GPU_OPBOOST_ENABLE_CLEAR_SUR,
     .failWarning =
         "Warning: SET_GPU_OPBOOST_ENABLE_CLEAR_SUR failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NTPC"), .function = "KorAx_ClearLimit", .pick = PrimitivePick::kClear,
     .ac = SET_TPG_TPP_LIMIT_CLEAR_SUR},
    {.code = QoraCode("NSRC"), .function = "KorAx_SetSplitRatioClear", .pick = PrimitivePick::kOnly,
     .ac = SET_GPU_SPLIT_RATIO_CLEAR_SUR,
     .failWarning = "Warning: SET_GPU_SPLIT_RATIO_CLEAR_SUR failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NCOD"), .function = "KorAx_SetCpuOpboostEnable",
     .pick = PrimitivePick::kByCode, .ac = SET_CPU_OPBOOST_ENABLE_AC_SUR,
     .dc = SET_CPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: SET_CPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NGOD"), .function = "KorAx_SetGpuOpboostEnable",
     .pick = PrimitivePick::kByCode, .ac = SET_GPU_OPBOOST_ENABLE_AC_SUR,
     .dc = SET_GPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: SET_GPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NPLH"), .function = "KorAx_SetPl1PowerLimitMax",
     .pick = PrimitivePick::kByPowerSource, .ac = SET_TGP_MAX_AC_SUR, .dc = SET_TGP_MAX_DC_SUR,
     .instance = 0, .failWarning = "Warning: SET_TGP_MAX failed for NVAPI KOR, using value: %d",
     .powerWarning = "Warning: Unexpected value for power source, unable to SET_TGP_MAX"},
    {.code = QoraCode("NPLL"), .function = "KorAx_SetPl1PowerLimitMin",
     .pick = PrimitivePick::kByPowerSource, .ac = SET_TGP_MIN_AC_SUR, .dc = SET_TGP_MIN_AC_SUR,
     .failWarning = "Warning: SET_TGP_MIN failed for NVAPI KOR, using value: %d",
     .powerWarning = "Warning: Unexpected value for power source, unable to SET_TGP_MIN"},
    {.code = QoraCode("NSSM"), .function = "KorAx_SetSplitRatioMax",
     .pick = PrimitivePick::kByPowerSource, .ac = SET_GPU_SPLIT_RATIO_MAX_AC_SUR,
     .dc = SET_GPU_SPLIT_RATIO_MAX_DC_SUR,
     .failWarning = "Warning: SET_GPU_SPLIT_RATIO_MAX failed for NVAPI KOR, using value: %d",
     .powerWarning = "Warning: Unexpected value for power source, unable to set Split Ratio Max"},
    {.code = QoraCode("NTPP"), .function = "KorAx_SetTPPLimit", .pick = PrimitivePick::kByPowerSource,
     .ac = SET_TPG_TPP_LIMIT_AC_SUR, .dc = SET_TPG_TPP_LIMIT_DC_SUR,
     .failWarning = "Warning: SET_TPP_VALUE failed for NVAPI KOR, using value: %d",
     .powerWarning = "Warning: Unexpected value for power source, unable to set TPP"},
    {.code = QoraCode("NSSR"), .function = "KorAx_SetSplitRatio", .pick = PrimitivePick::kByPowerSource,
     .ac = SET_GPU_SPLIT_RATIO_AC_SUR, .dc = SET_GPU_SPLIT_RATIO_DC_SUR,
     .failWarning = "Warning: SET_GPU_SPLIT_RATIO failed for NVAPI KOR, using value: %d",
     .powerWarning = "Warning: Unexpected value for power source, unable to set Split Ratio"},
    {.code = QoraCode("NTCS"), .function = "KorAx_ClearTPPLimit", .pick = PrimitivePick::kOnly,
     .ac = SET_TPG_TPP_LIMIT_CLEAR_SUR,
     .failWarning = "Warning: SET_TPG_TPP_LIMIT_CLEAR_SUR failed for NVAPI KOR, using value: %d"},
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

// Every row that executes a primitive has one (kNoPrimitive says "none
// picked") and, through the generic steps, its failure warning, with as many
// conversions as those steps pass; exactly the rows chosen by the power source
// have a power warning, which prints at most the power source; a row chosen
// by the code has both primitives.
constexpr bool GetFormatsFit() {
  for (const GetRow& get : kGetRows) {
    const RowCore& row = get.core;
    if (row.pick == PrimitivePick::kClear) return false;
    if (row.pick == PrimitivePick::kAnswersItself) continue;
    if (row.ac == kNoPrimitive) return false;
    if (row.failWarning == nullptr || Conversions(row.failWarning) != 0) return false;
    if ((row.pick == PrimitivePick::kByPowerSource) != (row.powerWarning != nullptr)) return false;
    if (row.pick == PrimitivePick::kByCode && row.dc == kNoPrimitive) return false;
    if (row.powerWarning != nullptr && Conversions(row.powerWarning) > 1) return false;
  }
  return true;
}

constexpr bool SetFormatsFit() {
  for (const SetRow& row : kSetRows) {
    if (row.pick == PrimitivePick::kAnswersItself) return false;
    if (row.ac == kNoPrimitive) return false;
    if (row.pick == PrimitivePick::kClear) continue;  // its messages are its own
    if (row.failWarning == nullptr || Conversions(row.failWarning) != 1) return false;
    if ((row.pick == PrimitivePick::kByPowerSource) != (row.powerWarning != nullptr)) return false;
    if (row.pick == PrimitivePick::kByCode && row.dc == kNoPrimitive) return false;
    if (row.powerWarning != nullptr && Conversions(row.powerWarning) > 1) return false;
  }
  return true;
}

static_assert(GetFormatsFit());
static_assert(SetFormatsFit());

// ---------------------------------------------------------------------------
// Order and lookup.

constexpr bool GetCodesAscend() {
  for (size_t i = 1; i < std::size(kGetRows); ++i)
    if (kGetRows[i - 1].core.code >= kGetRows[i].core.code) return false;
  return true;
}

constexpr bool SetCodesAscend() {
  for (size_t i = 1; i < std::size(kSetRows); ++i)
    if (kSetRows[i - 1].code >= kSetRows[i].code) return false;
  return true;
}

static_assert(GetCodesAscend(),
              "kGetRows: the codes must ascend as numbers, each code once (the last character "
              "counts most)");
static_assert(SetCodesAscend(),
              "kSetRows: the codes must ascend as numbers, each code once (the last character "
              "counts most)");

// The row of `code`, or null: a code that is not in the table is refused with
// QORA_E_NOT_IMPLEMENTED by the request, which touches nothing else.
inline const GetRow* FindGetRow(uint32_t code) {
  const GetRow* row = std::lower_bound(std::begin(kGetRows), std::end(kGetRows), code,
                                       [](const GetRow& r, uint32_t c) { return r.core.code < c; });
  return row != std::end(kGetRows) && row->core.code == code ? row : nullptr;
}

inline const SetRow* FindSetRow(uint32_t code) {
  const SetRow* row = std::lower_bound(std::begin(kSetRows), std::end(kSetRows), code,
                                       [](const SetRow& r, uint32_t c) { return r.code < c; });
  return row != std::end(kSetRows) && row->code == code ? row : nullptr;
}

// The variant of a code: 1 (DC) for codes ending in "D", 0 (AC) for every
// other.
constexpr uint32_t CodeVariant(uint32_t code) { return (code >> 24) == 'D' ? 1 : 0; }

}  // namespace kor
