#include "vboard/cpu/engine.h"

#include <cstdlib>
#include <stdexcept>

namespace vboard::cpu {

std::unique_ptr<ExecutionEngine> make_unicorn_engine();
std::unique_ptr<ExecutionEngine> make_native_engine();
std::unique_ptr<ExecutionEngine> make_lockstep_engine();

ArchState ExecutionEngine::state() const {
  ArchState s;
  constexpr unsigned kSpecial = 8;
  static constexpr Reg special[kSpecial] = {Reg::kXpsr,    Reg::kMsp,     Reg::kPsp,       Reg::kPrimask,
                                            Reg::kBasepri, Reg::kFaultmask, Reg::kControl, Reg::kFpscr};
  Reg ids[16 + kSpecial + 32];
  std::uint32_t v[16 + kSpecial + 32];
  unsigned n = 0;
  for (unsigned i = 0; i < 16; ++i) ids[n++] = reg_r(i);
  for (Reg r : special) ids[n++] = r;
  for (unsigned i = 0; i < 32; ++i) ids[n++] = reg_s(i);
  read_regs(ids, v, n);
  for (unsigned i = 0; i < 16; ++i) s.r[i] = v[i];
  s.xpsr = v[16];
  s.msp = v[17];
  s.psp = v[18];
  s.primask = v[19];
  s.basepri = v[20];
  s.faultmask = v[21];
  s.control = v[22];
  s.fpscr = v[23];
  for (unsigned i = 0; i < 32; ++i) s.s[i] = v[24 + i];
  return s;
}

bool parse_engine_kind(const std::string& name, EngineKind& out) {
  if (name == "native") {
    out = EngineKind::kNative;
    return true;
  }
  if (name == "unicorn") {
    out = EngineKind::kUnicorn;
    return true;
  }
  if (name == "lockstep") {
    out = EngineKind::kLockstep;
    return true;
  }
  return false;
}

const char* engine_kind_name(EngineKind k) {
  return k == EngineKind::kNative ? "native" : k == EngineKind::kLockstep ? "lockstep" : "unicorn";
}

EngineKind default_engine_kind() {
  EngineKind k = EngineKind::kNative;
  if (const char* env = std::getenv("VBOARD_ENGINE"); env && *env) {
    if (!parse_engine_kind(env, k))
      throw std::invalid_argument(std::string("VBOARD_ENGINE: unknown engine '") + env +
                                  "' (expected native, unicorn or lockstep)");
  }
  return k;
}

std::unique_ptr<ExecutionEngine> make_engine(EngineKind kind) {
  if (kind == EngineKind::kLockstep) return make_lockstep_engine();
  return kind == EngineKind::kNative ? make_native_engine() : make_unicorn_engine();
}

}  // namespace vboard::cpu
