#include <stdexcept>

#include "vboard/cpu/engine.h"

namespace vboard::cpu {
std::unique_ptr<ExecutionEngine> make_native_engine() {
  throw std::invalid_argument("the native engine is not built yet");
}
}  // namespace vboard::cpu
