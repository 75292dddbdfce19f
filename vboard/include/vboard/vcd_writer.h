#pragma once
// Value Change Dump of pin levels (IEEE 1364 section 18), timescale 1 ns,
// one 1-bit wire per pin; a floating pin is `z`. GTKWave and PulseView read it.
#include <cstdio>
#include <string>
#include <vector>

#include "vboard/board_services.h"

namespace vboard {

class VcdWriter {
 public:
  // Throws std::runtime_error if the file cannot be created.
  VcdWriter(const std::string& path, std::vector<PinId> pins);
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;
  void change(PinId pin, PinDrive drive, Picoseconds when);
  void finish(Picoseconds end);

  // The pins the drive firmware uses: sense inputs, gates, UART, LED.
  static std::vector<PinId> firmware_pins();

 private:
  std::FILE* f_ = nullptr;
  std::vector<PinId> pins_;
  std::vector<char> last_;
  Picoseconds last_time_ns_ = 0;
  bool time_written_ = false;
};

}  // namespace vboard
