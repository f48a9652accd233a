// The GET and SET action tables: one row per action code, holding everything
// its request needs, and the compile-time index through which every request
// finds its row. Data only, included by nvapi_action.cpp alone; the
// steps that run the rows are there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

struct GetRow {
  uint32_t code;
  const char* function;  // the operation the row runs, as trace lines name it
  PrimitivePick pick;
  uint16_t ac;  // the primitive for AC, or the only one
  uint16_t dc = kNoPrimitive;
  uint8_t instance = kQoraNoInstance;
  uint32_t answerType = QORA_DATA_UINT32;  // of the module's own response record
  uint32_t answerSize = kValueAnswerSize;  // bytes copied back to the host
  const char* failWarning = nullptr;
  const char* powerWarning = nullptr;  // may print the power source with one %d

  // The module's own response record, but for its buffer.
  constexpr QoraData AnswerRecord() const { return {answerType, nullptr, answerSize, answerSize}; }
};

struct SetRow {
  uint32_t code;
  const char* function;
  PrimitivePick pick;
  uint16_t ac;
  uint16_t dc = kNoPrimitive;
  uint8_t instance = kQoraNoInstance;
  const char* failWarning = nullptr;  // prints the request's first word with one %d
  const char* powerWarning = nullptr;
};

constexpr GetRow kGetRows[] = {
    {.code = QoraCode("NTMP"), .function = "KorAx_GetTemperature", .pick = PrimitivePick::kOnly,
     .ac = GET_TEMPERATURE_SUR, .failWarning = "Warning: GET_TEMPERATURE_SUR failed for NVAPI KOR"},
    {.code = QoraCode("NGUT"), .function = "KorAx_GetUtilization", .pick = PrimitivePick::kOnly,
     .ac = GET_PARTICIPANT_UTILIZATION_SUR,
     .failWarning = "Warning: GET_PARTICIPANT_UTILIZATION_SUR failed for NVAPI KOR"},
    {.code = QoraCode("NGPS"), .function = "KorAx_GetPowerState", .pick = PrimitivePick::kOnly,
     .ac = GET_TPG_POWER_STATE_SUR,
     .failWarning = "Warning: GET_TPG_POWER_STATE_SUR failed for NVAPI KOR"},
    {.code = QoraCode("GEC0"), .function = "KorAx_GetRaplEnergy", .pick = PrimitivePick::kOnly,
     .ac = GET_RAPL_ENERGY_GPU_SUR,
     .failWarning = "Warning: GET_RAPL_ENERGY_GPU_SUR failed for NVAPI KOR"},
    {.code = QoraCode("GEC1"), .function = "KorAx_GetRaplEnergyInfo", .pick = PrimitivePick::kOnly,
     .ac = GET_RAPL_ENERGY_COUNTER_INFO_SUR, .answerType = QORA_DATA_BINARY,
     .answerSize = kEnergyInfoAnswerSize,
     .failWarning = "Warning: GET_RAPL_ENERGY_GPU_SUR failed for NVAPI KOR"},
    {.code = QoraCode("GEU0"), .function = "GetRaplEnergyUnit", .pick = PrimitivePick::kAnswersItself, .ac = 0},
    {.code = QoraCode("NPLH"), .function = "KorAx_GetPl1PowerLimitMax",
     .pick = PrimitivePick::kByPowerSource, .ac = GET_TGP_MAX_AC_SUR, .dc = GET_TGP_MAX_DC_SUR,
     .instance = 0, .failWarning = "Warning: GET_TGP_MAX failed for NVAPI KOR",
     .powerWarning = "Warning: Unexpected value for power source, unable to GET_TGP_MAX"},
    {.code = QoraCode("NPLL"), .function = "KorAx_GetPl1PowerLimitMin",
     .pick = PrimitivePick::kByPowerSource, .ac = GET_TGP_MIN_AC_SUR,
     .failWarning = "Warning: GET_TGP_MIN failed for NVAPI KOR",
     .powerWarning = "Warning: Unsupported value for power source [%d], unable to GET_TGP_MIN"},
    {.code = QoraCode("NTPP"), .function = "KorAx_GetTPPLimit", .pick = PrimitivePick::kByPowerSource,
     .ac = GET_TPG_TPP_LIMIT_AC_SUR, .dc = GET_TPG_TPP_LIMIT_DC_SUR,
     .failWarning = "Warning: GET_TPG_TPP_LIMIT failed for NVAPI KOR",
     .powerWarning = "Warning: Unexpected value for power source, unable to get TPP_LIMIT"},
    {.code = QoraCode("NPSH"), .function = "KorAx_GetPowerLimitSkuMaxAC",
     .pick = PrimitivePick::kOnly, .ac = GET_POWER_LIMIT_SKU_MAX_AC_SUR,
     .failWarning = "Warning: GET_POWER_LIMIT_SKU_MAX_AC failed for NVAPI KOR"},
    {.code = QoraCode("NPSL"), .function = "KorAx_GetPowerLimitSkuMinAC",
     .pick = PrimitivePick::kOnly, .ac = GET_POWER_LIMIT_SKU_MIN_AC_SUR,
     .failWarning = "Warning: GET_POWER_LIMIT_SKU_MIN_AC failed for NVAPI KOR"},
    {.code = QoraCode("NRPA"), .function = "KorAx_GetRatedPowerLimit",
     .pick = PrimitivePick::kByCode, .ac = GET_RATED_POWER_LIMIT_AC_SUR,
     .dc = GET_RATED_POWER_LIMIT_DC_SUR,
     .failWarning = "Warning: GET_RATED_POWER_LIMIT failed for NVAPI KOR"},
    {.code = QoraCode("NRPD"), .function = "KorAx_GetRatedPowerLimit",
     .pick = PrimitivePick::kByCode, .ac = GET_RATED_POWER_LIMIT_AC_SUR,
     .dc = GET_RATED_POWER_LIMIT_DC_SUR,
     .failWarning = "Warning: GET_RATED_POWER_LIMIT failed for NVAPI KOR"},
    {.code = QoraCode("NRTG"), .function = "KorAx_GetReservedTgp", .pick = PrimitivePick::kOnly,
     .ac = GET_RESERVED_TGP_SUR, .failWarning = "Warning: GET_RESERVED_TGP failed for NVAPI KOR"},
    {.code = QoraCode("NGSR"), .function = "KorAx_GetSplitRatio", .pick = PrimitivePick::kByPowerSource,
     .ac = GET_GPU_SPLIT_RATIO_AC_SUR, .dc = GET_GPU_SPLIT_RATIO_DC_SUR,
     .failWarning = "Warning: GET_GPU_SPLIT_RATIO failed for NVAPI KOR",
     .powerWarning = "Warning: Unexpected value for power source, unable to get GPU Split Ratio"},
    {.code = QoraCode("NGSM"), .function = "KorAx_GetSplitRatioMax",
     .pick = PrimitivePick::kByPowerSource, .ac = GET_GPU_SPLIT_RATIO_MAX_AC_SUR,
     .dc = GET_GPU_SPLIT_RATIO_MAX_DC_SUR,
     .failWarning = "Warning: GET_GPU_SPLIT_RATIO_MAX failed for NVAPI KOR",
     .powerWarning =
         "Warning: Unexpected value for power source, unable to get GPU Split Ratio Max"},
    {.code = QoraCode("NRAC"), .function = "KorAx_GetSplitRatioActive",
     .pick = PrimitivePick::kOnly, .ac = GET_GPU_SPLIT_RATIO_ACTIVE_SUR,
     .failWarning = "Warning: GET_GPU_SPLIT_RATIO_ACTIVE failed for NVAPI KOR"},
    {.code = QoraCode("NGOA"), .function = "KorAx_GetGpuOpboostEnable",
     .pick = PrimitivePick::kByCode, .ac = GET_GPU_OPBOOST_ENABLE_AC_SUR,
     .dc = GET_GPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: GET_GPU_OPBOOST_ENABLE failed for NVAPI KOR"},
    {.code = QoraCode("NGOD"), .function = "KorAx_GetGpuOpboostEnable",
     .pick = PrimitivePick::kByCode, .ac = GET_GPU_OPBOOST_ENABLE_AC_SUR,
     .dc = GET_GPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: GET_GPU_OPBOOST_ENABLE failed for NVAPI KOR"},
    {.code = QoraCode("NCOA"), .function = "KorAx_GetCpuOpboostEnable",
     .pick = PrimitivePick::kByCode, .ac = GET_CPU_OPBOOST_ENABLE_AC_SUR,
     .dc = GET_CPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: GET_CPU_OPBOOST_ENABLE failed for NVAPI KOR"},
    {.code = QoraCode("NCOD"), .function = "KorAx_GetCpuOpboostEnable",
     .pick = PrimitivePick::kByCode, .ac = GET_CPU_OPBOOST_ENABLE_AC_SUR,
     .dc = GET_CPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: GET_CPU_OPBOOST_ENABLE failed for NVAPI KOR"},
    {.code = QoraCode("NOBM"), .function = "KorAx_GetOpboostMode", .pick = PrimitivePick::kOnly,
     .ac = GET_OPBOOST_MODE_SUR, .failWarning = "Warning: GET_OPBOOST_MODE failed for NVAPI KOR"},
    {.code = QoraCode("NGDB"), .function = "KorAx_GetDynamicBoostState",
     .pick = PrimitivePick::kOnly, .ac = GET_DYNAMIC_BOOST_STATE_SUR,
     .failWarning = "Warning: GET_DYNAMIC_BOOST_STATE_SUR failed for NVAPI KOR"},
};

constexpr SetRow kSetRows[] = {
    {.code = QoraCode("NGOA"), .function = "KorAx_SetGpuOpboostEnable",
     .pick = PrimitivePick::kByCode, .ac = SET_GPU_OPBOOST_ENABLE_AC_SUR,
     .dc = SET_GPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: SET_GPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NGOD"), .function = "KorAx_SetGpuOpboostEnable",
     .pick = PrimitivePick::kByCode, .ac = SET_GPU_OPBOOST_ENABLE_AC_SUR,
     .dc = SET_GPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: SET_GPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NCOA"), .function = "KorAx_SetCpuOpboostEnable",
     .pick = PrimitivePick::kByCode, .ac = SET_CPU_OPBOOST_ENABLE_AC_SUR,
     .dc = SET_CPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: SET_CPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NCOD"), .function = "KorAx_SetCpuOpboostEnable",
     .pick = PrimitivePick::kByCode, .ac = SET_CPU_OPBOOST_ENABLE_AC_SUR,
     .dc = SET_CPU_OPBOOST_ENABLE_DC_SUR,
     .failWarning = "Warning: SET_CPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NGOC"), .function = "KorAx_SetGpuOpboostEnableClear",
     .pick = PrimitivePick::kOnly, .ac = SET_GPU_OPBOOST_ENABLE_CLEAR_SUR,
     .failWarning =
         "Warning: SET_GPU_OPBOOST_ENABLE_CLEAR_SUR failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NCOC"), .function = "KorAx_SetCpuOpboostEnableClear",
     .pick = PrimitivePick::kOnly, .ac = SET_CPU_OPBOOST_ENABLE_CLEAR_SUR,
     .failWarning =
         "Warning: SET_CPU_OPBOOST_ENABLE_CLEAR_SUR failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NSDB"), .function = "KorAx_SetDynamicBoostState",
     .pick = PrimitivePick::kOnly, .ac = SET_DYNAMIC_BOOST_STATE_SUR,
     .failWarning = "Warning: SET_DYNAMIC_BOOST_STATE_SUR failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NPLH"), .function = "KorAx_SetPl1PowerLimitMax",
     .pick = PrimitivePick::kByPowerSource, .ac = SET_TGP_MAX_AC_SUR, .dc = SET_TGP_MAX_DC_SUR,
     .instance = 0, .failWarning = "Warning: SET_TGP_MAX failed for NVAPI KOR, using value: %d",
     .powerWarning = "Warning: Unexpected value for power source, unable to SET_TGP_MAX"},
    {.code = QoraCode("NPLL"), .function = "KorAx_SetPl1PowerLimitMin",
     .pick = PrimitivePick::kByPowerSource, .ac = SET_TGP_MIN_AC_SUR, .dc = SET_TGP_MIN_AC_SUR,
     .failWarning = "Warning: SET_TGP_MIN failed for NVAPI KOR, using value: %d",
     .powerWarning = "Warning: Unexpected value for power source, unable to SET_TGP_MIN"},
    {.code = QoraCode("NPHC"), .function = "KorAx_ClearLimit", .pick = PrimitivePick::kClear,
     .ac = SET_TGP_MAX_CLEAR_SUR},
    {.code = QoraCode("NPLC"), .function = "KorAx_ClearLimit", .pick = PrimitivePick::kClear,
     .ac = SET_TGP_MIN_CLEAR_SUR},
    {.code = QoraCode("NTPP"), .function = "KorAx_SetTPPLimit", .pick = PrimitivePick::kByPowerSource,
     .ac = SET_TPG_TPP_LIMIT_AC_SUR, .dc = SET_TPG_TPP_LIMIT_DC_SUR,
     .failWarning = "Warning: SET_TPP_VALUE failed for NVAPI KOR, using value: %d",
     .powerWarning = "Warning: Unexpected value for power source, unable to set TPP"},
    {.code = QoraCode("NTPC"), .function = "KorAx_ClearLimit", .pick = PrimitivePick::kClear,
     .ac = SET_TPG_TPP_LIMIT_CLEAR_SUR},
    {.code = QoraCode("NTCS"), .function = "KorAx_ClearTPPLimit", .pick = PrimitivePick::kOnly,
     .ac = SET_TPG_TPP_LIMIT_CLEAR_SUR,
     .failWarning = "Warning: SET_TPG_TPP_LIMIT_CLEAR_SUR failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NSSR"), .function = "KorAx_SetSplitRatio", .pick = PrimitivePick::kByPowerSource,
     .ac = SET_GPU_SPLIT_RATIO_AC_SUR, .dc = SET_GPU_SPLIT_RATIO_DC_SUR,
     .failWarning = "Warning: SET_GPU_SPLIT_RATIO failed for NVAPI KOR, using value: %d",
     .powerWarning = "Warning: Unexpected value for power source, unable to set Split Ratio"},
    {.code = QoraCode("NSRC"), .function = "KorAx_SetSplitRatioClear", .pick = PrimitivePick::kOnly,
     .ac = SET_GPU_SPLIT_RATIO_CLEAR_SUR,
     .failWarning = "Warning: SET_GPU_SPLIT_RATIO_CLEAR_SUR failed for NVAPI KOR, using value: %d"},
    {.code = QoraCode("NSSM"), .function = "KorAx_SetSplitRatioMax",
     .pick = PrimitivePick::kByPowerSource, .ac = SET_GPU_SPLIT_RATIO_MAX_AC_SUR,
     .dc = SET_GPU_SPLIT_RATIO_MAX_DC_SUR,
     .failWarning = "Warning: SET_GPU_SPLIT_RATIO_MAX failed for NVAPI KOR, using value: %d",
     .powerWarning = "Warning: Unexpected value for power source, unable to set Split Ratio Max"},
    {.code = QoraCode("NSMC"), .function = "KorAx_SetSplitRatioMaxClear",
     .pick = PrimitivePick::kOnly, .ac = SET_GPU_SPLIT_RATIO_MAX_CLEAR_SUR,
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

// Every row that executes a primitive has one (kNoPrimitive says "none
// picked") and, through the generic steps, its failure warning, with as many
// conversions as those steps pass; exactly the rows chosen by the power source
// have a power warning, which prints at most the power source; a row chosen
// by the code has both primitives.
constexpr bool GetFormatsFit() {
  for (const GetRow& row : kGetRows) {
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
// The index: a perfect hash of a table's codes. (code * multiplier) >> 26
// picks one of 64 slots, and every slot points at a row: its own row, or, for
// a slot no code hashes to, a row whose code hashes elsewhere, so that no code
// can match it. A lookup is then one multiplication, one load and one
// compare, whatever the table's size. The multiplier is searched at compile
// time; a table with a code twice has none, so the index also proves the
// codes unique.

constexpr unsigned kIndexBits = 6;
constexpr size_t kIndexSlots = size_t{1} << kIndexBits;

constexpr size_t SlotOf(uint32_t code, uint32_t multiplier) {
  return size_t(uint32_t(code * multiplier) >> (32 - kIndexBits));
}

template <typename Row>
struct CodeIndex {
  uint32_t multiplier = 0;
  std::array<const Row*, kIndexSlots> row{};

  constexpr size_t Slot(uint32_t code) const { return SlotOf(code, multiplier); }

  // The row of `code`, or null.
  constexpr const Row* Find(uint32_t code) const {
    const Row* candidate = row[Slot(code)];
    return candidate->code == code ? candidate : nullptr;
  }
};

template <typename Row, size_t N>
constexpr CodeIndex<Row> MakeCodeIndex(const Row (&rows)[N]) {
  static_assert(N < kIndexSlots / 2, "the index wants at least twice as many slots as rows");
  for (uint32_t multiplier = 0x9E3779B1u;; multiplier += 2) {
    CodeIndex<Row> index{multiplier, {}};
    bool collides = false;
    for (size_t i = 0; i < N && !collides; ++i) {
      const Row*& slot = index.row[SlotOf(rows[i].code, multiplier)];
      collides = slot != nullptr;
      slot = &rows[i];
    }
    if (collides) continue;
    // A free slot gets a row that hashes to another slot.
    const size_t home = SlotOf(rows[0].code, multiplier);
    for (size_t slot = 0; slot < kIndexSlots; ++slot)
      if (index.row[slot] == nullptr) index.row[slot] = slot != home ? &rows[0] : &rows[1];
    return index;
  }
}

// Every row is found, and every slot's row is at home there or cannot match.
template <typename Row, size_t N>
constexpr bool IndexIsExact(const Row (&rows)[N], const CodeIndex<Row>& index) {
  for (size_t i = 0; i < N; ++i)
    if (index.Find(rows[i].code) != &rows[i]) return false;
  for (const Row* row : index.row) {
    if (row == nullptr || index.Find(row->code) != row) return false;
  }
  return true;
}

constexpr CodeIndex<GetRow> kGetIndex = MakeCodeIndex(kGetRows);
constexpr CodeIndex<SetRow> kSetIndex = MakeCodeIndex(kSetRows);
static_assert(IndexIsExact(kGetRows, kGetIndex));
static_assert(IndexIsExact(kSetRows, kSetIndex));

// The variant of a code: 1 (DC) for codes ending in "D", 0 (AC) for every
// other.
constexpr uint32_t CodeVariant(uint32_t code) { return (code >> 24) == 'D' ? 1 : 0; }

}  // namespace kor
