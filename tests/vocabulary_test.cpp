// The host's numbers and names where a wrong entry would reach a trace line or
// a size check: the unnamed gaps, the sizes that differ from their neighbours,
// every primitive the module executes (as the contract names them), and the
// order the domain search needs.
#include "qora_vocabulary.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "qora/contract.h"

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

// The primitives the module executes each have a name, the one it traces
// (the contract takes its names from here), and no other primitive id has one.
TEST(VocabularyTest, PrimitiveNames) {
  std::set<uint32_t> named;
  for (const qora::Primitive& primitive : qora::UsedPrimitives()) {
    SCOPED_TRACE(primitive.id);
    EXPECT_STRNE(PrimitiveName(primitive.id), "NA");
    named.insert(primitive.id);
  }
  for (uint32_t id = 0; id <= std::numeric_limits<uint16_t>::max(); ++id) {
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
  EXPECT_EQ(PrimitiveTable().size(), qora::UsedPrimitives().size());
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
