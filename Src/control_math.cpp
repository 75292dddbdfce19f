#include "control_math.h"

namespace control_math {

PhaseVoltages clarke_literal(float ual, float ube) {
  const double half = kClarkeHalf * static_cast<double>(ual);
  const double quadrature = kSqrt3Div2 * static_cast<double>(ube);
  return {static_cast<float>(half + quadrature), static_cast<float>(half - quadrature)};
}

}  // namespace control_math
