#include "qora/contract.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "qora_vocabulary.h"

namespace qora {
namespace {

// Table shorthand. The two NPLH rows are the ones that carry 0 in this column instead.
constexpr uint8_t kAny = kQoraNoInstance;
constexpr uint32_t kU32 = QORA_DATA_UINT32;
constexpr uint32_t kBin = QORA_DATA_BINARY;
// Marks an absent AC or DC primitive. Its id is 0, and the checks and lookups below test the id
// alone, so 0 can never be used as a real primitive id.
constexpr Primitive kNoPrimitive{};

using R = PrimitivePick;

// clang-format off
constexpr GetCodeRow kGetCodes[] = {
    {"NTMP", "KorAx_GetTemperature", R::kOnly, {GET_TEMPERATURE_SUR}, kNoPrimitive, kAny, kU32, 4,
     "Warning: GET_TEMPERATURE_SUR failed for NVAPI KOR", nullptr},
    {"NGUT", "KorAx_GetUtilization", R::kOnly, {GET_PARTICIPANT_UTILIZATION_SUR}, kNoPrimitive, kAny, kU32, 4,
     "Warning: GET_PARTICIPANT_UTILIZATION_SUR failed for NVAPI KOR", nullptr},
    {"NGPS", "KorAx_GetPowerState", R::kOnly, {GET_TPG_POWER_STATE_SUR}, kNoPrimitive, kAny, kU32, 4,
     "Warning: GET_TPG_POWER_STATE_SUR failed for NVAPI KOR", nullptr},
    {"GEC0", "KorAx_GetRaplEnergy", R::kOnly, {GET_RAPL_ENERGY_GPU_SUR}, kNoPrimitive, kAny, kU32, 4,
     "Warning: GET_RAPL_ENERGY_GPU_SUR failed for NVAPI KOR", nullptr},
    {"GEC1", "KorAx_GetRaplEnergyInfo", R::kOnly, {GET_RAPL_ENERGY_COUNTER_INFO_SUR}, kNoPrimitive, kAny, kBin, 16,
     "Warning: GET_RAPL_ENERGY_GPU_SUR failed for NVAPI KOR", nullptr},
    {"GEU0", "GetRaplEnergyUnit", R::kAnswersItself, kNoPrimitive, kNoPrimitive, kAny, kU32, 4, nullptr, nullptr},
    {"NPLH", "KorAx_GetPl1PowerLimitMax", R::kByPowerSource, {GET_TGP_MAX_AC_SUR}, {GET_TGP_MAX_DC_SUR}, 0, kU32, 4,
     "Warning: GET_TGP_MAX failed for NVAPI KOR",
     "Warning: Unexpected value for power source, unable to GET_TGP_MAX"},
    {"NPLL", "KorAx_GetPl1PowerLimitMin", R::kByPowerSource, {GET_TGP_MIN_AC_SUR}, kNoPrimitive, kAny, kU32, 4,
     "Warning: GET_TGP_MIN failed for NVAPI KOR",
     "Warning: Unsupported value for power source [%d], unable to GET_TGP_MIN"},
    {"NTPP", "KorAx_GetTPPLimit", R::kByPowerSource, {GET_TPG_TPP_LIMIT_AC_SUR}, {GET_TPG_TPP_LIMIT_DC_SUR}, kAny, kU32, 4,
     "Warning: GET_TPG_TPP_LIMIT failed for NVAPI KOR",
     "Warning: Unexpected value for power source, unable to get TPP_LIMIT"},
    {"NPSH", "KorAx_GetPowerLimitSkuMaxAC", R::kOnly, {GET_POWER_LIMIT_SKU_MAX_AC_SUR}, kNoPrimitive, kAny, kU32, 4,
     "Warning: GET_POWER_LIMIT_SKU_MAX_AC failed for NVAPI KOR", nullptr},
    {"NPSL", "KorAx_GetPowerLimitSkuMinAC", R::kOnly, {GET_POWER_LIMIT_SKU_MIN_AC_SUR}, kNoPrimitive, kAny, kU32, 4,
     "Warning: GET_POWER_LIMIT_SKU_MIN_AC failed for NVAPI KOR", nullptr},
    {"NRPA", "KorAx_GetRatedPowerLimit", R::kByCode, {GET_RATED_POWER_LIMIT_AC_SUR}, {GET_RATED_POWER_LIMIT_DC_SUR}, kAny, kU32, 4,
     "Warning: GET_RATED_POWER_LIMIT failed for NVAPI KOR", nullptr},
    {"NRPD", "KorAx_GetRatedPowerLimit", R::kByCode, {GET_RATED_POWER_LIMIT_AC_SUR}, {GET_RATED_POWER_LIMIT_DC_SUR}, kAny, kU32, 4,
     "Warning: GET_RATED_POWER_LIMIT failed for NVAPI KOR", nullptr},
    {"NRTG", "KorAx_GetReservedTgp", R::kOnly, {GET_RESERVED_TGP_SUR}, kNoPrimitive, kAny, kU32, 4,
     "Warning: GET_RESERVED_TGP failed for NVAPI KOR", nullptr},
    {"NGSR", "KorAx_GetSplitRatio", R::kByPowerSource, {GET_GPU_SPLIT_RATIO_AC_SUR}, {GET_GPU_SPLIT_RATIO_DC_SUR}, kAny, kU32, 4,
     "Warning: GET_GPU_SPLIT_RATIO failed for NVAPI KOR",
     "Warning: Unexpected value for power source, unable to get GPU Split Ratio"},
    {"NGSM", "KorAx_GetSplitRatioMax", R::kByPowerSource, {GET_GPU_SPLIT_RATIO_MAX_AC_SUR}, {GET_GPU_SPLIT_RATIO_MAX_DC_SUR}, kAny, kU32, 4,
     "Warning: GET_GPU_SPLIT_RATIO_MAX failed for NVAPI KOR",
     "Warning: Unexpected value for power source, unable to get GPU Split Ratio Max"},
    {"NRAC", "KorAx_GetSplitRatioActive", R::kOnly, {GET_GPU_SPLIT_RATIO_ACTIVE_SUR}, kNoPrimitive, kAny, kU32, 4,
     "Warning: GET_GPU_SPLIT_RATIO_ACTIVE failed for NVAPI KOR", nullptr},
    {"NGOA", "KorAx_GetGpuOpboostEnable", R::kByCode, {GET_GPU_OPBOOST_ENABLE_AC_SUR}, {GET_GPU_OPBOOST_ENABLE_DC_SUR}, kAny, kU32, 4,
     "Warning: GET_GPU_OPBOOST_ENABLE failed for NVAPI KOR", nullptr},
    {"NGOD", "KorAx_GetGpuOpboostEnable", R::kByCode, {GET_GPU_OPBOOST_ENABLE_AC_SUR}, {GET_GPU_OPBOOST_ENABLE_DC_SUR}, kAny, kU32, 4,
     "Warning: GET_GPU_OPBOOST_ENABLE failed for NVAPI KOR", nullptr},
    {"NCOA", "KorAx_GetCpuOpboostEnable", R::kByCode, {GET_CPU_OPBOOST_ENABLE_AC_SUR}, {GET_CPU_OPBOOST_ENABLE_DC_SUR}, kAny, kU32, 4,
     "Warning: GET_CPU_OPBOOST_ENABLE failed for NVAPI KOR", nullptr},
    {"NCOD", "KorAx_GetCpuOpboostEnable", R::kByCode, {GET_CPU_OPBOOST_ENABLE_AC_SUR}, {GET_CPU_OPBOOST_ENABLE_DC_SUR}, kAny, kU32, 4,
     "Warning: GET_CPU_OPBOOST_ENABLE failed for NVAPI KOR", nullptr},
    {"NOBM", "KorAx_GetOpboostMode", R::kOnly, {GET_OPBOOST_MODE_SUR}, kNoPrimitive, kAny, kU32, 4,
     "Warning: GET_OPBOOST_MODE failed for NVAPI KOR", nullptr},
    {"NGDB", "KorAx_GetDynamicBoostState", R::kOnly, {GET_DYNAMIC_BOOST_STATE_SUR}, kNoPrimitive, kAny, kU32, 4,
     "Warning: GET_DYNAMIC_BOOST_STATE_SUR failed for NVAPI KOR", nullptr},
};

constexpr SetCodeRow kSetCodes[] = {
    {"NGOA", "KorAx_SetGpuOpboostEnable", R::kByCode, {SET_GPU_OPBOOST_ENABLE_AC_SUR}, {SET_GPU_OPBOOST_ENABLE_DC_SUR}, kAny,
     "Warning: SET_GPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d", nullptr, nullptr},
    {"NGOD", "KorAx_SetGpuOpboostEnable", R::kByCode, {SET_GPU_OPBOOST_ENABLE_AC_SUR}, {SET_GPU_OPBOOST_ENABLE_DC_SUR}, kAny,
     "Warning: SET_GPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d", nullptr, nullptr},
    {"NCOA", "KorAx_SetCpuOpboostEnable", R::kByCode, {SET_CPU_OPBOOST_ENABLE_AC_SUR}, {SET_CPU_OPBOOST_ENABLE_DC_SUR}, kAny,
     "Warning: SET_CPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d", nullptr, nullptr},
    {"NCOD", "KorAx_SetCpuOpboostEnable", R::kByCode, {SET_CPU_OPBOOST_ENABLE_AC_SUR}, {SET_CPU_OPBOOST_ENABLE_DC_SUR}, kAny,
     "Warning: SET_CPU_OPBOOST_ENABLE failed for NVAPI KOR, using value: %d", nullptr, nullptr},
    {"NGOC", "KorAx_SetGpuOpboostEnableClear", R::kOnly, {SET_GPU_OPBOOST_ENABLE_CLEAR_SUR}, kNoPrimitive, kAny,
     "Warning: SET_GPU_OPBOOST_ENABLE_CLEAR_SUR failed for NVAPI KOR, using value: %d", nullptr, nullptr},
    {"NCOC", "KorAx_SetCpuOpboostEnableClear", R::kOnly, {SET_CPU_OPBOOST_ENABLE_CLEAR_SUR}, kNoPrimitive, kAny,
     "Warning: SET_CPU_OPBOOST_ENABLE_CLEAR_SUR failed for NVAPI KOR, using value: %d", nullptr, nullptr},
    {"NSDB", "KorAx_SetDynamicBoostState", R::kOnly, {SET_DYNAMIC_BOOST_STATE_SUR}, kNoPrimitive, kAny,
     "Warning: SET_DYNAMIC_BOOST_STATE_SUR failed for NVAPI KOR, using value: %d", nullptr, nullptr},
    {"NPLH", "KorAx_SetPl1PowerLimitMax", R::kByPowerSource, {SET_TGP_MAX_AC_SUR}, {SET_TGP_MAX_DC_SUR}, 0,
     "Warning: SET_TGP_MAX failed for NVAPI KOR, using value: %d",
     "Warning: Unexpected value for power source, unable to SET_TGP_MAX", nullptr},
    {"NPLL", "KorAx_SetPl1PowerLimitMin", R::kByPowerSource, {SET_TGP_MIN_AC_SUR}, {SET_TGP_MIN_AC_SUR}, kAny,
     "Warning: SET_TGP_MIN failed for NVAPI KOR, using value: %d",
     "Warning: Unexpected value for power source, unable to SET_TGP_MIN", nullptr},
    {"NPHC", "KorAx_ClearLimit", R::kClear, {SET_TGP_MAX_CLEAR_SUR}, kNoPrimitive, kAny,
     "Warning: Failed to clear SUR [%s] for powerSource: %d",
     "Warning: Unexpected value for power source, cannot clear SUR: %s",
     "Info: Successfully cleared SUR: [%s]."},
    {"NPLC", "KorAx_ClearLimit", R::kClear, {SET_TGP_MIN_CLEAR_SUR}, kNoPrimitive, kAny,
     "Warning: Failed to clear SUR [%s] for powerSource: %d",
     "Warning: Unexpected value for power source, cannot clear SUR: %s",
     "Info: Successfully cleared SUR: [%s]."},
    {"NTPP", "KorAx_SetTPPLimit", R::kByPowerSource, {SET_TPG_TPP_LIMIT_AC_SUR}, {SET_TPG_TPP_LIMIT_DC_SUR}, kAny,
     "Warning: SET_TPP_VALUE failed for NVAPI KOR, using value: %d",
     "Warning: Unexpected value for power source, unable to set TPP", nullptr},
    {"NTPC", "KorAx_ClearLimit", R::kClear, {SET_TPG_TPP_LIMIT_CLEAR_SUR}, kNoPrimitive, kAny,
     "Warning: Failed to clear SUR [%s] for powerSource: %d",
     "Warning: Unexpected value for power source, cannot clear SUR: %s",
     "Info: Successfully cleared SUR: [%s]."},
    {"NTCS", "KorAx_ClearTPPLimit", R::kOnly, {SET_TPG_TPP_LIMIT_CLEAR_SUR}, kNoPrimitive, kAny,
     "Warning: SET_TPG_TPP_LIMIT_CLEAR_SUR failed for NVAPI KOR, using value: %d", nullptr, nullptr},
    {"NSSR", "KorAx_SetSplitRatio", R::kByPowerSource, {SET_GPU_SPLIT_RATIO_AC_SUR}, {SET_GPU_SPLIT_RATIO_DC_SUR}, kAny,
     "Warning: SET_GPU_SPLIT_RATIO failed for NVAPI KOR, using value: %d",
     "Warning: Unexpected value for power source, unable to set Split Ratio", nullptr},
    {"NSRC", "KorAx_SetSplitRatioClear", R::kOnly, {SET_GPU_SPLIT_RATIO_CLEAR_SUR}, kNoPrimitive, kAny,
     "Warning: SET_GPU_SPLIT_RATIO_CLEAR_SUR failed for NVAPI KOR, using value: %d", nullptr, nullptr},
    {"NSSM", "KorAx_SetSplitRatioMax", R::kByPowerSource, {SET_GPU_SPLIT_RATIO_MAX_AC_SUR}, {SET_GPU_SPLIT_RATIO_MAX_DC_SUR}, kAny,
     "Warning: SET_GPU_SPLIT_RATIO_MAX failed for NVAPI KOR, using value: %d",
     "Warning: Unexpected value for power source, unable to set Split Ratio Max", nullptr},
    {"NSMC", "KorAx_SetSplitRatioMaxClear", R::kOnly, {SET_GPU_SPLIT_RATIO_MAX_CLEAR_SUR}, kNoPrimitive, kAny,
     "Warning: SET_GPU_SPLIT_RATIO_MAX_CLEAR_SUR failed for NVAPI KOR, using value: %d", nullptr, nullptr},
};
// clang-format on

constexpr Primitive kOwnPrimitives[] = {kParticipantTypePrimitive, kNvapiOffPrimitive, kNvapiOnPrimitive,
                                        kAutoEnumPrimitive};

// The first row with a matching type wins in FindFollowedEvent, so a type should stand here once;
// no assertion checks this table.
constexpr FollowedEvent kFollowedEvents[] = {
    {QORA_EVENT_LOG_VERBOSITY_CHANGED, EventEffect::kTraceLevel, true, kQoraVerbosityParticipant},
    {QORA_EVENT_OS_POWER_SOURCE_CHANGED, EventEffect::kPowerSource, true, kQoraHostParticipant},
    {QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, EventEffect::kUnbind, false, kQoraNoParticipant},
};

// Every row must say what its rule needs, and no code may stand twice.
template <typename Row, size_t N>
constexpr bool WellFormed(const Row (&rows)[N]) {
  // Runs at compile time through the assertions below, so a bad row stops the build instead of
  // giving a wrong answer at run time.
  for (size_t i = 0; i < N; ++i) {
    const Row& row = rows[i];
    // Presence is judged by the id alone; a name without an id counts as no primitive.
    const bool hasAc = row.ac.id != 0, hasDc = row.dc.id != 0;
    switch (row.pick) {
      // Choose returns the AC slot for these two rules and never looks at the DC slot, so a filled
      // DC slot would be silently ignored and is refused here.
      case PrimitivePick::kOnly:
      case PrimitivePick::kClear:
        if (!hasAc || hasDc) return false;
        break;
      // The fourth character selects the side, as in NRPA and NRPD. Choose treats everything but
      // 'D' as AC, so another letter has to be stopped here.
      case PrimitivePick::kByCode:
        if (row.code[3] != 'A' && row.code[3] != 'D') return false;
        if (!hasAc || !hasDc) return false;
        break;
      case PrimitivePick::kByPowerSource:  // a row without a DC primitive refuses DC
        if (!hasAc) return false;
        break;
      // Such a row, GEU0 for example, runs no primitive, and Choose returns nothing for it.
      case PrimitivePick::kAnswersItself:
        if (hasAc || hasDc) return false;
        break;
    }
    // Compares each row with the earlier ones only, which covers every pair once. FindCode stops
    // at the first match, so a second row with the same code could never be reached.
    for (size_t j = 0; j < i; ++j)
      if (rows[j].value() == row.value()) return false;
  }
  return true;
}
static_assert(WellFormed(kGetCodes));
static_assert(WellFormed(kSetCodes));

// The participants' fields that differ, and the ones common to both.
constexpr ParticipantFacts kParticipants[] = {
    {"KORAX", 2, "KORAX Participant", "PQXKORAX", 44, "QORA_DOMAIN_TYPE_KORAX", "CreateKoraxParticipant"},
    {"MCP", 3, "MCP Participant", "PQX3530", 38, "QORA_DOMAIN_TYPE_DGFXMCP", "CreateMcpParticipant"},
};
// ListNames accepts a domain type name with or without this prefix and cuts the short form by its
// length, so every domainTypeName in kParticipants must begin with it.
constexpr std::string_view kDomainTypePrefix = "QORA_DOMAIN_TYPE_";
constexpr uint8_t kRecordLeading = 1;
constexpr uint8_t kRecordGuid[16] = {0x07, 0xE3, 0x78, 0x02, 0xDF, 0xDF, 0x3D, 0x46,
                                     0xA7, 0xB9, 0x9B, 0x1F, 0x1C, 0x78, 0x5F, 0xD9};
constexpr uint8_t kRecordConstant21 = 27;
constexpr uint32_t kRecordConstant22 = 3;
constexpr uint32_t kRecordConstant26 = 8;
constexpr char kRecordNotApplicable[] = "N/A";
constexpr char kRecordDevicePath[] = "/sys/class/thermal/";
constexpr char kRecordCnjrPrefix[] = "CNJR.";

// Offsets and widths are in bytes, and the rows must stay in ascending order without gaps: the
// name at 30 is 64 wide, so the description starts at 94.
constexpr RecordField kRecordFields[] = {
    {0, 1, "leading byte"},      {1, 4, "participant code"}, {5, 16, "GUID"},
    {21, 1, "byte at 21"},       {22, 4, "word at 22"},       {26, 4, "word at 26"},
    {30, 64, "name"},            {94, 64, "description"},     {158, 64, "\"N/A\" text"},
    {222, 64, "ACPI device id"}, {286, 128, "device path"},   {414, 64, "CNJR name"},
    {478, 4, "domain type"},     {482, 8, "zero at 482"},     {490, 8, "zero at 490"},
    {498, 128, "trailing zeros"},
};

// Walks the rows with a running end: 0 + 1 gives 1, then 1 + 4 gives 5, and so on up to 498 + 128
// = 626, which must be the size of the structure. Padding added by the compiler would break that
// equality. Only the table's offsets and the total size are compared, so members that are
// reordered need their rows changed by hand.
constexpr bool CoversTheRecord() {
  size_t end = 0;
  for (const RecordField& field : kRecordFields) {
    if (field.offset != end) return false;
    end += field.width;
  }
  return end == sizeof(ParticipantCreateRecord);
}
static_assert(CoversTheRecord());

// The pointer leads into the static table behind the span and stays valid for the whole run; null
// means the code is unknown.
template <typename Row>
const Row* FindCode(std::span<const Row> rows, uint32_t code) {
  const auto found =
      std::find_if(rows.begin(), rows.end(), [code](const Row& row) { return row.value() == code; });
  return found == rows.end() ? nullptr : &*found;
}

// Several rows can run one primitive, and the first in table order is returned: 1126 gives NRPA
// and never NRPD.
template <typename Row>
const Row* FindExecuting(std::span<const Row> rows, uint16_t primitiveId) {
  const auto found = std::find_if(rows.begin(), rows.end(), [primitiveId](const Row& row) {
    return row.ac.id == primitiveId || (row.dc.id != 0 && row.dc.id == primitiveId);
  });
  // Id 0 is refused explicitly, because the empty AC slot of GEU0 would otherwise match it.
  return primitiveId == 0 || found == rows.end() ? nullptr : &*found;
}

// Picks the primitive id for a row. An empty result means that nothing is to be run, either
// because the power source does not fit the rule or because the row answers without a primitive.
template <typename Row>
std::optional<uint16_t> Choose(const Row& row, int32_t powerSource) {
  // Needed only by the clear rule, which runs the same primitive for AC and DC but still refuses
  // any other power source.
  const bool usable = powerSource == kPowerSourceAc || powerSource == kPowerSourceDc;
  switch (row.pick) {
    case PrimitivePick::kOnly:
      return row.ac.id;
    case PrimitivePick::kByCode:
      // The code itself names the side here, so the power source plays no part: NGOD yields 1110
      // in the get table even while on AC.
      return row.code[3] == 'D' ? row.dc.id : row.ac.id;
    case PrimitivePick::kByPowerSource:
      if (powerSource == kPowerSourceAc) return row.ac.id;
      // The id test matters for the get row of NPLL, which has no DC primitive. On DC it gives no
      // result, where returning the slot unchecked would hand out id 0.
      if (powerSource == kPowerSourceDc && row.dc.id != 0) return row.dc.id;
      return std::nullopt;
    case PrimitivePick::kClear:
      if (!usable) return std::nullopt;
      return row.ac.id;
    case PrimitivePick::kAnswersItself:
      return std::nullopt;
  }
  // Reached only by a pick value outside the enumeration; without it the function could end
  // without returning a value.
  return std::nullopt;
}

// One conversion of FormatMessage: the value's bits as the module's
// formatter reads them, 32 bits without "ll".
// Appends one conversion's text to `out`.
void Convert(std::string& out, char conversion, bool zero, int width, bool wide, const MessageArg& arg) {
  // Text goes in whole whatever the conversion letter says; width and zero flag are ignored and
  // the buffer's limit does not apply.
  if (arg.isText) {
    out += arg.text;
    return;
  }
  char buffer[32];
  // Without "ll" only the low 32 bits count, so an argument whose bits are 0xFFFFFFFF prints as
  // 4294967295 under %u and as -1 under %d.
  const uint64_t bits = wide ? arg.number : uint64_t{uint32_t(arg.number)};
  int length;
  if (conversion == 's') {
    // A number given to %s is printed as unsigned decimal with all 64 bits, whether or not "ll"
    // was present.
    length = std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(arg.number));
  } else if (conversion == 'd') {
    // The cast through int32_t extends the sign from bit 31; converting the masked bits directly
    // would turn -1 into 4294967295.
    const long long value = wide ? static_cast<long long>(bits) : static_cast<long long>(int32_t(uint32_t(bits)));
    length = std::snprintf(buffer, sizeof buffer, zero ? "%0*lld" : "%*lld", width, value);
  } else {
    const auto value = static_cast<unsigned long long>(bits);
    // Letters other than 's', 'd' and 'X' are all printed as unsigned decimal. With the zero flag
    // and width 8, the value 42 becomes 0000002A under X.
    length = std::snprintf(buffer, sizeof buffer,
                           conversion == 'X' ? (zero ? "%0*llX" : "%*llX") : (zero ? "%0*llu" : "%*llu"), width, value);
  }
  // snprintf returns the length it wanted to write, not what fitted. A width of 40 returns 40
  // while the buffer holds 31 characters and a NUL, so the length is capped at 31; a negative
  // error result appends nothing.
  out.append(buffer, size_t(std::clamp(length, 0, int(sizeof buffer) - 1)));
}
// Copies at most N - 1 bytes and writes no terminator, so the field must be zeroed beforehand.
// Longer text is cut without notice, 63 bytes being the most a 64-byte field takes.
template <size_t N>
void PutText(char (&field)[N], std::string_view text) {
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

const char* Primitive::name() const { return PrimitiveName(id); }

std::span<const GetCodeRow> GetCodes() { return kGetCodes; }
std::span<const SetCodeRow> SetCodes() { return kSetCodes; }
const GetCodeRow* FindGetCode(uint32_t code) { return FindCode(GetCodes(), code); }
const SetCodeRow* FindSetCode(uint32_t code) { return FindCode(SetCodes(), code); }

std::optional<uint16_t> PrimitiveFor(const GetCodeRow& row, int32_t powerSource) {
  return Choose(row, powerSource);
}

std::optional<uint16_t> PrimitiveFor(const SetCodeRow& row, int32_t powerSource) {
  return Choose(row, powerSource);
}

// Clear rows take the power source as their request value; the others pass on the host's value.
// FailureWarning relies on the same split to choose its arguments.
SetRequest RequestOf(const SetCodeRow& row) {
  return row.pick == PrimitivePick::kClear ? SetRequest::kPowerSource : SetRequest::kHost;
}

FormattedMessage FormatMessage(const char* format, std::initializer_list<MessageArg> args) {
  FormattedMessage out;
  FormatMessageInto(out, format, args);
  return out;
}

// Replaces whatever `out` held but keeps its string's capacity, so a caller that formats many
// lines can reuse one object. A null format gives an empty, complete message. Beyond the
// conversion letter only a zero flag, a width and "ll" are understood.
void FormatMessageInto(FormattedMessage& out, const char* format, std::initializer_list<MessageArg> args) {
  out.text.clear();
  out.complete = true;
  out.text.reserve(std::strlen(format != nullptr ? format : "") + 32);  // one allocation for most lines
  const MessageArg* next = args.begin();
  for (const char* p = format != nullptr ? format : ""; *p != '\0'; ++p) {
    // A '%' as the very last character starts no conversion and is copied as it stands.
    if (*p != '%' || p[1] == '\0') {
      const char* end = p + 1;
      while (*end != '\0' && *end != '%') ++end;
      // Plain text is copied as one run up to the next '%'. The index is then left on the last
      // copied character, because the loop's own increment steps past it.
      out.text.append(p, size_t(end - p));
      p = end - 1;
      continue;
    }
    ++p;
    if (*p == '%') {
      out.text += '%';
      continue;
    }
    const bool zero = *p == '0';
    if (zero) ++p;
    int width = 0;
    for (; *p >= '0' && *p <= '9'; ++p) width = width * 10 + (*p - '0');
    const bool wide = p[0] == 'l' && p[1] == 'l';
    if (wide) p += 2;
    // A pointer's text cannot be predicted, so the message ends here, marked incomplete, with the
    // text before it kept. A format that breaks off inside a conversion, such as "%08", ends the
    // same way; going on would step past the terminator.
    if (*p == 'p' || *p == '\0') {
      out.complete = false;
      return;
    }
    // A conversion with no argument left adds nothing, and the message still counts as complete.
    // Surplus arguments are ignored, which lets callers pass a value that a row's format may not
    // use.
    if (next != args.end()) Convert(out.text, *p, zero, width, wide, *next++);
  }
}

std::string PowerSourceWarning(const GetCodeRow& row, int32_t powerSource) {
  // Only the NPLL format has a place for the power source; the other warnings ignore it. A row
  // without this warning gives empty text.
  return FormatMessage(row.powerSourceWarning, {powerSource}).text;
}

std::string FailureWarning(const SetCodeRow& row, int32_t requestValue, int32_t powerSource) {
  if (RequestOf(row) == SetRequest::kPowerSource) return FormatMessage(row.failureWarning, {row.ac.name(), powerSource}).text;
  return FormatMessage(row.failureWarning, {requestValue}).text;
}

std::string PowerSourceWarning(const SetCodeRow& row) {
  return FormatMessage(row.powerSourceWarning, {row.ac.name()}).text;
}

std::string SuccessInfo(const SetCodeRow& row) { return FormatMessage(row.successInfo, {row.ac.name()}).text; }

const GetCodeRow* FindGetCodeExecuting(uint16_t primitiveId) {
  return FindExecuting(GetCodes(), primitiveId);
}

const SetCodeRow* FindSetCodeExecuting(uint16_t primitiveId) {
  return FindExecuting(SetCodes(), primitiveId);
}

std::span<const Primitive> OwnPrimitives() { return kOwnPrimitives; }

// Returns each primitive once, in ascending order of id, as a new vector that belongs to the
// caller.
std::vector<Primitive> UsedPrimitives() {
  std::vector<Primitive> used(std::begin(kOwnPrimitives), std::end(kOwnPrimitives));
  const auto add = [&used](const Primitive& primitive) {
    if (primitive.id != 0) used.push_back(primitive);
  };
  for (const GetCodeRow& row : kGetCodes) {
    add(row.ac);
    add(row.dc);
  }
  for (const SetCodeRow& row : kSetCodes) {
    add(row.ac);
    add(row.dc);
  }
  // Sorting has to come first, since std::unique removes only neighbours. NRPA and NRPD both add
  // 1126 and 1128, which leaves one of each. Which duplicate from the code tables survives does
  // not matter, because NamesAgree has proved their names equal.
  std::sort(used.begin(), used.end(),
            [](const Primitive& a, const Primitive& b) { return a.id < b.id; });
  used.erase(std::unique(used.begin(), used.end(),
                         [](const Primitive& a, const Primitive& b) { return a.id == b.id; }),
             used.end());
  return used;
}

std::span<const FollowedEvent> FollowedEvents() { return kFollowedEvents; }

const FollowedEvent* FindFollowedEvent(uint32_t type) {
  for (const FollowedEvent& event : kFollowedEvents)
    if (event.type == type) return &event;
  return nullptr;
}

std::span<const ParticipantFacts> Participants() { return kParticipants; }

const ParticipantFacts* FindParticipant(int32_t domainType) {
  for (const ParticipantFacts& participant : kParticipants)
    if (participant.domainType == domainType) return &participant;
  return nullptr;
}

// Depends on table order: the KORAX row must stay first in kParticipants.
const ParticipantFacts& GpuParticipant() { return kParticipants[0]; }

ParticipantCreateRecord ParticipantRecord(const ParticipantFacts& participant) {
  // The zeroing is part of the result: it ends every text that PutText copies and fills the fields
  // that are never assigned below, such as the zeros at 482 and 490 and the trailing 128 bytes.
  ParticipantCreateRecord record{};
  record.leading = kRecordLeading;
  record.participantCode = participant.code;
  std::memcpy(record.guid, kRecordGuid, sizeof kRecordGuid);
  record.constant21 = kRecordConstant21;
  record.constant22 = kRecordConstant22;
  record.constant26 = kRecordConstant26;
  PutText(record.name, participant.name);
  PutText(record.description, participant.description);
  PutText(record.notApplicable, kRecordNotApplicable);
  PutText(record.acpiDeviceId, participant.acpiDeviceId);
  PutText(record.devicePath, kRecordDevicePath);
  // The joined string, for example "CNJR.KORAX", is a temporary that lives until the end of this
  // statement, long enough for the copy.
  PutText(record.cnjrName, std::string(kRecordCnjrPrefix) + participant.name);
  record.domainType = participant.domainType;
  return record;
}

std::span<const RecordField> ParticipantRecordFields() { return kRecordFields; }

// Decides whether a found message is the expected one, allowing for the newline that ends every
// line.
bool MessageMatches(const FormattedMessage& expected, std::string_view found) {
  // Only the part before the unpredictable conversion is known, so any continuation is accepted.
  // If that part is empty, every message matches.
  if (!expected.complete) return found.substr(0, expected.text.size()) == expected.text;
  // A format that brings its own newline must match exactly; a second newline is not tolerated.
  if (!expected.text.empty() && expected.text.back() == '\n') return found == expected.text;
  // Otherwise exactly one extra newline is required: "abc" matches "abc\n", but neither "abc" nor
  // "abc\n\n". The size test comes first and keeps back() from being called on an empty view.
  return found.size() == expected.text.size() + 1 && found.back() == '\n' &&
         found.substr(0, expected.text.size()) == expected.text;
}

// Tells whether a list separated by '|' names the participant, by its full domain type name or by
// the part after the prefix, ignoring case. The short form comes from domainTypeName and not from
// the name field, so the MCP participant is found as "dgfxmcp" but not as "mcp".
bool ListNames(std::string_view list, const ParticipantFacts& participant) {
  // Folds ASCII letters only, so the result does not depend on the locale.
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
  const auto same = [&](std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return upper(x) == upper(y); });
  };
  const std::string_view full = participant.domainTypeName;
  // The view may cover a whole fixed-size buffer, so everything from the first NUL on is dropped.
  // Without a NUL the list stays as it is.
  list = list.substr(0, list.find('\0'));
  while (!list.empty()) {
    const size_t bar = list.find('|');
    const std::string_view token = list.substr(0, bar);
    // substr shortens itself for a token of fewer than 17 characters, and the size test in `same`
    // then says no.
    const bool prefixed = same(token.substr(0, kDomainTypePrefix.size()), kDomainTypePrefix);
    // For "korax||QORA_DOMAIN_TYPE_DGFXMCP" and the MCP participant, "korax" is compared with
    // "DGFXMCP" and fails, the empty token is skipped, and the last one carries the prefix and
    // equals the full name. Tokens are not trimmed, so a space next to a bar prevents a match.
    if (!token.empty() && same(token, prefixed ? full : full.substr(kDomainTypePrefix.size()))) return true;
    // The last token has no bar after it; the list is emptied then to end the loop, because npos +
    // 1 would wrap to 0 and repeat the same token forever.
    list = bar == std::string_view::npos ? std::string_view() : list.substr(bar + 1);
  }
  return false;
}

}  // namespace qora
