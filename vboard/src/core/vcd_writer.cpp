/*
 * Records pin levels and analog voltages of a run as a VCD text file. The constructor checks the
 * pin lists, opens the file and writes the header. After that, change, external and analog look
 * the pin up in a table, skip values that are already shown, and append a time line and a value
 * line to a memory buffer that is flushed as it fills. Times given to them should not go
 * backwards, as earlier ones are raised to the last time written. Call finish at the end: it adds
 * the closing time and reports write errors, which the destructor does not.
 */
#include "vboard/vcd_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace vboard {
namespace {
char level_char(PinDrive d) { return d == PinDrive::kHigh ? '1' : d == PinDrive::kLow ? '0' : 'z'; }
// VCD identifiers: printable ASCII from '!'.
std::string ident(std::size_t i) {
  std::string s;
  // The lowest base-94 digit comes first: 0 is "!", 93 is "~", and 94 takes two characters.
  // Testing at the end gives index 0 its one character.
  do {
    s.push_back(char('!' + i % 94));
    i /= 94;
  } while (i);
  return s;
}
constexpr unsigned kPorts = 11;  // A to K
constexpr unsigned kPinsPerPort = 16;

// Maps port and pin to a position in the list, so that a lookup costs one array access: B3 is at 1
// * 16 + 3 = 19. If a pin is listed twice, the first entry counts.
std::vector<std::uint8_t> index_table(const std::vector<PinId>& pins) {
  // 0xFF marks a pin that is not traced, so it can't also serve as an index.
  if (pins.size() >= 0xFF) throw std::invalid_argument("VCD: too many pins");
  std::vector<std::uint8_t> t(kPorts * kPinsPerPort, 0xFF);
  for (std::size_t i = 0; i < pins.size(); ++i) {
    const unsigned port = unsigned(pins[i].port - 'A');
    if (port < kPorts && pins[i].pin < kPinsPerPort && t[port * kPinsPerPort + pins[i].pin] == 0xFF)
      t[port * kPinsPerPort + pins[i].pin] = std::uint8_t(i);
  }
  return t;
}
}  // namespace

// Untraced pins come back as the table's 0xFF, which callers compare with kNoIndex, so the two
// values have to agree. A port letter below 'A' wraps to a large number and fails the range test.
std::uint8_t VcdWriter::index_of(const std::vector<std::uint8_t>& table, PinId pin) const {
  const unsigned port = unsigned(pin.port - 'A');
  if (port >= kPorts || pin.pin >= kPinsPerPort) return kNoIndex;
  return table[port * kPinsPerPort + pin.pin];
}

void VcdWriter::put_unsigned(unsigned long long v) {
  // Two digits at a time from the end (a time stamp every few hundred ns).
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // 20 digits hold the largest 64-bit value. The number is built from the right: 12345 stores 45,
  // then 23, then the single 1.
  char digits[20];
  char* p = digits + sizeof digits;
  while (v >= 100) {
    const unsigned pair = unsigned(v % 100);
    v /= 100;
    p -= 2;
    std::memcpy(p, kPairs + 2 * pair, 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * v, 2);
  } else {
    *--p = char('0' + v);
  }
  const std::size_t n = std::size_t(digits + sizeof digits - p);
  // No room check here: the buffer has kLineRoom bytes beyond the flush mark, and callers flush
  // after a complete record. A time line and value line together must fit in that reserve.
  std::memcpy(out_.get() + used_, p, n);
  used_ += n;
}

void VcdWriter::flush_if_full() {
  if (used_ >= kFlushBytes) flush();
}

void VcdWriter::flush() {
  if (!f_ || used_ == 0) return;
  // The failure is remembered for finish to report. The buffer is emptied even so, or it would
  // overrun as the run goes on.
  if (std::fwrite(out_.get(), 1, used_, f_) != used_) write_failed_ = true;
  used_ = 0;
}

std::vector<PinId> VcdWriter::firmware_pins() {
  return {{'A', 0}, {'A', 1}, {'A', 8}, {'A', 9}, {'A', 10}, {'A', 11}, {'A', 15},
          {'B', 3}, {'B', 5}, {'B', 13}, {'B', 14}, {'B', 15}, {'C', 13}};
}

std::vector<PinId> VcdWriter::analog_inputs() { return {{'A', 0}, {'A', 1}}; }

VcdWriter::VcdWriter(const std::string& path, std::vector<PinId> pins, std::vector<PinId> analog_pins)
    : path_(path), pins_(std::move(pins)), analog_pins_(std::move(analog_pins)) {
  // The checks come before fopen, so a refused pin list neither creates a file nor leaves one
  // open; the destructor does not run when a constructor throws.
  pin_index_ = index_table(pins_);
  analog_index_ = index_table(analog_pins_);
  for (std::size_t i = 0; i < pins_.size() + analog_pins_.size(); ++i) idents_.push_back(ident(i));
  for (const std::string& id : idents_)
    if (id.size() > 8) throw std::invalid_argument("VCD: too many variables");
  out_ = std::make_unique<char[]>(kFlushBytes + kLineRoom);
  f_ = std::fopen(path.c_str(), "w");
  if (!f_) throw std::runtime_error("cannot create VCD file " + path);
  drive_.assign(pins_.size(), 'z');
  // Has to match the z values written under $dumpvars, because show leaves out a level equal to
  // the one shown.
  shown_.assign(pins_.size(), 'z');
  external_.assign(pins_.size(), std::nullopt);
  // Left empty although the header says 0, so the first sample is written whatever its value.
  volts_.assign(analog_pins_.size(), std::nullopt);
  std::fprintf(f_, "$date virtual board run $end\n$version vboard $end\n$timescale 1 ns $end\n");
  std::fprintf(f_, "$scope module board $end\n");
  for (std::size_t i = 0; i < pins_.size(); ++i)
    std::fprintf(f_, "$var wire 1 %s %s $end\n", ident(i).c_str(), pins_[i].name().c_str());
  // Analog variables continue the numbering after the pins. A pin in both lists, as A0 is by
  // default, thus gets two separate identifiers.
  for (std::size_t i = 0; i < analog_pins_.size(); ++i)
    std::fprintf(f_, "$var real 64 %s %s_volts $end\n", ident(pins_.size() + i).c_str(),
                 analog_pins_[i].name().c_str());
  std::fprintf(f_, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
  for (std::size_t i = 0; i < pins_.size(); ++i) std::fprintf(f_, "z%s\n", ident(i).c_str());
  for (std::size_t i = 0; i < analog_pins_.size(); ++i) std::fprintf(f_, "r0 %s\n", ident(pins_.size() + i).c_str());
  std::fprintf(f_, "$end\n");
}

// Keeps the trace of a run that ended without finish. After finish the handle is null and nothing
// is left to do.
VcdWriter::~VcdWriter() {
  if (!f_) return;
  flush();
  std::fclose(f_);
}

void VcdWriter::stamp(Picoseconds when) {
  const Picoseconds ns = std::max(when / kPsPerNs, last_time_ns_);  // times never decrease in a VCD
  // Changes within the same nanosecond share one time line.
  if (!time_written_ || ns != last_time_ns_) {
    put('#');
    put_unsigned(ns);
    put('\n');
    last_time_ns_ = ns;
    time_written_ = true;
  }
}

void VcdWriter::show(std::size_t i, Picoseconds when) {
  // The board's own drive wins, and an outside level shows while the pin is released. The outside
  // level stays stored, so it reappears when the drive goes back to 'z'.
  const char c = drive_[i] != 'z' ? drive_[i] : external_[i] ? (*external_[i] ? '1' : '0') : 'z';
  if (shown_[i] == c) return;
  shown_[i] = c;
  // Stamped after the equality test, so that a call without a visible change leaves no bare time
  // line behind.
  stamp(when);
  put(c);
  put(idents_[i]);
  put('\n');
  flush_if_full();
}

void VcdWriter::change(PinId pin, PinDrive drive, Picoseconds when) {
  const std::uint8_t i = index_of(pin_index_, pin);
  // After finish the handle is null, and late events are dropped here.
  if (i == kNoIndex || !f_) return;
  drive_[i] = level_char(drive);
  show(i, when);
}

void VcdWriter::external(PinId pin, std::optional<bool> level, Picoseconds when) {
  const std::uint8_t i = index_of(pin_index_, pin);
  if (i == kNoIndex || !f_) return;
  external_[i] = level;
  show(i, when);
}

void VcdWriter::analog(PinId pin, double volts, Picoseconds when) {
  const std::uint8_t i = index_of(analog_index_, pin);
  if (i == kNoIndex || !f_) return;
  if (volts_[i] && *volts_[i] == volts) return;
  volts_[i] = volts;
  stamp(when);
  // to_chars with a precision formats as printf's %.17g does.
  char buf[40];
  // to_chars writes no terminating null, so the length is taken from the pointer it returns.
  const auto r = std::to_chars(buf, buf + sizeof buf, volts, std::chars_format::general, 17);
  put('r');
  const std::size_t n = std::size_t(r.ptr - buf);
  std::memcpy(out_.get() + used_, buf, n);
  used_ += n;
  put(' ');
  put(idents_[pins_.size() + i]);
  put('\n');
  flush_if_full();
}

void VcdWriter::finish(Picoseconds end) {
  if (!f_) return;
  const Picoseconds ns = std::max(end / kPsPerNs, last_time_ns_);
  // Written without going through stamp, so the trace extends to the end of the run even if
  // nothing changed by then.
  put('#');
  put_unsigned(ns);
  put('\n');
  flush();
  // The error flag must be read before fclose ends the stream's life. fclose is checked as well,
  // since data still held by stdio may fail to reach the file at that point.
  const bool failed = write_failed_ || std::ferror(f_) != 0;
  const bool closed = std::fclose(f_) == 0;
  // Cleared before the throw, so the destructor does not close the stream a second time and
  // another finish returns at once.
  f_ = nullptr;
  if (failed || !closed) throw std::runtime_error("cannot write VCD file " + path_);
}

}  // namespace vboard
