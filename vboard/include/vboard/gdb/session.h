#pragma once
// One debugger connection: the packet layer (acknowledgments, retransmission,
// no-ack mode) and the commands of the GDB remote serial protocol, over a
// Target. No I/O of its own: the server feeds it the client's bytes and
// sends what it produces, so the whole protocol is testable without a
// socket or a core.

#include <cstddef>
#include <string>
#include <string_view>

#include "vboard/gdb/packet.h"
#include "vboard/gdb/target.h"

namespace vboard::gdb {

class Session {
 public:
  // Largest packet payload accepted and announced (qSupported PacketSize).
  static constexpr std::size_t kPacketSize = 16384;

  explicit Session(Target& target) : target_(target), reader_(kPacketSize) {}

  // Bytes from the client.
  void receive(std::string_view bytes);
  // Bytes for the client produced since the last call.
  std::string take_output();

  // The target stopped after resume() (or the run reached its end).
  void stopped(const StopReason& why);

  bool running() const { return running_; }
  // The client asked to end the run (k outside extended mode; any k or
  // vKill leaves killed() true).
  bool end_requested() const { return end_requested_; }
  bool killed() const { return killed_; }
  bool detached() const { return detached_; }
  bool extended() const { return extended_; }
  bool no_ack() const { return no_ack_; }

  // Counters for the run summary and the tests.
  std::size_t packets() const { return packets_; }
  std::size_t bad_packets() const { return bad_packets_; }
  std::size_t retransmissions() const { return retransmissions_; }

 private:
  void handle(const std::string& p);
  void reply(std::string_view payload, bool rle = false);
  void stop_reply(const StopReason& why);
  std::string read_registers_hex();
  bool write_registers_hex(std::string_view hex);
  std::string read_register_hex(unsigned n);
  void memory_read(std::string_view args);
  void memory_write(std::string_view args, bool binary);
  void breakpoint(std::string_view args, bool insert);
  void query(const std::string& p);
  void xfer(std::string_view args);
  void monitor(std::string_view hex);
  void v_packet(const std::string& p);
  void resume(bool step, std::string_view address);

  Target& target_;
  PacketReader reader_;
  std::string out_;
  std::string last_sent_;  // kept for a retransmission until acknowledged
  bool no_ack_ = false;
  bool running_ = false;
  bool extended_ = false;
  bool end_requested_ = false;
  bool killed_ = false;
  bool detached_ = false;
  StopReason last_stop_{};
  std::size_t packets_ = 0, bad_packets_ = 0, retransmissions_ = 0;
};

}  // namespace vboard::gdb
