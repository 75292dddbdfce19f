// Load and store group: single loads and stores with every addressing mode
// (immediate offset, pre- and post-indexed, register offset with shift,
// literal, unprivileged), LDRD/STRD, LDM/STM/PUSH/POP and the exclusives
// LDREX/STREX (B, H, word) with the local monitor (Armv7-M A5.2.4, A5.2.5,
// A5.3.5-A5.3.10, A3.4).

#include "native.h"

namespace vboard::cpu::native {
namespace {

using cycle_costs::kLoad;
using cycle_costs::kStore;

// Address of an immediate-offset access and the written-back base
// (A6.7.42 LDR (immediate): offset_addr, address, wback).
inline std::uint32_t offset_address(const Cpu& c, const Insn& in, std::uint32_t& wb) {
  const std::uint32_t base = c.r[in.rn];
  const std::uint32_t offset_addr = (in.flags & am::kAdd) ? base + in.imm : base - in.imm;
  wb = offset_addr;
  return (in.flags & am::kIndex) ? offset_addr : base;
}

enum Width : std::uint8_t { kByte, kHalf, kWord, kSignedByte, kSignedHalf };

template <Width W>
std::uint32_t load(Cpu& c, std::uint32_t a) {
  switch (W) {
    case kByte: return c.read8(a);
    case kHalf: return c.read16(a);
    case kWord: return c.read32(a);
    case kSignedByte: return SignExtend(c.read8(a), 8);
    default: return SignExtend(c.read16(a), 16);
  }
}

// LDR<W> Rt, [Rn, #+/-imm]{!} / [Rn], #+/-imm; Rt = PC: LoadWritePC.
template <Width W>
void op_load_imm(Cpu& c, const Insn& in) {
  std::uint32_t wb = 0;
  const std::uint32_t a = offset_address(c, in, wb);
  const std::uint32_t v = load<W>(c, a);
  if (in.flags & am::kWback) c.r[in.rn] = wb;
  if (in.rd == 15)
    c.bx_write_pc(v);
  else
    c.r[in.rd] = v;
}

// LDR<W> Rt, [Rn, Rm, LSL #n].
template <Width W>
void op_load_reg(Cpu& c, const Insn& in) {
  const std::uint32_t v = load<W>(c, c.r[in.rn] + (c.r[in.rm] << in.shift_n));
  if (in.rd == 15)
    c.bx_write_pc(v);
  else
    c.r[in.rd] = v;
}

// LDR<W> Rt, [PC, #+/-imm]: address known at decode.
template <Width W>
void op_load_literal(Cpu& c, const Insn& in) {
  const std::uint32_t v = load<W>(c, in.imm);
  if (in.rd == 15)
    c.bx_write_pc(v);
  else
    c.r[in.rd] = v;
}

template <Width W>
void store(Cpu& c, std::uint32_t a, std::uint32_t v) {
  if (W == kByte)
    c.write8(a, v & 0xFF);
  else if (W == kHalf)
    c.write16(a, v & 0xFFFF);
  else
    c.write32(a, v);
}

template <Width W>
void op_store_imm(Cpu& c, const Insn& in) {
  std::uint32_t wb = 0;
  const std::uint32_t a = offset_address(c, in, wb);
  store<W>(c, a, c.r[in.rd]);
  if (in.flags & am::kWback) c.r[in.rn] = wb;
}

template <Width W>
void op_store_reg(Cpu& c, const Insn& in) {
  store<W>(c, c.r[in.rn] + (c.r[in.rm] << in.shift_n), c.r[in.rd]);
}

// The same accesses threaded with their inline path alone: SRAM or flash
// (a store: SRAM), aligned, Rt not the PC. Anything else runs the general
// handler above from the start (nothing has changed yet), so faults,
// devices, watchpoints and stores into decoded code behave as there.
constexpr unsigned width_bytes(Width w) { return w == kWord ? 4 : (w == kHalf || w == kSignedHalf) ? 2 : 1; }
template <Width W>
std::uint32_t extend(std::uint32_t v) {
  if constexpr (W == kSignedByte) return SignExtend(v, 8);
  if constexpr (W == kSignedHalf) return SignExtend(v, 16);
  return v;
}

// The general path of those accesses out of line, from the address the
// inline path worked out (nothing has changed yet): a device register of the
// region last accessed straight to its handler, everything else (faults,
// watchpoints, unaligned accesses, stores into decoded code) through the
// full memory access. `wb`: the written-back base where the record has one.
template <Width W>
[[gnu::noinline]] void load_general(Cpu& c, const Insn& in, std::uint32_t a, std::uint32_t wb) {
  EnterRecord(c, in);
  std::uint32_t v;
  if (c.device_read(a, width_bytes(W), v))
    v = extend<W>(v);
  else
    v = load<W>(c, a);
  if (in.flags & am::kWback) c.r[in.rn] = wb;
  if (in.rd == 15)
    c.bx_write_pc(v);
  else
    c.r[in.rd] = v;
  if (c.branched_) return c.leave_taken(in);
  return ContinueChain(c, in);
}
template <Width W>
[[gnu::noinline]] void store_general(Cpu& c, const Insn& in, std::uint32_t a, std::uint32_t v, std::uint32_t wb) {
  EnterRecord(c, in);
  if (!c.device_write(a, v, width_bytes(W))) store<W>(c, a, v);
  if (in.flags & am::kWback) c.r[in.rn] = wb;
  if (c.branched_) return c.leave_taken(in);
  return ContinueChain(c, in);
}

// Registers come from the forwarded one where it is named (see Handler);
// a load passes its result on the same way, a store without writeback the
// forwarded register it was given.
struct Forwarded {
  const Cpu& c;
  std::uint32_t value, reg;
  std::uint32_t operator()(unsigned i) const { return i == reg ? value : c.r[i]; }
};

template <Width W, bool OFFSET>
void load_imm_miss(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg, std::uint32_t a,
                   std::uint32_t wb);
template <Width W, bool OFFSET>
void store_imm_miss(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg, std::uint32_t a,
                    std::uint32_t v, std::uint32_t wb);

// OFFSET: the form [Rn, #+imm] (index, add, no writeback), by far the most
// common, with its addressing fixed; the other forms test their flags.
// `offset` is Rn +/- imm (the writeback value), `address` the one accessed.
template <bool OFFSET>
struct ImmAddress {
  [[gnu::always_inline]] ImmAddress(const Insn& in, std::uint32_t base)
      : offset((OFFSET || (in.flags & am::kAdd)) ? base + in.imm : base - in.imm),
        address((OFFSET || (in.flags & am::kIndex)) ? offset : base) {}
  std::uint32_t offset, address;
};

// The bits of Rt a store of width W writes.
template <Width W>
constexpr std::uint32_t store_value(std::uint32_t t) {
  return W == kByte ? t & 0xFF : W == kHalf ? t & 0xFFFF : t;
}

template <Width W, bool OFFSET>
void op_load_imm_fast(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  const Forwarded reg{c, fwd_value, fwd_reg};
  const ImmAddress<OFFSET> at(in, reg(in.rn));
  const std::uint32_t offset_addr = at.offset, a = at.address;
  std::uint32_t v;
  if (!c.fast_read(a, width_bytes(W), v))  // Rt is not the PC (load_to_pc)
    return load_imm_miss<W, OFFSET>(c, in, fwd_value, fwd_reg, a, offset_addr);
  if (!OFFSET && (in.flags & am::kWback)) c.r[in.rn] = offset_addr;
  v = extend<W>(v);
  c.r[in.rd] = v;
  return ContinueChainWith(c, in, v, in.rd);
}

// A record whose access found a device register runs this entry from then
// on: that device access first, with no inline memory path tried before
// it. The device's port (Cpu::port_read) takes it while the address stays
// inside that device; any other address takes the miss path, which finds
// its port, else the device region of the access before (Cpu::device_read),
// else the record's usual entry.
template <Width W, bool OFFSET>
void load_device_miss(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg, std::uint32_t a,
                      std::uint32_t wb);
template <Width W, bool OFFSET>
void op_load_imm_device(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  const Forwarded reg{c, fwd_value, fwd_reg};
  const ImmAddress<OFFSET> at(in, reg(in.rn));
  const std::uint32_t offset_addr = at.offset, a = at.address;
  EnterRecord(c, in);
  std::uint32_t v;
  // A record without a port (its handler offers none) takes the device
  // region of the access before.
  if (!(in.value ? c.port_read(in.value, a, width_bytes(W), v) : c.device_read(a, width_bytes(W), v))) [[unlikely]]
    return load_device_miss<W, OFFSET>(c, in, fwd_value, fwd_reg, a, offset_addr);
  if (!OFFSET && (in.flags & am::kWback)) c.r[in.rn] = offset_addr;
  c.r[in.rd] = extend<W>(v);
  if (c.branched_) return c.leave_taken(in);
  return ContinueChain(c, in);
}

// The record's entry becomes `to` where it was `from` (a conditional
// record's or one behind op_with_pc: its inner handler). The records lie
// in their block's (non-const) array.
inline void redirect(const Insn& in, Handler from, Handler to) {
  Insn& self = const_cast<Insn&>(in);
  (self.fn == from ? self.fn : self.inner) = to;
}
inline void set_port(const Insn& in, std::uint32_t port) { const_cast<Insn&>(in).value = port; }

template <Width W, bool OFFSET>
[[gnu::noinline]] void load_device_miss(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg,
                                        std::uint32_t a, std::uint32_t wb) {
  std::uint32_t v = 0;
  if (const std::uint32_t port = c.find_port(a, width_bytes(W))) {
    set_port(in, port);
    c.port_read(port, a, width_bytes(W), v);
  } else if (!c.device_read(a, width_bytes(W), v)) {
    return op_load_imm_fast<W, OFFSET>(c, in, fwd_value, fwd_reg);
  }
  if (!OFFSET && (in.flags & am::kWback)) c.r[in.rn] = wb;
  c.r[in.rd] = extend<W>(v);
  if (c.branched_) return c.leave_taken(in);
  return ContinueChain(c, in);
}

template <Width W, bool OFFSET>
[[gnu::noinline]] void load_imm_miss(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg,
                                     std::uint32_t a, std::uint32_t wb) {
  if (in.rd != 15) {
    const std::uint32_t port = c.find_port(a, width_bytes(W));
    if (port || c.in_device_window(a, width_bytes(W))) {
      set_port(in, port);
      redirect(in, op_load_imm_fast<W, OFFSET>, op_load_imm_device<W, OFFSET>);
      return op_load_imm_device<W, OFFSET>(c, in, fwd_value, fwd_reg);
    }
  }
  return load_general<W>(c, in, a, wb);
}

template <Width W>
void op_load_reg_fast(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  const Forwarded reg{c, fwd_value, fwd_reg};
  std::uint32_t v;
  const std::uint32_t a = reg(in.rn) + (reg(in.rm) << in.shift_n);
  if (!c.fast_read(a, width_bytes(W), v)) return load_general<W>(c, in, a, 0);  // no writeback; Rt not the PC
  v = extend<W>(v);
  c.r[in.rd] = v;
  return ContinueChainWith(c, in, v, in.rd);
}

// A literal in flash: its first run keeps the value in the record and
// makes the record a move of it (Cpu::rom_constant: flash changes only
// behind the engine's back, which drops every decoded block); a watchpoint
// set since then takes the general path, which shows it the read.
template <Width W>
void op_load_constant(Cpu& c, const Insn& in, std::uint32_t, std::uint32_t) {
  if (c.watching()) [[unlikely]] return load_general<W>(c, in, in.imm, 0);
  c.r[in.rd] = in.value;
  return ContinueChainWith(c, in, in.value, in.rd);
}

template <Width W>
void op_load_literal_fast(Cpu& c, const Insn& in, std::uint32_t, std::uint32_t) {
  std::uint32_t v;
  if (in.rd != 15 && c.rom_constant(in.imm, width_bytes(W), v)) {
    // The records lie in their block's (non-const) array; a conditional
    // record runs this handler as its `inner` one.
    Insn& self = const_cast<Insn&>(in);
    self.value = extend<W>(v);
    (self.fn == op_load_literal_fast<W> ? self.fn : self.inner) = op_load_constant<W>;
    c.r[in.rd] = self.value;
    return ContinueChainWith(c, in, self.value, in.rd);
  }
  if (in.rd == 15 || !c.fast_read(in.imm, width_bytes(W), v)) return load_general<W>(c, in, in.imm, 0);
  v = extend<W>(v);
  c.r[in.rd] = v;
  return ContinueChainWith(c, in, v, in.rd);
}

template <Width W, bool OFFSET>
void op_store_imm_fast(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  const Forwarded reg{c, fwd_value, fwd_reg};
  const ImmAddress<OFFSET> at(in, reg(in.rn));
  const std::uint32_t offset_addr = at.offset, a = at.address;
  const std::uint32_t t = reg(in.rd);
  const std::uint32_t v = store_value<W>(t);
  if (!c.fast_write(a, v, width_bytes(W))) return store_imm_miss<W, OFFSET>(c, in, fwd_value, fwd_reg, a, v, offset_addr);
  if (!OFFSET && (in.flags & am::kWback)) {
    c.r[in.rn] = offset_addr;
    return ContinueChain(c, in);
  }
  return ContinueChainWith(c, in, fwd_value, fwd_reg);
}

// The store's entry once its access found a device register (as
// op_load_imm_device).
template <Width W, bool OFFSET>
void store_device_miss(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg, std::uint32_t a,
                       std::uint32_t v, std::uint32_t wb);
template <Width W, bool OFFSET>
void op_store_imm_device(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  const Forwarded reg{c, fwd_value, fwd_reg};
  const ImmAddress<OFFSET> at(in, reg(in.rn));
  const std::uint32_t offset_addr = at.offset, a = at.address;
  const std::uint32_t t = reg(in.rd);
  const std::uint32_t v = store_value<W>(t);
  EnterRecord(c, in);
  if (!(in.value ? c.port_write(in.value, a, v, width_bytes(W)) : c.device_write(a, v, width_bytes(W)))) [[unlikely]]
    return store_device_miss<W, OFFSET>(c, in, fwd_value, fwd_reg, a, v, offset_addr);
  if (!OFFSET && (in.flags & am::kWback)) c.r[in.rn] = offset_addr;
  if (c.branched_) return c.leave_taken(in);
  return ContinueChain(c, in);
}

template <Width W, bool OFFSET>
[[gnu::noinline]] void store_device_miss(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg,
                                         std::uint32_t a, std::uint32_t v, std::uint32_t wb) {
  if (const std::uint32_t port = c.find_port(a, width_bytes(W))) {
    set_port(in, port);
    c.port_write(port, a, v, width_bytes(W));
  } else if (!c.device_write(a, v, width_bytes(W))) {
    return op_store_imm_fast<W, OFFSET>(c, in, fwd_value, fwd_reg);
  }
  if (!OFFSET && (in.flags & am::kWback)) c.r[in.rn] = wb;
  if (c.branched_) return c.leave_taken(in);
  return ContinueChain(c, in);
}

template <Width W, bool OFFSET>
[[gnu::noinline]] void store_imm_miss(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg,
                                      std::uint32_t a, std::uint32_t v, std::uint32_t wb) {
  const std::uint32_t port = c.find_port(a, width_bytes(W));
  if (port || c.in_device_window(a, width_bytes(W))) {
    set_port(in, port);
    redirect(in, op_store_imm_fast<W, OFFSET>, op_store_imm_device<W, OFFSET>);
    return op_store_imm_device<W, OFFSET>(c, in, fwd_value, fwd_reg);
  }
  return store_general<W>(c, in, a, v, wb);
}

template <Width W>
void op_store_reg_fast(Cpu& c, const Insn& in, std::uint32_t fwd_value, std::uint32_t fwd_reg) {
  const Forwarded reg{c, fwd_value, fwd_reg};
  const std::uint32_t t = reg(in.rd);
  const std::uint32_t v = store_value<W>(t);
  const std::uint32_t a = reg(in.rn) + (reg(in.rm) << in.shift_n);
  if (!c.fast_write(a, v, width_bytes(W))) return store_general<W>(c, in, a, v, 0);
  return ContinueChainWith(c, in, fwd_value, fwd_reg);
}

Handler load_imm(Width w, bool offset) {
  static constexpr Handler k[2][5] = {
      {op_load_imm_fast<kByte, false>, op_load_imm_fast<kHalf, false>, op_load_imm_fast<kWord, false>,
       op_load_imm_fast<kSignedByte, false>, op_load_imm_fast<kSignedHalf, false>},
      {op_load_imm_fast<kByte, true>, op_load_imm_fast<kHalf, true>, op_load_imm_fast<kWord, true>,
       op_load_imm_fast<kSignedByte, true>, op_load_imm_fast<kSignedHalf, true>}};
  return k[offset][w];
}
Handler load_reg(Width w) {
  static constexpr Handler k[] = {op_load_reg_fast<kByte>, op_load_reg_fast<kHalf>, op_load_reg_fast<kWord>,
                                  op_load_reg_fast<kSignedByte>, op_load_reg_fast<kSignedHalf>};
  return k[w];
}
Handler load_literal(Width w) {
  static constexpr Handler k[] = {op_load_literal_fast<kByte>, op_load_literal_fast<kHalf>, op_load_literal_fast<kWord>,
                                  op_load_literal_fast<kSignedByte>, op_load_literal_fast<kSignedHalf>};
  return k[w];
}
Handler store_imm(Width w, bool offset) {
  static constexpr Handler k[2][3] = {
      {op_store_imm_fast<kByte, false>, op_store_imm_fast<kHalf, false>, op_store_imm_fast<kWord, false>},
      {op_store_imm_fast<kByte, true>, op_store_imm_fast<kHalf, true>, op_store_imm_fast<kWord, true>}};
  return k[offset][w];
}
Handler store_reg(Width w) {
  static constexpr Handler k[] = {op_store_reg_fast<kByte>, op_store_reg_fast<kHalf>, op_store_reg_fast<kWord>};
  return k[w];
}

void mark_load(Insn& in) {
  in.mem_single = 1;
  in.cycles = std::uint8_t(kLoad);
  if (in.rd == 15) {
    in.ends_block = 1;
    in.cycles = std::uint8_t(kLoad + cycle_costs::kPipelineRefill);
  }
}
void mark_store(Insn& in) {
  in.mem_single = 2;
  in.cycles = std::uint8_t(kStore);
}

// A load into the PC (LoadWritePC, a branch) runs the general handler:
// the inline paths above take Rt as a register.
Handler load_to_pc(Width w, bool reg) {
  static constexpr Handler k[2][5] = {
      {Chained<op_load_imm<kByte>>, Chained<op_load_imm<kHalf>>, Chained<op_load_imm<kWord>>,
       Chained<op_load_imm<kSignedByte>>, Chained<op_load_imm<kSignedHalf>>},
      {Chained<op_load_reg<kByte>>, Chained<op_load_reg<kHalf>>, Chained<op_load_reg<kWord>>,
       Chained<op_load_reg<kSignedByte>>, Chained<op_load_reg<kSignedHalf>>}};
  return k[reg][w];
}

void set_imm_access(Insn& in, bool is_load, Width w, unsigned t, unsigned n, std::uint32_t imm, bool index, bool add,
                    bool wback) {
  const bool offset = index && add && !wback;
  in.fn = is_load ? (t == 15 ? load_to_pc(w, false) : load_imm(w, offset)) : store_imm(w, offset);
  in.rd = std::uint8_t(t);
  in.rn = std::uint8_t(n);
  in.imm = imm;
  in.flags = std::uint8_t((index ? am::kIndex : 0) | (add ? am::kAdd : 0) | (wback ? am::kWback : 0));
  if (is_load)
    mark_load(in);
  else
    mark_store(in);
  if (!is_load && t == 15) route_pc_read(in);  // STR PC (UNPREDICTABLE): the stored value is the PC
}

// ---------------------------------------------------------------- LDM/STM

// Register list in imm (bit i: Ri), its length in op. Addresses ascend
// from the lowest; IA writes back base + 4n, DB starts at base - 4n and
// writes that back.
template <bool LOAD, bool DB>
void op_multiple(Cpu& c, const Insn& in) {
  const std::uint32_t list = in.imm;
  const unsigned count = in.op;
  const std::uint32_t base = c.r[in.rn];
  std::uint32_t a = DB ? base - 4 * count : base;
  const std::uint32_t wb = DB ? base - 4 * count : base + 4 * count;
  if constexpr (LOAD) {
    // Loaded into a copy first: a faulting transfer leaves the registers.
    std::uint32_t vals[16];
    std::uint32_t aa = a;
    for (std::uint32_t l = list; l; l &= l - 1) {
      vals[__builtin_ctz(l)] = c.read_aligned(aa, 4);
      aa += 4;
    }
    if ((in.flags & am::kWback) && !(list & (1u << in.rn))) c.r[in.rn] = wb;
    for (std::uint32_t l = list & 0x7FFF; l; l &= l - 1) c.r[__builtin_ctz(l)] = vals[__builtin_ctz(l)];
    if (list & 0x8000) c.bx_write_pc(vals[15]);
  } else {
    for (std::uint32_t l = list; l; l &= l - 1) {
      c.write_aligned(a, c.r[__builtin_ctz(l)], 4);
      a += 4;
    }
    if (in.flags & am::kWback) c.r[in.rn] = wb;
  }
}

// The same threaded with its inline path alone: every word in SRAM (a
// store's outside decoded code); anything else runs the handler above.
template <bool LOAD, bool DB>
void op_multiple_fast(Cpu& c, const Insn& in, std::uint32_t, std::uint32_t) {
  const std::uint32_t list = in.imm;
  const std::uint32_t bytes = 4u * in.op;
  const std::uint32_t base = c.r[in.rn];
  const std::uint32_t a = DB ? base - bytes : base;
  std::uint8_t* p = c.fast_span(a, bytes, !LOAD);
  if (!p) return ChainedOutOfLine<op_multiple<LOAD, DB>>(c, in);
  const std::uint32_t wb = DB ? base - bytes : base + bytes;
  if constexpr (LOAD) {
    // Written back first: a base in the list takes the loaded value.
    if (in.flags & am::kWback) c.r[in.rn] = wb;
    for (std::uint32_t l = list & 0x7FFF; l; l &= l - 1, p += 4) std::memcpy(&c.r[__builtin_ctz(l)], p, 4);
    if (list & 0x8000) {
      std::uint32_t pc;
      std::memcpy(&pc, p, 4);
      c.bx_write_pc(pc);  // always a branch
      return c.leave_taken(in);
    }
  } else {
    for (std::uint32_t l = list; l; l &= l - 1, p += 4) std::memcpy(p, &c.r[__builtin_ctz(l)], 4);
    if (in.flags & am::kWback) c.r[in.rn] = wb;
  }
  return ContinueChain(c, in);
}

// The usual lists (PUSH/POP, the compilers' LDM/STM) threaded with their
// inline path alone: a run of N registers from R<rd> within R0-R12, then
// LR or PC (shift_n: 14, 15, or 0 for neither), copied as one block of a
// size fixed per handler instead of a search of the list per register.
template <bool LOAD, bool DB, unsigned N>
void op_multiple_run(Cpu& c, const Insn& in, std::uint32_t, std::uint32_t) {
  const std::uint32_t bytes = 4u * in.op;
  const std::uint32_t base = c.r[in.rn];
  std::uint8_t* p = c.fast_span(DB ? base - bytes : base, bytes, !LOAD);
  if (!p) [[unlikely]] return ChainedOutOfLine<op_multiple<LOAD, DB>>(c, in);
  const std::uint32_t wb = DB ? base - bytes : base + bytes;
  std::uint32_t* const r = &c.r[in.rd];
  if constexpr (LOAD) {
    // Written back first: a base in the list takes the loaded value.
    if (in.flags & am::kWback) c.r[in.rn] = wb;
    if constexpr (N != 0) std::memcpy(r, p, 4 * N);
    if (in.shift_n == 15) {
      std::uint32_t pc;
      std::memcpy(&pc, p + 4 * N, 4);
      c.bx_write_pc(pc);  // always a branch
      return c.leave_taken(in);
    }
    if (in.shift_n == 14) std::memcpy(&c.r[14], p + 4 * N, 4);
  } else {
    if constexpr (N != 0) std::memcpy(p, r, 4 * N);
    if (in.shift_n == 14) std::memcpy(p + 4 * N, &c.r[14], 4);
    if (in.flags & am::kWback) c.r[in.rn] = wb;
  }
  return ContinueChain(c, in);
}

// The run handler for `list` where it is such a run (of at most 8) and
// tail, with rd and shift_n set; nullptr for any other list.
Handler multiple_run(Insn& in, bool load, bool db, std::uint32_t list) {
  const std::uint32_t tail = list & 0xE000, run = list & 0x1FFF;
  if (!(tail == 0 || tail == 0x4000 || (load && tail == 0x8000))) return nullptr;
  const unsigned lo = run ? unsigned(__builtin_ctz(run)) : 0, count = unsigned(__builtin_popcount(run));
  if (((run >> lo) & ((run >> lo) + 1)) != 0 || count > 8) return nullptr;  // not one run, or a long one
  in.rd = std::uint8_t(lo);
  in.shift_n = std::uint8_t(tail == 0x4000 ? 14 : tail == 0x8000 ? 15 : 0);
#define VBOARD_RUNS(L, D) \
  {op_multiple_run<L, D, 0>, op_multiple_run<L, D, 1>, op_multiple_run<L, D, 2>, op_multiple_run<L, D, 3>, \
   op_multiple_run<L, D, 4>, op_multiple_run<L, D, 5>, op_multiple_run<L, D, 6>, op_multiple_run<L, D, 7>, \
   op_multiple_run<L, D, 8>}
  static constexpr Handler k[2][2][9] = {{VBOARD_RUNS(false, false), VBOARD_RUNS(false, true)},
                                         {VBOARD_RUNS(true, false), VBOARD_RUNS(true, true)}};
#undef VBOARD_RUNS
  return k[load][db][count];
}

void set_multiple(Insn& in, bool load, bool db, unsigned n, std::uint32_t list, bool wback) {
  static constexpr Handler k[2][2] = {{op_multiple_fast<false, false>, op_multiple_fast<false, true>},
                                      {op_multiple_fast<true, false>, op_multiple_fast<true, true>}};
  const Handler run = n != 15 ? multiple_run(in, load, db, list) : nullptr;
  in.fn = run ? run : k[load][db];
  in.rn = std::uint8_t(n);
  in.imm = list;
  in.op = std::uint8_t(__builtin_popcount(list));
  in.flags = wback ? am::kWback : 0;
  in.cycles = std::uint8_t(cycle_costs::kMultipleBase + in.op);
  if (n == 15 || (!load && (list & 0x8000))) route_pc_read(in);  // UNPREDICTABLE forms that read the PC
  if (load && (list & 0x8000)) {
    in.ends_block = 1;
    in.cycles = std::uint8_t(in.cycles + cycle_costs::kPipelineRefill);
  }
}

// ---------------------------------------------------------------- 16-bit

// A5.2.4 LDR (literal) T1.
bool l16_literal(std::uint32_t b, Insn& in) {
  in.fn = load_literal(kWord);
  in.rd = std::uint8_t((b >> 8) & 7);
  in.imm = ((in.pc + 4) & ~3u) + ((b & 0xFF) << 2);
  mark_load(in);
  return true;
}

// A5.2.4 register offset: STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH.
bool l16_register(std::uint32_t b, Insn& in) {
  const unsigned op = (b >> 9) & 7;
  in.rd = std::uint8_t(b & 7);
  in.rn = std::uint8_t((b >> 3) & 7);
  in.rm = std::uint8_t((b >> 6) & 7);
  static constexpr Width kW[8] = {kWord, kHalf, kByte, kSignedByte, kWord, kHalf, kByte, kSignedHalf};
  if (op < 3) {
    in.fn = store_reg(kW[op]);
    mark_store(in);
  } else {
    in.fn = load_reg(kW[op]);
    mark_load(in);
  }
  return true;
}

// STR/LDR (word, byte, halfword) with imm5, and SP-relative with imm8.
bool l16_immediate(std::uint32_t b, Insn& in) {
  const unsigned t = b & 7, n = (b >> 3) & 7, imm5 = (b >> 6) & 0x1F;
  const bool load = (b >> 11) & 1;
  switch (b >> 12) {
    case 0x6: set_imm_access(in, load, kWord, t, n, imm5 << 2, true, true, false); return true;
    case 0x7: set_imm_access(in, load, kByte, t, n, imm5, true, true, false); return true;
    case 0x8: set_imm_access(in, load, kHalf, t, n, imm5 << 1, true, true, false); return true;
    default: set_imm_access(in, load, kWord, (b >> 8) & 7, 13, (b & 0xFF) << 2, true, true, false); return true;
  }
}

// STM/LDM (T1): LDM writes back unless the base is in the list.
bool l16_multiple(std::uint32_t b, Insn& in) {
  const unsigned n = (b >> 8) & 7;
  const std::uint32_t list = b & 0xFF;
  if (list == 0) return false;
  const bool load = (b >> 11) & 1;
  set_multiple(in, load, false, n, list, load ? !(list & (1u << n)) : true);
  return true;
}

// PUSH (STMDB SP!) and POP (LDMIA SP!) T1.
bool l16_push_pop(std::uint32_t b, Insn& in) {
  const bool pop = (b >> 11) & 1;
  std::uint32_t list = b & 0xFF;
  if (b & 0x100) list |= pop ? 0x8000 : 0x4000;
  if (list == 0) return false;
  set_multiple(in, pop, !pop, 13, list, true);
  return true;
}

const Encoding kEncodings16[] = {
    {0xF800, 0x4800, l16_literal, "LDR (literal)"},
    {0xF000, 0x5000, l16_register, "load/store (register offset)"},
    {0xE000, 0x6000, l16_immediate, "STR/LDR/STRB/LDRB (immediate)"},
    {0xE000, 0x8000, l16_immediate, "STRH/LDRH (immediate), STR/LDR (SP-relative)"},
    {0xF000, 0xC000, l16_multiple, "STM/LDM"},
    {0xFE00, 0xB400, l16_push_pop, "PUSH"},
    {0xFE00, 0xBC00, l16_push_pop, "POP"},
};

// ---------------------------------------------------------------- 32-bit

// A5.3.5 LDM/STM (T2) and STMDB/LDMDB, PUSH/POP (T2).
bool l32_multiple(std::uint32_t b, Insn& in) {
  const unsigned op = (b >> 23) & 3, n = (b >> 16) & 0xF;
  const bool wback = (b >> 21) & 1, load = (b >> 20) & 1;
  std::uint32_t list = b & 0xFFFF;
  if (op != 1 && op != 2) return false;
  if (n == 15 || list & 0x2000 || __builtin_popcount(list) < 2) return false;  // UNPREDICTABLE
  if (!load && (list & 0x8000)) return false;
  if (load && (list & 0xC000) == 0xC000) return false;
  if (wback && (list & (1u << n))) return false;
  set_multiple(in, load, op == 2, n, list, wback);
  return true;
}

// LDRD/STRD (immediate, literal): Rt in rd, Rt2 in ra.
void op_ldrd(Cpu& c, const Insn& in) {
  std::uint32_t wb = 0;
  const std::uint32_t a = in.rn == 15 ? in.imm : offset_address(c, in, wb);
  const std::uint32_t lo = c.read_aligned(a, 4), hi = c.read_aligned(a + 4, 4);
  if (in.rn != 15 && (in.flags & am::kWback)) c.r[in.rn] = wb;
  c.r[in.rd] = lo;
  c.r[in.ra] = hi;
}
void op_strd(Cpu& c, const Insn& in) {
  std::uint32_t wb = 0;
  const std::uint32_t a = offset_address(c, in, wb);
  c.write_aligned(a, c.r[in.rd], 4);
  c.write_aligned(a + 4, c.r[in.ra], 4);
  if (in.flags & am::kWback) c.r[in.rn] = wb;
}

// The same threaded with their inline path alone: both words in SRAM (a
// store's outside decoded code; a load's also in flash), word-aligned;
// anything else runs the general handler above from the start. Rn, Rt and
// Rt2 not the PC (decode).
template <bool LOAD>
void op_dual_fast(Cpu& c, const Insn& in, std::uint32_t, std::uint32_t) {
  std::uint32_t wb = 0;
  const std::uint32_t a = offset_address(c, in, wb);
  std::uint8_t* p = c.fast_span(a, 8, !LOAD);
  if constexpr (LOAD) {
    std::uint32_t lo, hi;
    if (p) {
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + 4, 4);
    } else if (!c.rom_constant(a, 4, lo) || !c.rom_constant(a + 4, 4, hi)) [[unlikely]] {
      return ChainedOutOfLine<op_ldrd>(c, in);
    }
    if (in.flags & am::kWback) c.r[in.rn] = wb;
    c.r[in.rd] = lo;
    c.r[in.ra] = hi;
  } else {
    if (!p) [[unlikely]] return ChainedOutOfLine<op_strd>(c, in);
    std::memcpy(p, &c.r[in.rd], 4);
    std::memcpy(p + 4, &c.r[in.ra], 4);
    if (in.flags & am::kWback) c.r[in.rn] = wb;
  }
  return ContinueChain(c, in);
}

// Exclusives (A6.7.52 LDREX ..., A6.7.122 STREX ...): the local monitor
// records the address; STREX succeeds (Rd = 0) only while it is set for
// that address, and clears it either way.
template <unsigned SIZE>
void op_ldrex(Cpu& c, const Insn& in) {
  const std::uint32_t a = c.r[in.rn] + in.imm;
  const std::uint32_t v = c.read_aligned(a, SIZE);
  c.exclusive_valid_ = true;
  c.exclusive_address_ = a;
  c.r[in.rd] = v;
}
template <unsigned SIZE>
void op_strex(Cpu& c, const Insn& in) {
  const std::uint32_t a = c.r[in.rn] + in.imm;
  if (a & (SIZE - 1)) throw GuestFault{Stop::kUsageFault, fault_status::kUnaligned};
  const bool pass = c.exclusive_valid_ && c.exclusive_address_ == a;
  if (pass) c.write_aligned(a, c.r[in.rm], SIZE);
  c.exclusive_valid_ = false;
  c.r[in.rd] = pass ? 0 : 1;
}

// TBB/TBH (A6.7.139): PC + 2 * table entry.
template <bool HALF>
void op_table_branch(Cpu& c, const Insn& in) {
  const std::uint32_t base = c.r[in.rn];
  const std::uint32_t entry = HALF ? c.read16(base + (c.r[in.rm] << 1)) : c.read8(base + c.r[in.rm]);
  c.branch_to(c.r[15] + 2 * entry);
}

// A5.3.6: load/store dual, exclusive, table branch.
bool l32_dual_exclusive(std::uint32_t b, Insn& in) {
  const unsigned op1 = (b >> 23) & 3, op2 = (b >> 20) & 3, op3 = (b >> 4) & 0xF;
  const unsigned n = (b >> 16) & 0xF, t = (b >> 12) & 0xF, t2 = (b >> 8) & 0xF;
  in.rn = std::uint8_t(n);
  if (op1 == 0 && op2 == 0) {  // STREX Rd, Rt, [Rn, #imm8:00]
    in.fn = Chained<op_strex<4>>;
    in.rd = std::uint8_t(t2);
    in.rm = std::uint8_t(t);
    in.imm = (b & 0xFF) << 2;
    in.cycles = std::uint8_t(kStore);
    return true;
  }
  if (op1 == 0 && op2 == 1) {  // LDREX
    in.fn = Chained<op_ldrex<4>>;
    in.rd = std::uint8_t(t);
    in.imm = (b & 0xFF) << 2;
    in.cycles = std::uint8_t(kLoad);
    return true;
  }
  if ((op1 & 2) || (op2 & 2)) {  // LDRD/STRD (immediate), LDRD (literal)
    const bool index = (b >> 24) & 1, add = (b >> 23) & 1, wback = (b >> 21) & 1, load = (b >> 20) & 1;
    if (!index && !wback) return false;
    in.rd = std::uint8_t(t);
    in.ra = std::uint8_t(t2);
    in.imm = (b & 0xFF) << 2;
    in.flags = std::uint8_t((index ? am::kIndex : 0) | (add ? am::kAdd : 0) | (wback ? am::kWback : 0));
    in.cycles = std::uint8_t(cycle_costs::kLoadStoreDouble);
    if (load && n == 15) {
      const std::uint32_t base = (in.pc + 4) & ~3u;
      in.imm = add ? base + in.imm : base - in.imm;
    }
    if (n == 15 || t == 15 || t2 == 15)  // the literal form, and the UNPREDICTABLE ones that name the PC
      in.fn = load ? Chained<op_ldrd> : Chained<op_strd>;
    else
      in.fn = load ? op_dual_fast<true> : op_dual_fast<false>;
    return true;
  }
  if (op1 == 1 && op2 == 0) {  // STREXB/STREXH
    if (op3 != 4 && op3 != 5) return false;
    in.fn = op3 == 4 ? Chained<op_strex<1>> : Chained<op_strex<2>>;
    in.rd = std::uint8_t(b & 0xF);
    in.rm = std::uint8_t(t);
    in.cycles = std::uint8_t(kStore);
    return true;
  }
  if (op1 == 1 && op2 == 1) {
    switch (op3) {
      case 0:
      case 1:  // TBB/TBH
        in.fn = op3 ? Chained<op_table_branch<true>> : Chained<op_table_branch<false>>;
        in.rm = std::uint8_t(b & 0xF);
        in.cycles = std::uint8_t(cycle_costs::kTableBranch);
        in.ends_block = 1;
        return true;
      case 4:
      case 5:  // LDREXB/LDREXH
        in.fn = op3 == 4 ? Chained<op_ldrex<1>> : Chained<op_ldrex<2>>;
        in.rd = std::uint8_t(t);
        in.cycles = std::uint8_t(kLoad);
        return true;
      default: return false;
    }
  }
  return false;
}

// Unprivileged loads and stores (LDRT...): the core runs privileged code
// the same way (no MPU), so they are ordinary accesses.

// A5.3.10 store single data item; A5.3.7-A5.3.9 loads (word, halfword,
// byte with their signed forms), PLD/PLI as hints.
bool l32_single(std::uint32_t b, Insn& in) {
  const bool load = (b >> 20) & 1;
  const bool sign = (b >> 24) & 1;
  const unsigned size = (b >> 21) & 3;  // 0 byte, 1 halfword, 2 word
  const unsigned n = (b >> 16) & 0xF, t = (b >> 12) & 0xF;
  const bool imm12_form = (b >> 23) & 1;
  if (size == 3) return false;
  if (!load && sign) return false;
  if (sign && size == 2) return false;
  Width w = size == 0 ? kByte : size == 1 ? kHalf : kWord;
  if (sign) w = size == 0 ? kSignedByte : kSignedHalf;
  const bool hint = load && t == 15 && size != 2;  // PLD, PLI, unallocated memory hints
  if (hint) {
    in.fn = [](Cpu& c, const Insn& in, std::uint32_t, std::uint32_t) { EnterRecord(c, in); };
    return true;
  }
  if (load && n == 15) {  // literal: U in bit 23
    const std::uint32_t base = (in.pc + 4) & ~3u, imm12 = b & 0xFFF;
    in.fn = load_literal(w);
    in.rd = std::uint8_t(t);
    in.imm = imm12_form ? base + imm12 : base - imm12;
    mark_load(in);
    return true;
  }
  if (n == 15) return false;
  if (imm12_form) {
    set_imm_access(in, load, w, t, n, b & 0xFFF, true, true, false);
    return true;
  }
  if (b & 0x800) {  // imm8 forms: 1 P U W; P=1 U=1 W=0 is the unprivileged form
    const bool index = (b >> 10) & 1, add = (b >> 9) & 1, wback = (b >> 8) & 1;
    if (!index && !wback) return false;
    if (wback && n == t) return false;
    set_imm_access(in, load, w, t, n, b & 0xFF, index, add, wback);
    return true;
  }
  if ((b & 0xFC0) != 0) return false;  // register form: 000000 imm2 Rm
  in.fn = load ? (t == 15 ? load_to_pc(w, true) : load_reg(w)) : store_reg(w);
  in.rd = std::uint8_t(t);
  in.rn = std::uint8_t(n);
  in.rm = std::uint8_t(b & 0xF);
  in.shift_n = std::uint8_t((b >> 4) & 3);
  if (in.rm == 15 || (!load && t == 15)) route_pc_read(in);  // UNPREDICTABLE forms that read the PC
  if (load)
    mark_load(in);
  else
    mark_store(in);
  return true;
}

const Encoding kEncodings32[] = {
    {0xFE400000, 0xE8000000, l32_multiple, "load/store multiple"},
    {0xFE400000, 0xE8400000, l32_dual_exclusive, "load/store dual or exclusive, table branch"},
    {0xFE000000, 0xF8000000, l32_single, "load/store single"},
};

}  // namespace

const EncodingTable kLoadStore16{kEncodings16, std::size(kEncodings16)};
const EncodingTable kLoadStore32{kEncodings32, std::size(kEncodings32)};

}  // namespace vboard::cpu::native
