#pragma once
// Current-sense converter and the control step that runs at the end of
// every injected conversion sequence.
#include <cstdint>

#include "control_math.h"
#include "main.h"

// Open-loop operation: the measured currents do not feed the voltages.
#define OPEN_LOOP_TEST

inline constexpr float Ts = 0.00005f;                 // sample period assumed by the angle generator, s
inline constexpr double SQRT3_DIV_2 = control_math::kSqrt3Div2;  // 0.86602540378 as written

extern "C" {
extern ADC_HandleTypeDef hadc1;
// Control globals, single precision, zero from reset. The main loop and a
// debug probe read (uref, iaref: write) them while the step runs, so each
// access goes to memory.
extern volatile float ia;
extern volatile float ib;
extern volatile float ic;
extern volatile float iaref;
extern volatile float uref;
extern volatile float angle;
extern volatile float adcResult0;
extern volatile float sine;
extern volatile float cosine;

void MX_ADC1_Init(void);
}
