#pragma once
// Discrete outputs: LED (PC13), control-step timing pin (PA11), SC (PB5).
extern "C" {
void MX_GPIO_Init(void);
}
