#include "vboard/vcd_writer.h"

#include <algorithm>
#include <stdexcept>

namespace vboard {
namespace {
char level_char(PinDrive d) { return d == PinDrive::kHigh ? '1' : d == PinDrive::kLow ? '0' : 'z'; }
// VCD identifiers: printable ASCII from '!'.
std::string ident(std::size_t i) {
  std::string s;
  do {
    s.push_back(char('!' + i % 94));
    i /= 94;
  } while (i);
  return s;
}
}  // namespace

std::vector<PinId> VcdWriter::firmware_pins() {
  return {{'A', 0}, {'A', 1}, {'A', 8}, {'A', 9}, {'A', 10}, {'A', 11}, {'A', 15},
          {'B', 3}, {'B', 5}, {'B', 13}, {'B', 14}, {'B', 15}, {'C', 13}};
}

std::vector<PinId> VcdWriter::analog_inputs() { return {{'A', 0}, {'A', 1}}; }

VcdWriter::VcdWriter(const std::string& path, std::vector<PinId> pins, std::vector<PinId> analog_pins)
    : pins_(std::move(pins)), analog_pins_(std::move(analog_pins)) {
  f_ = std::fopen(path.c_str(), "w");
  if (!f_) throw std::runtime_error("cannot create VCD file " + path);
  drive_.assign(pins_.size(), 'z');
  shown_.assign(pins_.size(), 'z');
  external_.assign(pins_.size(), std::nullopt);
  volts_.assign(analog_pins_.size(), std::nullopt);
  std::fprintf(f_, "$date virtual board run $end\n$version vboard $end\n$timescale 1 ns $end\n");
  std::fprintf(f_, "$scope module board $end\n");
  for (std::size_t i = 0; i < pins_.size(); ++i)
    std::fprintf(f_, "$var wire 1 %s %s $end\n", ident(i).c_str(), pins_[i].name().c_str());
  for (std::size_t i = 0; i < analog_pins_.size(); ++i)
    std::fprintf(f_, "$var real 64 %s %s_volts $end\n", ident(pins_.size() + i).c_str(),
                 analog_pins_[i].name().c_str());
  std::fprintf(f_, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
  for (std::size_t i = 0; i < pins_.size(); ++i) std::fprintf(f_, "z%s\n", ident(i).c_str());
  for (std::size_t i = 0; i < analog_pins_.size(); ++i) std::fprintf(f_, "r0 %s\n", ident(pins_.size() + i).c_str());
  std::fprintf(f_, "$end\n");
}

VcdWriter::~VcdWriter() {
  if (f_) std::fclose(f_);
}

void VcdWriter::stamp(Picoseconds when) {
  const Picoseconds ns = std::max(when / kPsPerNs, last_time_ns_);  // times never decrease in a VCD
  if (!time_written_ || ns != last_time_ns_) {
    std::fprintf(f_, "#%llu\n", static_cast<unsigned long long>(ns));
    last_time_ns_ = ns;
    time_written_ = true;
  }
}

void VcdWriter::show(std::size_t i, Picoseconds when) {
  const char c = drive_[i] != 'z' ? drive_[i] : external_[i] ? (*external_[i] ? '1' : '0') : 'z';
  if (shown_[i] == c) return;
  shown_[i] = c;
  stamp(when);
  std::fprintf(f_, "%c%s\n", c, ident(i).c_str());
}

void VcdWriter::change(PinId pin, PinDrive drive, Picoseconds when) {
  const auto it = std::find(pins_.begin(), pins_.end(), pin);
  if (it == pins_.end() || !f_) return;
  const std::size_t i = std::size_t(it - pins_.begin());
  drive_[i] = level_char(drive);
  show(i, when);
}

void VcdWriter::external(PinId pin, std::optional<bool> level, Picoseconds when) {
  const auto it = std::find(pins_.begin(), pins_.end(), pin);
  if (it == pins_.end() || !f_) return;
  const std::size_t i = std::size_t(it - pins_.begin());
  external_[i] = level;
  show(i, when);
}

void VcdWriter::analog(PinId pin, double volts, Picoseconds when) {
  const auto it = std::find(analog_pins_.begin(), analog_pins_.end(), pin);
  if (it == analog_pins_.end() || !f_) return;
  const std::size_t i = std::size_t(it - analog_pins_.begin());
  if (volts_[i] && *volts_[i] == volts) return;
  volts_[i] = volts;
  stamp(when);
  std::fprintf(f_, "r%.17g %s\n", volts, ident(pins_.size() + i).c_str());
}

void VcdWriter::finish(Picoseconds end) {
  if (!f_) return;
  const Picoseconds ns = std::max(end / kPsPerNs, last_time_ns_);
  std::fprintf(f_, "#%llu\n", static_cast<unsigned long long>(ns));
  std::fclose(f_);
  f_ = nullptr;
}

}  // namespace vboard
