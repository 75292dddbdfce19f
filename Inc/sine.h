#pragma once
// Sine table at one-degree steps and its truncating lookups.
#include <cstdint>

inline constexpr float PI = 3.1415926536f;  // held as the single 3.14159274
inline constexpr int SIN_TABLE_ANGLE = 360;

extern "C" {
extern float sin_table[SIN_TABLE_ANGLE];
void generate_sin_table(void);
float get_sin(float angle);
float get_cos(float angle);
}

namespace sine_lookup {
// Table index that a lookup of `angle` (radians) reads; always 0..359.
std::int32_t table_index(float angle);
}  // namespace sine_lookup
