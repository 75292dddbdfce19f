// The plant file: the example files read as documented, every bad value is
// one line naming where, the key and why, and --plant-set settings land on
// the right key.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "vboard/plant.h"

namespace {

using vboard::PlantFileError;
using vboard::PlantOptions;

// Compares two option sets field by field, so a field added to PlantOptions goes unchecked by the
// tests built on this helper until it gets a line here. Strings and integers must match exactly,
// doubles go through near.
void expect_same(const PlantOptions& a, const PlantOptions& b) {
  // The tolerance is relative, a few units in the last place of a double, enough for a value that
  // was summed or printed and read back. Two zeros pass (0 <= 0), but zero against a nonzero value
  // fails however small that value is, since the difference then equals the larger magnitude. A
  // NaN on either side fails too.
  auto near = [](double x, double y) { return std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y)); };
  EXPECT_EQ(a.load, b.load);
  EXPECT_TRUE(near(a.dc_link_volts, b.dc_link_volts));
  const auto &m = a.induction, &n = b.induction;
  EXPECT_TRUE(near(m.stator_resistance_ohms, n.stator_resistance_ohms));
  EXPECT_TRUE(near(m.rotor_resistance_ohms, n.rotor_resistance_ohms));
  EXPECT_TRUE(near(m.stator_inductance_henries, n.stator_inductance_henries));
  EXPECT_TRUE(near(m.rotor_inductance_henries, n.rotor_inductance_henries));
  EXPECT_TRUE(near(m.magnetising_inductance_henries, n.magnetising_inductance_henries));
  EXPECT_EQ(m.pole_pairs, n.pole_pairs);
  EXPECT_TRUE(near(m.inertia_kg_m2, n.inertia_kg_m2));
  EXPECT_TRUE(near(m.friction_nm_per_rad_s, n.friction_nm_per_rad_s));
  EXPECT_TRUE(near(m.initial_speed_rad_s, n.initial_speed_rad_s));
  EXPECT_TRUE(near(a.rl.resistance_ohms, b.rl.resistance_ohms));
  EXPECT_TRUE(near(a.rl.inductance_henries, b.rl.inductance_henries));
  EXPECT_TRUE(near(a.load_torque.constant_nm, b.load_torque.constant_nm));
  EXPECT_TRUE(near(a.load_torque.fan_torque_nm, b.load_torque.fan_torque_nm));
  EXPECT_TRUE(near(a.load_torque.fan_speed_rpm, b.load_torque.fan_speed_rpm));
  // Must stop here on a mismatch, because the loop below indexes both vectors by a's size. ASSERT
  // leaves only this helper: the sense fields are then not compared, while the calling test goes
  // on.
  ASSERT_EQ(a.load_torque.steps.size(), b.load_torque.steps.size());
  for (std::size_t k = 0; k < a.load_torque.steps.size(); ++k) {
    EXPECT_TRUE(near(a.load_torque.steps[k].at_s, b.load_torque.steps[k].at_s));
    EXPECT_TRUE(near(a.load_torque.steps[k].torque_nm, b.load_torque.steps[k].torque_nm));
  }
  EXPECT_TRUE(near(a.sense.volts_per_amp, b.sense.volts_per_amp));
  EXPECT_TRUE(near(a.sense.zero_volts_a, b.sense.zero_volts_a));
  EXPECT_TRUE(near(a.sense.zero_volts_b, b.sense.zero_volts_b));
  EXPECT_TRUE(near(a.sense.noise_rms_volts, b.sense.noise_rms_volts));
  EXPECT_EQ(a.sense.noise_seed, b.sense.noise_seed);
}

// Ties the example file to the default member values: changing a default in either place needs the
// same change in the other. Only the load is set by hand.
TEST(PlantFileTest, TheDefaultExampleIsTheBuiltInPlant) {
  PlantOptions builtin;
  builtin.load = "induction";
  expect_same(vboard::read_plant_file(PLANTS_DIR "/default.toml"), builtin);
}

TEST(PlantFileTest, TheSmallFourPoleExampleReadsItsCircuitAndLoadStep) {
  const PlantOptions o = vboard::read_plant_file(PLANTS_DIR "/small_four_pole.toml");
  EXPECT_EQ(o.load, "induction");
  EXPECT_EQ(o.induction.pole_pairs, 2u);
  EXPECT_DOUBLE_EQ(o.induction.stator_resistance_ohms, 0.30);
  // The options hold a winding's whole inductance, here the sum of two parts: 31.83 mH + 1.273 mH
  // = 33.103 mH.
  EXPECT_DOUBLE_EQ(o.induction.stator_inductance_henries, 31.83e-3 + 1.273e-3);
  ASSERT_EQ(o.load_torque.steps.size(), 1u);
  EXPECT_DOUBLE_EQ(o.load_torque.steps[0].at_s, 0.75);
  EXPECT_DOUBLE_EQ(o.load_torque.steps[0].torque_nm, 0.08);
  // Sections left out keep the built-in values.
  EXPECT_DOUBLE_EQ(o.sense.volts_per_amp, 0.5);
  // The R-L values are filled in even though this file selects the induction motor.
  EXPECT_DOUBLE_EQ(o.rl.resistance_ohms, 3.0);
}

// Round trip through the writer and the parser. The load is "rl", yet the motor fields are
// compared as well, so the written text has to carry the section of the load that is not selected.
TEST(PlantFileTest, WrittenTextReadsBackWithEveryValue) {
  PlantOptions o;
  o.load = "rl";
  o.dc_link_volts = 36.5;
  o.induction.stator_resistance_ohms = 1.25;
  o.induction.rotor_inductance_henries = 0.0512;
  o.induction.pole_pairs = 3;
  // Negative on purpose: the sign has to survive the trip, and the parser must not hold this key
  // to the positive range it demands of resistances and inertia.
  o.induction.initial_speed_rad_s = -12.5;
  o.rl.inductance_henries = 2.5e-3;
  // Filled by position, as is the sense line below. Since o is compared with its own copy read
  // back, reordering the doubles in these structs would shift the values without failing this
  // test.
  o.load_torque = {0.001, {{0.5, 0.02}, {1.0, 0.0}}, 0.004, 1200.0};
  o.sense = {0.25, 1.6, 1.55, 0.002, 99};
  expect_same(vboard::parse_plant(vboard::plant_file_text(o), "written"), o);
}

// A complete valid file; each bad case swaps one line for another.
const std::string kGood = R"(load = "induction"
[dc_link]
voltage_v = 24
[motor]
stator_resistance_ohm = 2.0
rotor_resistance_ohm = 2.0
stator_leakage_inductance_h = 0.008
rotor_leakage_inductance_h = 0.008
magnetising_inductance_h = 0.040
pole_pairs = 2
inertia_kg_m2 = 2e-5
[load_torque]
steps = [ { at_s = 0.5, torque_nm = 0.01 } ]
[sense]
zero_a_v = 1.51
)";

// Replaces the first occurrence only, so the searched text must be unique in kGood or come first.
// It may span line breaks: a replacement with fewer or more lines shifts the line numbers of what
// follows. The check is EXPECT because ASSERT cannot be used in a function that returns a value.
std::string with(const std::string& line, const std::string& replacement) {
  const auto at = kGood.find(line);
  EXPECT_NE(at, std::string::npos) << line;
  return kGood.substr(0, at) + replacement + kGood.substr(at + line.size());
}

TEST(PlantFileTest, EachBadFileGivesOneLineNamingWhereAndTheKey) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // the whole error, after "bad.toml"
  };
  const Case cases[] = {
      {"syntax", with("[motor]", "[motor"), ":4:7: syntax error: "},
      {"unknown key", with("pole_pairs = 2", "pole_pair = 2"),
       ":10: motor.pole_pair: unknown key (known here: stator_resistance_ohm, "},
      {"unknown table", with("[sense]", "[sensor]"), ":14: sensor: unknown key (known here: load, dc_link, "},
      {"integer wanted", with("pole_pairs = 2", "pole_pairs = 2.0"),
       ":10: motor.pole_pairs: must be an integer, got a number"},
      {"number wanted", with("rotor_resistance_ohm = 2.0", "rotor_resistance_ohm = \"2\""),
       ":6: motor.rotor_resistance_ohm: must be a number, got a string"},
      {"table wanted", with("[dc_link]\nvoltage_v = 24", "dc_link = 24"), ":2: dc_link: must be a table, got an integer"},
      {"negative", with("rotor_resistance_ohm = 2.0", "rotor_resistance_ohm = -2"),
       ":6: motor.rotor_resistance_ohm: must be above 0, got -2"},
      {"zero inertia", with("inertia_kg_m2 = 2e-5", "inertia_kg_m2 = 0"),
       ":11: motor.inertia_kg_m2: must be above 0, got 0"},
      {"not finite", with("voltage_v = 24", "voltage_v = nan"), ":3: dc_link.voltage_v: must be finite"},
      {"link above the stage's limit", with("voltage_v = 24", "voltage_v = 400"),
       ":3: dc_link.voltage_v: must be at most 60 (a low-voltage power stage), got 400"},
      {"magnetising above stator inductance",
       with("stator_leakage_inductance_h = 0.008", "stator_inductance_h = 0.03"),
       ":7: motor.stator_inductance_h: 0.03 H is not above motor.magnetising_inductance_h (0.04 H): the leakage "
       "would not be positive"},
      {"both forms", with("rotor_leakage_inductance_h = 0.008", "rotor_leakage_inductance_h = 0.008\nrotor_inductance_h = 0.05"),
       ":9: motor.rotor_inductance_h: give either it or motor.rotor_leakage_inductance_h, not both"},
      {"missing value", with("rotor_resistance_ohm = 2.0\n", ""), ":4: motor.rotor_resistance_ohm: missing"},
      {"missing leakage", with("rotor_leakage_inductance_h = 0.008\n", ""),
       ":4: motor.rotor_leakage_inductance_h: missing (or give motor.rotor_inductance_h)"},
      {"missing load", with("load = \"induction\"\n", ""), ":1: load: missing ("},
      {"missing motor", "load = \"induction\"\n[rl_load]\nresistance_ohm = 1\ninductance_h = 1e-3\n",
       ":1: motor: missing (load \"induction\" needs it)"},
      {"unknown load", with("load = \"induction\"", "load = \"dc\""),
       ":1: load: must be \"induction\", \"rl\" or \"none\", got \"dc\""},
      {"pole pairs", with("pole_pairs = 2", "pole_pairs = 0"), ":10: motor.pole_pairs: must be 1 to 64, got 0"},
      {"sense zero beyond the rails", with("zero_a_v = 1.51", "zero_a_v = 3.4"),
       ":15: sense.zero_a_v: must lie between 0 and 3.3, got 3.4"},
      {"negative step torque", with("torque_nm = 0.01", "torque_nm = -0.01"),
       ":13: load_torque.steps[0].torque_nm: must not be negative, got -0.01"},
      {"step without time", with("at_s = 0.5, ", ""), ":13: load_torque.steps[0].at_s: missing"},
      {"steps not an array", with("steps = [ { at_s = 0.5, torque_nm = 0.01 } ]", "steps = 0.01"),
       ":13: load_torque.steps: must be an array of {at_s, torque_nm} tables, got a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An exception of another type is not caught here; it fails the whole test and skips the
    // remaining cases.
    try {
      vboard::parse_plant(c.text, "bad.toml");
      ADD_FAILURE() << "accepted:\n" << c.text;
    } catch (const PlantFileError& e) {
      const std::string m = e.what();
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
      // rfind with position 0 tests for a prefix. That lets cases stop early, as after "syntax
      // error: " or partway through the list of known keys, and leaves the rest of the wording
      // free.
      EXPECT_EQ(m.rfind("bad.toml" + c.message, 0), 0u) << m;
    }
  }
}

TEST(PlantFileTest, SettingsOverrideTheFileOrTheDefaults) {
  const PlantOptions o = vboard::default_plant(
      {"load=rl", "rl_load.resistance_ohm=4.5", "dc_link.voltage_v=12", "load_torque.steps=[{at_s=0.2, torque_nm=0.01}]",
       "sense.noise_seed=7"});
  // The bare word rl is taken as a string without TOML quotes, unlike '2 3' below, which is
  // refused.
  EXPECT_EQ(o.load, "rl");
  EXPECT_DOUBLE_EQ(o.rl.resistance_ohms, 4.5);
  EXPECT_DOUBLE_EQ(o.dc_link_volts, 12.0);
  ASSERT_EQ(o.load_torque.steps.size(), 1u);
  EXPECT_DOUBLE_EQ(o.load_torque.steps[0].at_s, 0.2);
  EXPECT_EQ(o.sense.noise_seed, 7u);
  EXPECT_DOUBLE_EQ(o.induction.rotor_resistance_ohms, 2.0);  // untouched

  // The other form of a winding's inductance replaces the file's.
  const PlantOptions f = vboard::parse_plant(kGood, "good.toml", {"motor.stator_inductance_h=0.05"});
  // kGood gives the stator's leakage, so merely adding this key would hit the "not both" error;
  // the setting has to displace the leakage key. 0.05 H also stays above the magnetising 0.040 H,
  // as the parser requires.
  EXPECT_DOUBLE_EQ(f.induction.stator_inductance_henries, 0.05);
  // The rotor keeps the file's leakage form: 0.008 + 0.040 = 0.048 H.
  EXPECT_DOUBLE_EQ(f.induction.rotor_inductance_henries, 0.048);

  struct Bad {
    const char* setting;
    const char* message;
  };
  // Errors caused by a setting open with the setting itself instead of a file name and line, even
  // when the value is well formed and only fails the range check, as with the inertia of -1.
  const Bad bad[] = {
      {"motor.pole_pairs", "--plant-set motor.pole_pairs: expected KEY=VALUE"},
      {"motor..x=1", "--plant-set motor..x=1: 'motor..x' is not a dotted key"},
      {"motor.pole_pairs=2 3", "--plant-set motor.pole_pairs=2 3: motor.pole_pairs: '2 3' is not a TOML value"},
      {"motor.pole_pair=2", "--plant-set motor.pole_pair=2: motor.pole_pair: unknown key"},
      {"motor.inertia_kg_m2=-1", "--plant-set motor.inertia_kg_m2=-1: motor.inertia_kg_m2: must be above 0, got -1"},
      {"load.x=1", "--plant-set load.x=1: load is a string, not a table"},
  };
  for (const auto& b : bad) {
    try {
      // Each setting is applied alone to a fresh parse of the valid file, so the error can only
      // come from that setting.
      vboard::parse_plant(kGood, "good.toml", {b.setting});
      ADD_FAILURE() << "accepted " << b.setting;
    } catch (const PlantFileError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(b.message, 0), 0u) << e.what();
    }
  }
  // A file that cannot be opened is reported with the same exception type as bad contents, so
  // callers need a single handler.
  EXPECT_THROW(vboard::read_plant_file("/nonexistent/plant.toml"), PlantFileError);
}

}  // namespace
