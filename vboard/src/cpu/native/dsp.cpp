// DSP, SIMD and saturating group (Armv7E-M): parallel add/subtract,
// saturating arithmetic (QADD..., SSAT/USAT and their 16-bit forms), SEL,
// PKHBT/PKHTB, the packed extends (SXTB16...), the DSP multiplies (SMLAxy,
// SMULWy, SMMUL, SMLAD, SMLALxy, UMAAL, USAD8...). Not decoded yet: the
// integer tables leave these encodings, which take the UNDEFINSTR
// UsageFault.

#include "native.h"

namespace vboard::cpu::native {
namespace {
bool decode_none(std::uint32_t, Insn&) { return false; }
const Encoding kEncodings[] = {
    {0xFFFFFFFF, 0x00000000, decode_none, "(none yet)"},
};
}  // namespace

const EncodingTable kDsp32{kEncodings, 0};

}  // namespace vboard::cpu::native
