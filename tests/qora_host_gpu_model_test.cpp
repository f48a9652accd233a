// The simulated GPU: the set and clear rules per power source, the
// primitives it serves (exactly those of the contract's rows), the records
// it refuses, and its temperature, energy and time.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <cstdint>

#include "gpu_model.h"
#include "kor_iface_cpp.h"
#include "qora/contract.h"
#include "qora_vocabulary.h"

namespace {

class GpuModelTest : public ::testing::Test {
 protected:
  int32_t Set(uint16_t primitive, uint32_t value) {
    QoraData request{QORA_DATA_UINT32, &value, 4, 4};
    QoraData response{QORA_DATA_VOID, nullptr, 0, 0};
    qorahost::GpuEffect effect;
    return gpu_.Execute(primitive, &request, &response, &effect);
  }
  uint32_t Get(uint16_t primitive) {
    uint32_t value = 0xDEADBEEF;
    QoraData response{QORA_DATA_UINT32, &value, 4, 4};
    qorahost::GpuEffect effect;
    EXPECT_EQ(gpu_.Execute(primitive, nullptr, &response, &effect), QORA_OK) << primitive;
    return value;
  }
  qorahost::KoraxGpu gpu_;
};

struct SetCase {
  uint16_t set;
  uint16_t getAc;
  uint16_t getDc;
  uint32_t value;
  bool changesDc;  // the primitive writes the DC setting
};

TEST_F(GpuModelTest, SetPrimitivesChangeOnlyTheirPowerSource) {
  static constexpr SetCase kCases[] = {
      {SET_TGP_MAX_AC_SUR, GET_TGP_MAX_AC_SUR, GET_TGP_MAX_DC_SUR, 90000, false},
      {SET_TGP_MAX_DC_SUR, GET_TGP_MAX_AC_SUR, GET_TGP_MAX_DC_SUR, 70000, true},
      {SET_TPG_TPP_LIMIT_AC_SUR, GET_TPG_TPP_LIMIT_AC_SUR, GET_TPG_TPP_LIMIT_DC_SUR, 120000, false},
      {SET_TPG_TPP_LIMIT_DC_SUR, GET_TPG_TPP_LIMIT_AC_SUR, GET_TPG_TPP_LIMIT_DC_SUR, 60000, true},
      {SET_GPU_SPLIT_RATIO_AC_SUR, GET_GPU_SPLIT_RATIO_AC_SUR, GET_GPU_SPLIT_RATIO_DC_SUR, 75, false},
      {SET_GPU_SPLIT_RATIO_DC_SUR, GET_GPU_SPLIT_RATIO_AC_SUR, GET_GPU_SPLIT_RATIO_DC_SUR, 35, true},
      {SET_GPU_SPLIT_RATIO_MAX_AC_SUR, GET_GPU_SPLIT_RATIO_MAX_AC_SUR, GET_GPU_SPLIT_RATIO_MAX_DC_SUR, 95, false},
      {SET_GPU_SPLIT_RATIO_MAX_DC_SUR, GET_GPU_SPLIT_RATIO_MAX_AC_SUR, GET_GPU_SPLIT_RATIO_MAX_DC_SUR, 55, true},
      {SET_GPU_OPBOOST_ENABLE_AC_SUR, GET_GPU_OPBOOST_ENABLE_AC_SUR, GET_GPU_OPBOOST_ENABLE_DC_SUR, 0, false},
      {SET_GPU_OPBOOST_ENABLE_DC_SUR, GET_GPU_OPBOOST_ENABLE_AC_SUR, GET_GPU_OPBOOST_ENABLE_DC_SUR, 1, true},
      {SET_CPU_OPBOOST_ENABLE_AC_SUR, GET_CPU_OPBOOST_ENABLE_AC_SUR, GET_CPU_OPBOOST_ENABLE_DC_SUR, 0, false},
      {SET_CPU_OPBOOST_ENABLE_DC_SUR, GET_CPU_OPBOOST_ENABLE_AC_SUR, GET_CPU_OPBOOST_ENABLE_DC_SUR, 1, true},
  };
  for (const SetCase& c : kCases) {
    SCOPED_TRACE(PrimitiveName(c.set));
    gpu_.RestoreDefaults();
    const uint32_t ac = Get(c.getAc);
    const uint32_t dc = Get(c.getDc);
    ASSERT_NE(c.changesDc ? dc : ac, c.value) << "the case must change something";
    EXPECT_EQ(Set(c.set, c.value), QORA_OK);
    EXPECT_EQ(Get(c.getAc), c.changesDc ? ac : c.value);
    EXPECT_EQ(Get(c.getDc), c.changesDc ? c.value : dc);
  }
}

TEST_F(GpuModelTest, ClearsRestoreTheDefaultOfThePowerSourceTheyAreSent) {
  ASSERT_EQ(Set(SET_TGP_MAX_AC_SUR, 90000), QORA_OK);
  ASSERT_EQ(Set(SET_TGP_MAX_DC_SUR, 60000), QORA_OK);
  EXPECT_EQ(Set(SET_TGP_MAX_CLEAR_SUR, 1), QORA_OK);  // DC only
  EXPECT_EQ(Get(GET_TGP_MAX_AC_SUR), 90000u);
  EXPECT_EQ(Get(GET_TGP_MAX_DC_SUR), 80000u);
  EXPECT_EQ(Set(SET_TGP_MAX_CLEAR_SUR, 0), QORA_OK);  // AC
  EXPECT_EQ(Get(GET_TGP_MAX_AC_SUR), 115000u);
  EXPECT_EQ(Set(SET_TGP_MAX_CLEAR_SUR, 2), QORA_E_PARAMETER_IS_OUT_OF_BOUNDS);

  ASSERT_EQ(Set(SET_TPG_TPP_LIMIT_AC_SUR, 100000), QORA_OK);
  ASSERT_EQ(Set(SET_TPG_TPP_LIMIT_DC_SUR, 50000), QORA_OK);
  EXPECT_EQ(Set(SET_TPG_TPP_LIMIT_CLEAR_SUR, 0), QORA_OK);
  EXPECT_EQ(Get(GET_TPG_TPP_LIMIT_AC_SUR), 140000u);
  EXPECT_EQ(Get(GET_TPG_TPP_LIMIT_DC_SUR), 50000u);

  ASSERT_EQ(Set(SET_TGP_MIN_AC_SUR, 40000), QORA_OK);
  EXPECT_EQ(Set(SET_TGP_MIN_CLEAR_SUR, 1), QORA_OK);  // the DC minimum, which no GET reads
  EXPECT_EQ(Get(GET_TGP_MIN_AC_SUR), 40000u);
  EXPECT_EQ(Set(SET_TGP_MIN_CLEAR_SUR, 0), QORA_OK);
  EXPECT_EQ(Get(GET_TGP_MIN_AC_SUR), 35000u);

  // The opboost and split-ratio clears take no power source: both go back.
  ASSERT_EQ(Set(SET_GPU_SPLIT_RATIO_AC_SUR, 10), QORA_OK);
  ASSERT_EQ(Set(SET_GPU_SPLIT_RATIO_DC_SUR, 20), QORA_OK);
  EXPECT_EQ(Set(SET_GPU_SPLIT_RATIO_CLEAR_SUR, 1), QORA_OK);
  EXPECT_EQ(Get(GET_GPU_SPLIT_RATIO_AC_SUR), 60u);
  EXPECT_EQ(Get(GET_GPU_SPLIT_RATIO_DC_SUR), 50u);
}

// The simulated GPU and the contract name the same surrogate primitives:
// every one a row may execute is served (a GET one answers its row's record
// in full, in the unit the simulator shows the code's answer in), and the GPU
// serves no other.
TEST_F(GpuModelTest, ServesExactlyThePrimitivesTheContractsRowsUse) {
  std::set<uint16_t> used;
  for (const qora::GetCodeRow& row : qora::GetCodes()) {
    const qorahost::Unit unit = qorahost::GetCodeUnit(row.value());
    EXPECT_EQ(unit == qorahost::Unit::kRaw, row.ac.id == 0) << row.code;
    for (const qora::Primitive& primitive : {row.ac, row.dc}) {
      if (primitive.id == 0) continue;
      used.insert(primitive.id);
      EXPECT_EQ(qorahost::KoraxGpu::AnswerUnit(primitive.id), unit) << primitive.name();
      uint8_t bytes[16] = {};
      QoraData response{row.responseType, bytes, row.answerSize, row.answerSize};
      qorahost::GpuEffect effect;
      EXPECT_EQ(gpu_.Execute(primitive.id, nullptr, &response, &effect), QORA_OK) << primitive.name();
      EXPECT_EQ(response.dataLength, row.answerSize) << primitive.name();
    }
  }
  for (const qora::SetCodeRow& row : qora::SetCodes()) {
    for (const qora::Primitive& primitive : {row.ac, row.dc}) {
      if (primitive.id == 0) continue;
      used.insert(primitive.id);
      EXPECT_NE(Set(primitive.id, uint32_t(qora::kPowerSourceAc)), QORA_E_PRIMITIVE_NOT_FOUND_IN_DSP)
          << primitive.name();
      EXPECT_EQ(qorahost::KoraxGpu::AnswerUnit(primitive.id), std::nullopt) << primitive.name();
    }
  }
  for (uint32_t id = 0; id <= UINT16_MAX; ++id)
    EXPECT_EQ(qorahost::KoraxGpu::Serves(uint16_t(id)), used.count(uint16_t(id)) == 1) << id;
}

TEST_F(GpuModelTest, RefusesValuesAndRecordsThatDoNotFit) {
  EXPECT_EQ(Set(SET_TGP_MAX_AC_SUR, 200000), QORA_E_PARAMETER_IS_OUT_OF_BOUNDS);
  EXPECT_EQ(Get(GET_TGP_MAX_AC_SUR), 115000u);
  EXPECT_EQ(Set(SET_GPU_SPLIT_RATIO_AC_SUR, 101), QORA_E_PARAMETER_IS_OUT_OF_BOUNDS);
  EXPECT_EQ(Set(SET_GPU_OPBOOST_ENABLE_AC_SUR, 2), QORA_E_PARAMETER_IS_OUT_OF_BOUNDS);

  uint16_t small = 0;
  QoraData shortRequest{QORA_DATA_UINT16, &small, 2, 2};
  qorahost::GpuEffect effect;
  EXPECT_EQ(gpu_.Execute(SET_TGP_MAX_AC_SUR, &shortRequest, nullptr, &effect), QORA_E_REQ_SIZE_TYPE_MISTMATCH);

  uint8_t info[8] = {};
  QoraData shortResponse{QORA_DATA_BINARY, info, sizeof info, 0};
  EXPECT_EQ(gpu_.Execute(GET_RAPL_ENERGY_COUNTER_INFO_SUR, nullptr, &shortResponse, &effect),
            QORA_E_NEED_LARGER_BUFFER);
  EXPECT_EQ(shortResponse.dataLength, 16u);
}

TEST_F(GpuModelTest, TemperatureFollowsLoadAndEnergyFollowsPowerAndTime) {
  EXPECT_EQ(Get(GET_TEMPERATURE_SUR), 52u);  // 30 C + 0.55 C per % at 40 %
  EXPECT_EQ(Get(GET_RAPL_ENERGY_GPU_SUR), 0u);
  gpu_.Advance(1000);
  // 8 W idle + 40 % of the rest up to the AC TGP maximum (115 W): 50.8 W.
  EXPECT_EQ(gpu_.PowerMilliwatt(), 50800u);
  EXPECT_EQ(Get(GET_RAPL_ENERGY_GPU_SUR), 50800u * 1000);

  gpu_.SetLoad(90);
  gpu_.Advance(500);
  const uint32_t warming = Get(GET_TEMPERATURE_SUR);
  EXPECT_GT(warming, 52u);
  EXPECT_LT(warming, 80u);
  gpu_.Advance(60000);
  EXPECT_EQ(Get(GET_TEMPERATURE_SUR), 80u);  // 79.5 C, rounded

  // On DC the power is capped by the DC limits.
  gpu_.SetPowerSource(1);
  EXPECT_EQ(gpu_.PowerMilliwatt(), 8000u + (80000u - 8000u) * 90 / 100);
  EXPECT_EQ(Get(GET_GPU_SPLIT_RATIO_ACTIVE_SUR), 50u);
}

// The clock moves in closed form: one long span is the same as many short
// ones, and the longest span a script may ask for lands on exact values.
TEST_F(GpuModelTest, OneSpanEqualsItsPartsUpToTheLongest) {
  qorahost::KoraxGpu stepped;
  gpu_.SetLoad(90);
  stepped.SetLoad(90);
  gpu_.Advance(4000);
  for (int i = 0; i < 40; ++i) stepped.Advance(100);
  EXPECT_NEAR(gpu_.TemperatureExactC(), stepped.TemperatureExactC(), 1e-9);
  EXPECT_NEAR(gpu_.TemperatureExactC(), 79.5 - 27.5 * std::exp(-4.0 / 3), 1e-9);  // from 52 C towards 79.5 C
  EXPECT_EQ(gpu_.Energy(), stepped.Energy());
  EXPECT_EQ(gpu_.now(), stepped.now());

  const uint64_t before = gpu_.Energy();
  gpu_.Advance(qorahost::kMaxAdvanceMs);
  EXPECT_EQ(gpu_.now(), 4000 + qorahost::kMaxAdvanceMs);
  EXPECT_EQ(gpu_.Energy() - before, uint64_t(gpu_.PowerMilliwatt()) * qorahost::kMaxAdvanceMs);
  EXPECT_EQ(gpu_.TemperatureExactC(), 79.5);
  EXPECT_EQ(Get(GET_TEMPERATURE_SUR), 80u);

  gpu_.SetLoad(0);
  gpu_.Advance(0);
  EXPECT_EQ(gpu_.TemperatureExactC(), 79.5);  // no time, no change
  gpu_.Advance(3000);
  EXPECT_NEAR(gpu_.TemperatureExactC(), 30 + 49.5 / std::exp(1.0), 1e-9);  // one time constant
}

TEST_F(GpuModelTest, SetFieldTakesWhatTheScriptLanguageOffers) {
  EXPECT_TRUE(gpu_.SetField("load", 100));
  EXPECT_EQ(*gpu_.Field("utilization"), 100);
  EXPECT_TRUE(gpu_.SetField("tgp-max-dc", 4294967295));
  EXPECT_EQ(gpu_.setting(qorahost::kTgpMaxDc), 4294967295u);
  EXPECT_FALSE(gpu_.SetField("load", 101));
  EXPECT_FALSE(gpu_.SetField("tgp-max-ac", -1));
  EXPECT_FALSE(gpu_.SetField("temperature", 40));
  EXPECT_EQ(gpu_.setting(qorahost::kTgpMaxAc), 115000u);
  EXPECT_EQ(*gpu_.Field("utilization"), 100);
}

}  // namespace
