#pragma once
// Value Change Dump of pin levels (IEEE 1364 section 18), timescale 1 ns.
// One 1-bit wire per pin: the level the chip drives, else the level the
// board applies from outside (the RX line), else `z`. The analog inputs are
// `real` variables in volts ("PA0_volts"), changing at the ADC's samples;
// GTKWave and PulseView plot them as analog traces.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vboard/board_services.h"

namespace vboard {

class VcdWriter {
 public:
  // Throws std::runtime_error if the file cannot be created; finish()
  // throws it if the file could not be written whole.
  VcdWriter(const std::string& path, std::vector<PinId> pins, std::vector<PinId> analog_pins = {});
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;
  // The chip's drive of a pin changed.
  void change(PinId pin, PinDrive drive, Picoseconds when);
  // The level applied from outside the chip changed (nullopt: none).
  void external(PinId pin, std::optional<bool> level, Picoseconds when);
  // An analog input's voltage, as the ADC sampled it.
  void analog(PinId pin, double volts, Picoseconds when);
  void finish(Picoseconds end);

  // The pins the drive firmware uses: sense inputs, gates, UART, LED.
  static std::vector<PinId> firmware_pins();
  // Its analog inputs: the phase-current sense voltages.
  static std::vector<PinId> analog_inputs();

 private:
  void stamp(Picoseconds when);
  void show(std::size_t i, Picoseconds when);
  // Index of `pin` in `pins`' order, or kNoIndex.
  static constexpr std::uint8_t kNoIndex = 0xFF;
  std::uint8_t index_of(const std::vector<std::uint8_t>& table, PinId pin) const;
  // Lines are formatted into out_ and written in large pieces (a change
  // every few hundred nanoseconds of virtual time).
  void put(char c) { out_[used_++] = c; }
  void put(const std::string& s) {
    s.copy(out_.get() + used_, s.size());
    used_ += s.size();
  }
  void put_unsigned(unsigned long long v);
  void flush_if_full();
  void flush();

  std::FILE* f_ = nullptr;
  std::string path_;
  bool write_failed_ = false;
  // Room for kFlushBytes and one more change of any kind (a time stamp, a
  // real value and an identifier are each far below kLineRoom).
  static constexpr std::size_t kFlushBytes = 1 << 16, kLineRoom = 256;
  std::unique_ptr<char[]> out_;
  std::size_t used_ = 0;
  std::vector<PinId> pins_, analog_pins_;
  std::vector<std::string> idents_;  // per variable: the pins, then the analog inputs
  // Pin -> variable index, for ports A to K (16 pins each).
  std::vector<std::uint8_t> pin_index_, analog_index_;
  std::vector<char> drive_, shown_;
  std::vector<std::optional<bool>> external_;
  std::vector<std::optional<double>> volts_;
  Picoseconds last_time_ns_ = 0;
  bool time_written_ = false;
};

}  // namespace vboard
