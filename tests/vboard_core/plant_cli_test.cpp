// The plant's options of the `vboard` program: the plant file, settings,
// --load and --dc-link over the file, load-torque steps, and their errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "plant_options.h"
#include "vboard/board.h"

namespace vboard::test {
namespace {

PlantOptions plant_of(std::vector<std::string> args) {
  args.insert(args.begin(), {"vboard", "image.elf", "--for", "1ms"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return cli::plant_options(cli::parse(int(argv.size()), argv.data()));
}

TEST(PlantCli, FileSettingsAndOptionsCombineInOrder) {
  const std::string file = PLANTS_DIR "/small_four_pole.toml";
  PlantOptions p = plant_of({"--plant", file, "--dc-link", "12", "--plant-set", "motor.inertia_kg_m2=1e-4",
                             "--load-torque", "0.02@0.5s", "--load-torque", "0.01@1s"});
  EXPECT_EQ(p.load, "induction");
  EXPECT_DOUBLE_EQ(p.dc_link_volts, 12.0);
  EXPECT_DOUBLE_EQ(p.induction.inertia_kg_m2, 1e-4);
  EXPECT_DOUBLE_EQ(p.induction.rotor_resistance_ohms, 0.25);
  // The file's step at 0.75 s between the two from the command line.
  ASSERT_EQ(p.load_torque.steps.size(), 3u);
  EXPECT_DOUBLE_EQ(p.load_torque.steps[0].torque_nm, 0.02);
  EXPECT_DOUBLE_EQ(p.load_torque.steps[1].torque_nm, 0.08);
  EXPECT_DOUBLE_EQ(p.load_torque.steps[2].at_s, 1.0);

  // Without a file: the built-in plant; --load and --dc-link as before.
  p = plant_of({"--load", "rl", "--dc-link", "30"});
  EXPECT_EQ(p.load, "rl");
  EXPECT_DOUBLE_EQ(p.dc_link_volts, 30.0);
  EXPECT_DOUBLE_EQ(p.rl.resistance_ohms, 3.0);
  EXPECT_EQ(plant_of({}).load, "none");
  // --load given overrides the file's load, a setting of it too.
  EXPECT_EQ(plant_of({"--plant", file, "--plant-set", "load=rl", "--load", "induction"}).load, "induction");
  EXPECT_EQ(plant_of({"--plant-trace", "t.csv", "--load", "induction", "--plant-trace-interval", "5ms"}).trace_interval_s,
            0.005);
}

TEST(PlantCli, BadPlantArgumentsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--load-torque", "0.01"}, "--load-torque"},
      {{"--load-torque", "-1@1s", "--load", "induction"}, "'-1' N m is negative"},
      {{"--load-torque", "0.01@1s"}, "--load-torque needs a motor (load \"induction\"), the load is \"none\""},
      {{"--plant-set", "motor.pole_pairs"}, "is not KEY=VALUE"},
      {{"--plant-set", "motor.pole_pairs=0", "--load", "induction"}, "--plant-set motor.pole_pairs=0: motor.pole_pairs: must be 1 to 64, got 0"},
      {{"--plant", "/nonexistent.toml"}, "/nonexistent.toml: cannot open the plant file"},
      {{"--plant-trace", "t.csv"}, "--plant-trace needs a load"},
      {{"--plant-trace-interval", "0.5us"}, "'0.5us' is below 1us"},
  };
  for (const Case& c : cases) {
    try {
      plant_of(c.args);
      ADD_FAILURE() << "accepted " << c.args[0];
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
  }
}

// The trace is written row by row as the plant takes its samples, and holds
// the rows a run that keeps the samples gives; the plant keeps none of them.
TEST(PlantTrace, StreamedRowsAreTheSamplesOfAKeptTrace) {
  if (!std::filesystem::exists(FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  auto run = [](const std::string* path, std::vector<PlantTraceSample>* kept) {
    BoardOptions options;
    options.plant.load = "induction";
    options.plant.trace_interval_s = 0.5e-3;
    Board board(options);
    board.load_elf(FIRMWARE_ELF);
    board.poke_at(5 * kPsPerMs, "uref", 0.6, true);
    std::unique_ptr<cli::PlantTraceWriter> writer;
    if (path) writer = std::make_unique<cli::PlantTraceWriter>(*board.plant(), *path);
    board.run_for(30 * kPsPerMs);
    if (writer) {
      EXPECT_TRUE(board.plant()->trace().empty()) << "samples kept while a sink takes them";
      writer->finish();
    }
    if (kept) *kept = board.plant()->trace();
  };
  // CTest runs it on both engines at once: a file for each process.
  const std::string path = ::testing::TempDir() + "plant_trace_stream_" + std::to_string(getpid()) + ".csv";
  run(&path, nullptr);
  std::vector<PlantTraceSample> kept;
  run(nullptr, &kept);
  ASSERT_GE(kept.size(), 55u);  // one a 0.5 ms up to the plant's last advance
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "time_s,rotor_speed_rpm,airgap_torque_nm,load_torque_nm,ia_a,ib_a,ic_a");
  std::size_t rows = 0;
  for (; std::getline(in, line); ++rows) {
    ASSERT_LT(rows, kept.size());
    const PlantTraceSample& s = kept[rows];
    char want[200];
    std::snprintf(want, sizeof want, "%.6f,%.4f,%.7g,%.7g,%.6g,%.6g,%.6g", s.time_s, s.rotor_speed_rpm,
                  s.airgap_torque_nm, s.load_torque_nm, s.currents_a[0], s.currents_a[1], s.currents_a[2]);
    EXPECT_EQ(line, want) << "row " << rows;
  }
  EXPECT_EQ(rows, kept.size());
  EXPECT_NE(kept.back().currents_a[0], 0.0) << "the motor never drew current";
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace vboard::test
