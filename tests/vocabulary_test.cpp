// The host's numbers and names where a wrong entry would reach a trace line or
// a size check: the unnamed gaps, the sizes that differ from their neighbours,
// every primitive the module executes, and the order the domain search needs.
#include "qora_vocabulary.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

namespace {

struct DataTypeCase {
  uint32_t type;
  const char* name;
  uint32_t minSize;
};

TEST(VocabularyTest, DataTypeNamesAndMinimumSizes) {
  static constexpr DataTypeCase kCases[] = {
      {10, "NA", 0}, {0, "NA", 0}, {21, "NA", 0}, {22, "NA", 0}, {23, "NA", 0},
      {25, "NA", 0}, {27, "NA", 0}, {37, "NA", 0}, {43, "NA", 0},
      {42, "QORA_DATA_JSON", 0}, {24, "QORA_DATA_VOID", 0},
      {5, "QORA_DATA_GUID", 16}, {17, "QORA_DATA_IPV6", 16},
      {28, "QORA_DATA_QUALIFIER", 2}, {30, "QORA_DATA_INSTANCE", 2},
  };
  for (const DataTypeCase& c : kCases) {
    SCOPED_TRACE(c.type);
    EXPECT_STREQ(DataTypeName(c.type), c.name);
    EXPECT_EQ(DataTypeMinSize(c.type), c.minSize);
  }
}

struct NameCase {
  int64_t value;
  const char* name;
};

TEST(VocabularyTest, StatusNames) {
  static constexpr NameCase kCases[] = {
      {0, "QORA_OK"}, {10000, "QORA_E_ABAT_ERRORS_RSVD"},
      {106, "NA"},    {1013, "NA"},
      {3704, "NA"},   {9999, "NA"},
      {-1, "NA"},     {10001, "NA"},
  };
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_STREQ(StatusName(static_cast<int32_t>(c.value)), c.name);
  }
}

TEST(VocabularyTest, EventNames) {
  static constexpr NameCase kCases[] = {
      {0, "QORA_EVENT_NONE"},
      {1, "NA"},
      {197, "QORA_EVENT_PROCESS_UNLOAD_NOTIFICATION"},
      {198, "NA"},
      {10000, "QORA_EVENT_SESSION_DISCONNECTED"},
      {10001, "NA"},
      {-1, "NA"},
      {std::numeric_limits<int32_t>::min(), "NA"},
  };
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_STREQ(EventName(static_cast<uint32_t>(static_cast<int32_t>(c.value))), c.name);
  }
}

// The primitives the module executes or names, each with the name it traces.
TEST(VocabularyTest, PrimitiveNames) {
  static constexpr NameCase kUsed[] = {
    {139, "GET_PARTICIPANT_TYPE"}, {290, "GET_TEMPERATURE_SUR"},
    {802, "GET_DYNAMIC_BOOST_STATE_SUR"}, {804, "GET_PARTICIPANT_UTILIZATION_SUR"},
    {806, "GET_TGP_MAX_AC_SUR"}, {808, "GET_TPG_POWER_STATE_SUR"},
    {809, "SET_NVAPI_ACTION_STATE_DISABLE"}, {811, "SET_DYNAMIC_BOOST_STATE_SUR"},
    {812, "SET_NVAPI_ACTION_STATE_ENABLE"}, {814, "SET_TGP_MAX_AC_SUR"},
    {847, "GET_RAPL_ENERGY_GPU_SUR"}, {874, "GET_TGP_MIN_AC_SUR"},
    {875, "GET_TPG_TPP_LIMIT_AC_SUR"}, {876, "SET_TGP_MAX_CLEAR_SUR"}, {877, "SET_TGP_MIN_AC_SUR"},
    {878, "SET_TGP_MIN_CLEAR_SUR"}, {879, "SET_TPG_TPP_LIMIT_AC_SUR"},
    {880, "SET_TPG_TPP_LIMIT_CLEAR_SUR"}, {910, "GET_AUTO_ENUM_LIST"},
    {938, "GET_RAPL_ENERGY_COUNTER_INFO_SUR"}, {939, "GET_TPG_TPP_LIMIT_DC_SUR"},
    {940, "GET_TGP_MAX_DC_SUR"}, {1104, "GET_CPU_OPBOOST_ENABLE_AC_SUR"},
    {1106, "GET_CPU_OPBOOST_ENABLE_DC_SUR"}, {1108, "GET_GPU_OPBOOST_ENABLE_AC_SUR"},
    {1110, "GET_GPU_OPBOOST_ENABLE_DC_SUR"}, {1112, "GET_GPU_SPLIT_RATIO_AC_SUR"},
    {1114, "GET_GPU_SPLIT_RATIO_ACTIVE_SUR"}, {1115, "GET_GPU_SPLIT_RATIO_DC_SUR"},
    {1117, "GET_GPU_SPLIT_RATIO_MAX_AC_SUR"}, {1118, "GET_GPU_SPLIT_RATIO_MAX_DC_SUR"},
    {1120, "GET_OPBOOST_MODE_SUR"}, {1122, "GET_POWER_LIMIT_SKU_MAX_AC_SUR"},
    {1124, "GET_POWER_LIMIT_SKU_MIN_AC_SUR"}, {1126, "GET_RATED_POWER_LIMIT_AC_SUR"},
    {1128, "GET_RATED_POWER_LIMIT_DC_SUR"}, {1130, "GET_RESERVED_TGP_SUR"},
    {1132, "SET_CPU_OPBOOST_ENABLE_AC_SUR"}, {1134, "SET_CPU_OPBOOST_ENABLE_DC_SUR"},
    {1136, "SET_GPU_OPBOOST_ENABLE_AC_SUR"}, {1138, "SET_GPU_OPBOOST_ENABLE_DC_SUR"},
    {1140, "SET_GPU_SPLIT_RATIO_AC_SUR"}, {1141, "SET_GPU_SPLIT_RATIO_DC_SUR"},
    {1143, "SET_GPU_SPLIT_RATIO_MAX_AC_SUR"}, {1144, "SET_GPU_SPLIT_RATIO_MAX_DC_SUR"},
    {1145, "SET_TGP_MAX_DC_SUR"}, {1146, "SET_TPG_TPP_LIMIT_DC_SUR"},
    {1229, "SET_CPU_OPBOOST_ENABLE_CLEAR_SUR"}, {1231, "SET_GPU_OPBOOST_ENABLE_CLEAR_SUR"},
    {1233, "SET_GPU_SPLIT_RATIO_CLEAR_SUR"}, {1235, "SET_GPU_SPLIT_RATIO_MAX_CLEAR_SUR"},
  };
  static_assert(std::size(kUsed) == 51);
  std::set<int64_t> named;
  for (const NameCase& c : kUsed) {
    SCOPED_TRACE(c.value);
    EXPECT_STREQ(PrimitiveName(static_cast<uint32_t>(c.value)), c.name);
    named.insert(c.value);
  }
  EXPECT_STREQ(PrimitiveName(910), "GET_AUTO_ENUM_LIST");
  for (uint32_t id = 0; id <= 1261; ++id) {
    if (named.count(id) != 0) continue;
    SCOPED_TRACE(id);
    EXPECT_STREQ(PrimitiveName(id), "NA");
  }
  EXPECT_STREQ(PrimitiveName(std::numeric_limits<uint32_t>::max()), "NA");
}

TEST(VocabularyTest, TableSizes) {
  EXPECT_EQ(DataTypeTable().size(), 35u);
  EXPECT_EQ(StatusTable().size(), 111u);
  EXPECT_EQ(EventTable().size(), 135u);
  EXPECT_EQ(PrimitiveTable().size(), 51u);
  EXPECT_EQ(DomainTypeTable().size(), 44u);
}

std::string SearchForm(const char* name) {
  std::string form;
  for (; *name != '\0'; ++name) form.push_back(static_cast<char>(DomainSearchKey(*name)));
  return form;
}

// The binary search over the domain types goes wrong on any row out of order.
TEST(VocabularyTest, DomainTypesAscendInSearchOrder) {
  const auto rows = DomainTypeTable();
  ASSERT_EQ(rows.size(), 44u);
  for (size_t i = 1; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // std::string compares as unsigned bytes, a proper prefix first.
    EXPECT_LT(SearchForm(rows[i - 1].name), SearchForm(rows[i].name));
  }
}

// Every name and suffix form finds its row; near misses find none.
TEST(VocabularyTest, DomainTypeByNameTakesEveryListForm) {
  for (const QoraDomainTypeRow& row : DomainTypeTable()) {
    SCOPED_TRACE(row.name);
    const std::string full = row.name;
    std::string lower = full;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(DomainTypeByName(full), row.number);
    EXPECT_EQ(DomainTypeByName(lower), row.number);
    EXPECT_EQ(DomainTypeByName(full.substr(17)), row.number);
    EXPECT_EQ(DomainTypeByName(lower.substr(17)), row.number);
  }
  for (const char* miss : {"", "QORA_DOMAIN_TYPE_", "QORA DOMAIN TYPE KORAX", " KORAX", "KORAX ",
                           "KORA", "KORAXX", "QORA_DOMAIN_TYPE_QORA_DOMAIN_TYPE_KORAX", "\xff"}) {
    SCOPED_TRACE(miss);
    EXPECT_EQ(DomainTypeByName(miss), QORA_DOMAIN_TYPE_INVALID);
  }
}

}  // namespace
