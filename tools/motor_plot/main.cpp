// motor_plot: draws the plant's time series (vboard --plant-trace) as a
// figure of the motor's speed and torques against time.
//
//   motor_plot --in trace.csv --out motor.png [--title TEXT] [--width PX --height PX]
#include <CLI/CLI.hpp>

#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "chart/chart.h"

namespace {

// Four parallel columns: index i in each vector belongs to the same sample, so read_trace pushes
// to all four or throws before pushing to any.
struct Trace {
  std::vector<double> time_s, speed_rpm, airgap_nm, load_nm;
};

// The columns vboard writes: time_s,rotor_speed_rpm,airgap_torque_nm,load_torque_nm,ia_a,ib_a,ic_a.
Trace read_trace(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot open the trace");
  std::string line;
  // rfind with position 0 is a prefix test, so the current columns after load_torque_nm may change
  // without breaking the reader, while the first four are fixed in name and order.
  if (!std::getline(in, line) || line.rfind("time_s,rotor_speed_rpm,airgap_torque_nm,load_torque_nm", 0) != 0)
    throw std::runtime_error(path + ": not a plant trace (first line is not its header)");
  Trace t;
  for (unsigned row = 2; std::getline(in, line); ++row) {
    std::istringstream fields(line);
    double v[4];
    char comma;
    // Fields past the fourth number are left unread. An empty line fails here too, even at the end
    // of the file.
    if (!(fields >> v[0] >> comma >> v[1] >> comma >> v[2] >> comma >> v[3]))
      throw std::runtime_error(path + ":" + std::to_string(row) + ": not four numbers");
    t.time_s.push_back(v[0]);
    t.speed_rpm.push_back(v[1]);
    t.airgap_nm.push_back(v[2]);
    t.load_nm.push_back(v[3]);
  }
  if (t.time_s.empty()) throw std::runtime_error(path + ": no samples");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Draws the motor's speed and torques from a vboard --plant-trace file.", "motor_plot");
  std::string in, out, title = "Motor: speed and torque";
  int width = 1000, height = 640;
  app.add_option("--in", in, "the trace (CSV from vboard --plant-trace)")->required();
  app.add_option("--out", out, "the figure: .png or .svg")->required();
  app.add_option("--title", title, "title of the figure");
  app.add_option("--width", width, "pixels (PNG) or points (SVG)")->check(CLI::Range(16, 16384));
  app.add_option("--height", height, "pixels (PNG) or points (SVG)")->check(CLI::Range(16, 16384));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a ParseError; exit prints the right text and gives the
    // exit code for either case.
    return app.exit(e);
  }
  try {
    const Trace t = read_trace(in);
    chart::Figure fig;
    fig.title = title;
    fig.width = width;
    fig.height = height;
    chart::Panel& speed = fig.add_panel();
    speed.title = "rotor speed";
    speed.x = {"time", "s"};
    speed.y = {"speed", "rpm"};
    // The series takes its vectors by value, so the figure holds its own copies of the trace.
    speed.series.emplace_back("rotor", t.time_s, t.speed_rpm, chart::palette(0));
    chart::Panel& torque = fig.add_panel();
    torque.title = "torque (means over each sample interval)";
    torque.x = {"time", "s"};
    torque.y = {"torque", "N m"};
    // Colours are given because a panel's defaults start again at palette(0), which would repeat
    // the rotor's colour here.
    torque.series.emplace_back("air gap", t.time_s, t.airgap_nm, chart::palette(1));
    torque.series.emplace_back("load", t.time_s, t.load_nm, chart::palette(2));
    chart::write(fig, out);
  } catch (const std::exception& e) {
    std::cerr << "motor_plot: " << e.what() << "\n";
    // An unreadable trace, an output name with another extension and a failed write all end here
    // with exit code 2.
    return 2;
  }
  return 0;
}
