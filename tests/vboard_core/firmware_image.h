#pragma once
// The drive firmware image of the build (FIRMWARE_ELF); the board tests that
// run it skip when it has not been built.

#include <filesystem>

namespace vboard::test {

inline bool have_image() { return std::filesystem::exists(FIRMWARE_ELF); }

}  // namespace vboard::test
