// Floating-point group (FPv4-SP): every single-precision VFP instruction,
// VLDR/VSTR, VLDM/VSTM/VPUSH/VPOP, the VMOV forms and VMRS/VMSR, decoded by
// fp_decode.cpp into an FpInsn and packed into the engine's Insn record;
// each operation has its own handler, which runs ExecuteFPCheck and then
// the pseudocode of the instruction (fp_insn.h, on fp_arith.h). Double
// precision and the other encodings of the CP10/CP11 space are UNDEFINED;
// while CPACR denies CP10/CP11 every encoding of that space takes NOCP.

#include "fp_insn.h"
#include "native.h"

namespace vboard::cpu::native {
namespace {

using fp::FpInsn;
using fp::FpOp;

constexpr std::uint32_t kControlFpca = 1u << 2;
constexpr std::uint32_t kFpscrModeMask = 0x07C00000;  // AHP, DN, FZ, RMode: the bits FPDSCR holds

// FpInsn fields in the Insn record: d in rd, n or the base register in rn,
// m in rm, Rt in ra, Rt2 in shift_n, the immediate, fraction bits, offset
// or word count in imm, the variants in flags.
namespace pk {
inline constexpr std::uint8_t kUnsigned = 1, kRoundZero = 2, kTop = 4, kQuietNanExc = 8, kWithZero = 16,
                              kAdd = 32, kWriteback = 64, kWide = 128;  // kWide: 32-bit fixed point, 64-bit load
}

struct Port {
  Cpu& cpu;
  std::uint32_t& r(unsigned i) { return cpu.r[i]; }
  std::uint32_t* s() { return cpu.s; }
  std::uint32_t& fpscr() { return cpu.fpscr; }
  void set_apsr_nzcv(std::uint32_t f) {
    cpu.n = (f & 8) != 0;
    cpu.z = (f & 4) != 0;
    cpu.c = (f & 2) != 0;
    cpu.v = (f & 1) != 0;
  }
  // MemA[]: an unaligned address or a bus error throws.
  bool read32(std::uint32_t a, std::uint32_t& v) {
    v = cpu.read_aligned(a, 4);
    return true;
  }
  bool write32(std::uint32_t a, std::uint32_t v) {
    cpu.write_aligned(a, v, 4);
    return true;
  }
};

// Armv7-M ExecuteFPCheck: NOCP unless CPACR grants CP10/CP11; with
// FPCCR.ASPEN the first FP instruction of a context sets CONTROL.FPCA and
// takes FPSCR's mode bits from FPDSCR. Lazy preservation (FPCCR.LSPACT) is
// never pending: the board stacks the FP frame eagerly.
[[gnu::noinline]] void ExecuteFPCheckInFull(Cpu& cpu) {
  EngineHost* host = cpu.host();
  if (!cpu.fp_access_enabled()) throw GuestFault{Stop::kUsageFault, fault_status::kNoCp};
  if (!(cpu.control_ & kControlFpca) && host->fp_automatic_preservation()) {
    cpu.control_ |= kControlFpca;
    cpu.fpscr = (cpu.fpscr & ~kFpscrModeMask) | (host->fp_default_status() & kFpscrModeMask);
  }
}
// The common case inline: access granted (as last asked) and an FP context
// already active.
inline void ExecuteFPCheck(Cpu& cpu) {
  if (__builtin_expect(!cpu.fp_access_known_enabled() || !(cpu.control_ & kControlFpca), 0))
    ExecuteFPCheckInFull(cpu);
}

FpInsn Unpack(FpOp op, const Insn& in) {
  FpInsn i;
  i.op = op;
  i.d = in.rd;
  i.n = in.rn;
  i.m = in.rm;
  i.rn = in.rn;
  i.rt = in.ra;
  i.rt2 = in.shift_n;
  i.imm = in.imm;
  i.is_unsigned = in.flags & pk::kUnsigned;
  i.round_zero = in.flags & pk::kRoundZero;
  i.top = in.flags & pk::kTop;
  i.quiet_nan_exc = in.flags & pk::kQuietNanExc;
  i.with_zero = in.flags & pk::kWithZero;
  i.add = in.flags & pk::kAdd;
  i.writeback = in.flags & pk::kWriteback;
  const bool wide = in.flags & pk::kWide;
  if (op == FpOp::kVldr || op == FpOp::kVstr) {
    i.size = wide ? 64 : 32;
  } else {
    i.size = wide ? 32 : 16;
  }
  i.count = std::uint8_t(in.imm);
  return i;
}

template <FpOp kOp>
void op_fp(Cpu& cpu, const Insn& in) {
  ExecuteFPCheck(cpu);
  const FpInsn i = Unpack(kOp, in);
  Port port{cpu};
  std::uint32_t fault = 0;
  if (fp::ExecuteFp(i, in.pc, port, fault) == fp::FpResult::kUnaligned)
    throw GuestFault{Stop::kUsageFault, fault_status::kUnaligned};
}

// VLDR/VSTR of one S register (the usual form), without the general
// path's word loop: the address from Rn (Align(PC, 4) for PC) and the
// offset; unaligned: UsageFault.
template <bool LOAD>
void op_vldr_vstr32(Cpu& cpu, const Insn& in) {
  ExecuteFPCheck(cpu);
  const std::uint32_t base = in.rn == 15 ? ((in.pc + 4) & ~3u) : cpu.r[in.rn];
  const std::uint32_t address = (in.flags & pk::kAdd) ? base + in.imm : base - in.imm;
  if (address & 3u) throw GuestFault{Stop::kUsageFault, fault_status::kUnaligned};
  if constexpr (LOAD)
    cpu.s[in.rd] = cpu.read_aligned(address, 4);
  else
    cpu.write_aligned(address, cpu.s[in.rd], 4);
}

// The same threaded with the inline path alone (FP context active, an
// aligned word of SRAM or flash); anything else runs the handler above.
template <bool LOAD>
void op_vldr_vstr32_fast(Cpu& cpu, const Insn& in, std::uint32_t, std::uint32_t) {
  if (!cpu.fp_access_known_enabled() || !(cpu.control_ & kControlFpca)) return ChainedOutOfLine<op_vldr_vstr32<LOAD>>(cpu, in);
  const std::uint32_t base = in.rn == 15 ? ((in.pc + 4) & ~3u) : cpu.r[in.rn];
  const std::uint32_t address = (in.flags & pk::kAdd) ? base + in.imm : base - in.imm;
  if constexpr (LOAD) {
    std::uint32_t v;
    if (!cpu.fast_read(address, 4, v)) return ChainedOutOfLine<op_vldr_vstr32<LOAD>>(cpu, in);
    cpu.s[in.rd] = v;
  } else {
    if (!cpu.fast_write(address, cpu.s[in.rd], 4)) return ChainedOutOfLine<op_vldr_vstr32<LOAD>>(cpu, in);
  }
  return ContinueChain(cpu, in);
}

void op_fp_undefined(Cpu& cpu, const Insn&) {
  if (!cpu.fp_access_enabled()) throw GuestFault{Stop::kUsageFault, fault_status::kNoCp};
  throw GuestFault{Stop::kUsageFault, fault_status::kUndefInstr};
}

Handler HandlerOf(FpOp op) {
  switch (op) {
#define VBOARD_FP_OP(name) \
  case FpOp::name: return Chained<op_fp<FpOp::name>>;
    VBOARD_FP_OP(kVmla) VBOARD_FP_OP(kVmls) VBOARD_FP_OP(kVnmla) VBOARD_FP_OP(kVnmls) VBOARD_FP_OP(kVnmul)
    VBOARD_FP_OP(kVmul) VBOARD_FP_OP(kVadd) VBOARD_FP_OP(kVsub) VBOARD_FP_OP(kVdiv) VBOARD_FP_OP(kVfma)
    VBOARD_FP_OP(kVfms) VBOARD_FP_OP(kVfnma) VBOARD_FP_OP(kVfnms) VBOARD_FP_OP(kVmovImm) VBOARD_FP_OP(kVmovReg)
    VBOARD_FP_OP(kVabs) VBOARD_FP_OP(kVneg) VBOARD_FP_OP(kVsqrt) VBOARD_FP_OP(kVcvtFromHalf)
    VBOARD_FP_OP(kVcvtToHalf) VBOARD_FP_OP(kVcmp) VBOARD_FP_OP(kVcvtFromInt) VBOARD_FP_OP(kVcvtToInt)
    VBOARD_FP_OP(kVcvtFromFixed) VBOARD_FP_OP(kVcvtToFixed) VBOARD_FP_OP(kVmovCoreToS)
    VBOARD_FP_OP(kVmovSToCore) VBOARD_FP_OP(kVmov2CoreToS) VBOARD_FP_OP(kVmov2SToCore)
    VBOARD_FP_OP(kVmovCoreToScalar) VBOARD_FP_OP(kVmovScalarToCore) VBOARD_FP_OP(kVmrs)
    VBOARD_FP_OP(kVmrsApsr) VBOARD_FP_OP(kVmsr) VBOARD_FP_OP(kVldr) VBOARD_FP_OP(kVstr) VBOARD_FP_OP(kVldm)
    VBOARD_FP_OP(kVstm)
#undef VBOARD_FP_OP
  }
  return Chained<op_fp_undefined>;
}

// Coprocessor space (A5.3.18): 111x 11xx xxxx xxxx / xxxx 101x xxxx xxxx.
bool decode_coprocessor(std::uint32_t bits, Insn& in) {
  const std::uint16_t hw1 = std::uint16_t(bits >> 16), hw2 = std::uint16_t(bits);
  FpInsn i;
  switch (fp::DecodeFp(hw1, hw2, i)) {
    case fp::FpDecode::kNotFp: return false;
    case fp::FpDecode::kUndefined:
      in.fn = Chained<op_fp_undefined>;
      in.ends_block = 1;
      return true;
    case fp::FpDecode::kOk: break;
  }
  in.fn = HandlerOf(i.op);
  if (i.op == FpOp::kVldr && i.size == 32) in.fn = op_vldr_vstr32_fast<true>;
  if (i.op == FpOp::kVstr && i.size == 32) in.fn = op_vldr_vstr32_fast<false>;
  in.rd = i.d;
  in.rn = (i.op == FpOp::kVldr || i.op == FpOp::kVstr || i.op == FpOp::kVldm || i.op == FpOp::kVstm) ? i.rn : i.n;
  in.rm = i.m;
  in.ra = i.rt;
  in.shift_n = i.rt2;
  in.imm = (i.op == FpOp::kVldm || i.op == FpOp::kVstm) ? i.count : i.imm;
  std::uint8_t f = 0;
  if (i.is_unsigned) f |= pk::kUnsigned;
  if (i.round_zero) f |= pk::kRoundZero;
  if (i.top) f |= pk::kTop;
  if (i.quiet_nan_exc) f |= pk::kQuietNanExc;
  if (i.with_zero) f |= pk::kWithZero;
  if (i.add) f |= pk::kAdd;
  if (i.writeback) f |= pk::kWriteback;
  if (i.size == 32 && (i.op == FpOp::kVcvtFromFixed || i.op == FpOp::kVcvtToFixed)) f |= pk::kWide;
  if (i.size == 64) f |= pk::kWide;
  in.flags = f;
  in.cycles = i.cycles;
  // VLDR/VLDM/VPOP are loads for the pipelining of the next load or store.
  return true;
}

const Encoding kEncodings[] = {
    {0xEC000000, 0xEC000000, decode_coprocessor, "coprocessor (CP10/CP11)"},
};
}  // namespace

const EncodingTable kFp32{kEncodings, std::size(kEncodings)};

}  // namespace vboard::cpu::native
