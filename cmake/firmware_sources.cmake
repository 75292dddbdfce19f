# Source files of the drive firmware, shared by the cross build
# (cmake/firmware.cmake) and the native build of its unit tests
# (tests/firmware_unit), so that both compile the same modules.
set(FW_ROOT ${CMAKE_SOURCE_DIR})
set(FW_INCLUDES ${FW_ROOT}/Inc ${FW_ROOT}/Hal/Inc ${FW_ROOT}/Device/Inc)

set(FW_MAIN_SOURCE ${FW_ROOT}/Src/main.cpp)
set(FW_ADC_SOURCE ${FW_ROOT}/Src/adc.cpp)

set(FW_HAL_SOURCES
  ${FW_ROOT}/Hal/Src/stm32f4xx_hal.cpp
  ${FW_ROOT}/Hal/Src/stm32f4xx_hal_cortex.cpp
  ${FW_ROOT}/Hal/Src/stm32f4xx_hal_rcc.cpp
  ${FW_ROOT}/Hal/Src/stm32f4xx_hal_gpio.cpp
  ${FW_ROOT}/Hal/Src/stm32f4xx_hal_adc.cpp
  ${FW_ROOT}/Hal/Src/stm32f4xx_hal_tim.cpp
  ${FW_ROOT}/Hal/Src/stm32f4xx_hal_uart.cpp)

set(FW_APP_SOURCES
  ${FW_ROOT}/Src/control_math.cpp
  ${FW_ROOT}/Src/sine.cpp
  ${FW_ROOT}/Src/tim.cpp
  ${FW_ROOT}/Src/usart.cpp
  ${FW_ROOT}/Src/gpio.cpp
  ${FW_ROOT}/Src/stm32f4xx_hal_msp.cpp
  ${FW_ROOT}/Src/stm32f4xx_it.cpp
  ${FW_ROOT}/Src/system_stm32f4xx.cpp
  ${FW_ROOT}/Startup/startup_stm32f411ceux.cpp)
