// Current-sense front end: the firmware computes ia = 3.02 - 2 V(PA0) and
// ib = 3.01 - 2 V(PA1), so the plant must present V = V0 - 0.5 V/A * i with
// V0 = 1.51 V and 1.505 V, within the amplifier's 0 .. 3.3 V rails.

#include <gtest/gtest.h>

#include <cmath>

#include "plant/current_sense.h"
#include "plant/inverter_plant.h"
#include "plant/rl_load.h"
#include "pwm_gates.h"

namespace {

using vboard::plant::sense_volts;

TEST(CurrentSenseTest, ScalingAndClippingTable) {
  struct Case {
    unsigned phase;
    double amps;
    double volts;
  };
  // Phase 0 at 3.5 A gives 1.51 - 1.75 = -0.24 V, which clips to 0. The pairs 3.02/-3.58 A and
  // 3.01/-3.59 A land exactly on the rails.
  const Case cases[] = {
      {0, 0.0, 1.51},     {1, 0.0, 1.505},   {0, 1.0, 1.01},    {1, -2.0, 2.505},
      {0, 3.02, 0.0},     {1, 3.01, 0.0},    {0, -3.58, 3.3},   {1, -3.59, 3.3},
      {0, 3.5, 0.0},      {0, -5.0, 3.3},    {1, 2.9, 0.055},   {0, -3.5, 3.26},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(sense_volts(vboard::SenseParameters{}, c.phase, c.amps), c.volts, 1e-12) << "phase " << c.phase << ", " << c.amps << " A";
  }
}

class PlantSenseTest : public ::testing::Test {
 protected:
  // Only the noise settings vary between plants. Zero noise lets a test compare voltages exactly.
  std::unique_ptr<vboard::plant::InverterPlant> make(double noise, std::uint64_t seed) {
    vboard::PlantOptions o;
    o.load = "rl";
    o.sense.noise_rms_volts = noise;
    o.sense.noise_seed = seed;
    return std::make_unique<vboard::plant::InverterPlant>(o, std::make_unique<vboard::plant::RlLoad>(o.rl));
  }
};

TEST_F(PlantSenseTest, PinsReportTheLiveCurrentsOfPhasesAAndB) {
  auto p = make(0.0, 1);
  // Phase a high, b low, c low: ia = -2 ib.
  using plant_test::kHighPins;
  using plant_test::kLowPins;
  // One switch per leg is turned on, so phase a's current returns in equal halves through b and c.
  p->on_pin(kHighPins[0], vboard::PinDrive::kHigh, 0);
  p->on_pin(kLowPins[1], vboard::PinDrive::kHigh, 0);
  p->on_pin(kLowPins[2], vboard::PinDrive::kHigh, 0);
  const vboard::Picoseconds t = vboard::kPsPerMs / 2;
  const double va = p->sense_voltage({'A', 0}, t), vb = p->sense_voltage({'A', 1}, t);
  // currents() takes no time argument, so it is read after the sense calls that carry t.
  double i[3];
  p->currents(i);
  // Rules out a pass with no current flowing, where the offsets alone would match.
  EXPECT_GT(i[0], 1.0);
  EXPECT_DOUBLE_EQ(va, 1.51 - 0.5 * i[0]);
  EXPECT_DOUBLE_EQ(vb, 1.505 - 0.5 * i[1]);
  // Pins other than PA0 and PA1 read exactly 0 V.
  EXPECT_EQ(p->sense_voltage({'A', 2}, t), 0.0);
  EXPECT_EQ(p->sense_voltage({'B', 0}, t), 0.0);
}

TEST_F(PlantSenseTest, NoiseIsDeterministicPerSeedWithTheRequestedRms) {
  constexpr double kRms = 0.01;
  constexpr int kSamples = 20000;
  auto a = make(kRms, 7), b = make(kRms, 7), c = make(kRms, 8);
  double sum = 0, sum2 = 0;
  bool differs = false;
  for (int n = 0; n < kSamples; ++n) {
    const vboard::Picoseconds t = static_cast<vboard::Picoseconds>(n) * 50 * vboard::kPsPerUs;
    // No gate is driven, so the current stays zero and the samples scatter around 1.51 V.
    const double va = a->sense_voltage({'A', 0}, t);
    ASSERT_EQ(va, b->sense_voltage({'A', 0}, t));
    differs |= va != c->sense_voltage({'A', 0}, t);
    sum += va - 1.51;
    sum2 += (va - 1.51) * (va - 1.51);
  }
  EXPECT_TRUE(differs);
  // Four standard errors of the mean: 4 * 0.01 / sqrt(20000) is about 0.28 mV.
  EXPECT_NEAR(sum / kSamples, 0.0, 4.0 * kRms / std::sqrt(kSamples));
  // The relative standard error of an RMS is about 1 / sqrt(2 * 20000) = 0.5 %, so 3 % leaves six
  // of them.
  EXPECT_NEAR(std::sqrt(sum2 / kSamples) / kRms, 1.0, 0.03);
}

}  // namespace
