# Drive firmware image for the STM32F411CEU (included by the root
# CMakeLists.txt in the cross build).

include(${CMAKE_SOURCE_DIR}/cmake/firmware_sources.cmake)
set(FW_LINKER_SCRIPT ${FW_ROOT}/Startup/STM32F411CEUX_FLASH.ld)

set(FW_WARNINGS -Wall -Wextra -Werror -Wdouble-promotion)

# Full debug information (types, lines, macros) in every object, so that a
# debugger on the ELF knows each variable's type and each function's source.
# Without statement frontiers GDB places a function's first line in its own
# file rather than in the first inlined helper (a breakpoint on the control
# callback stops at adc.cpp, not at the GPIO header). GCC's code generation
# does not depend on -g: the loadable bytes equal those of a build without it
# (test firmware_image.debug_info_same_bytes).
option(FW_DEBUG_INFO "Build the firmware objects with full debug information" ON)
if(FW_DEBUG_INFO)
  set(FW_DEBUG_FLAGS -g3 -gno-statement-frontiers)
else()
  set(FW_DEBUG_FLAGS -g0)
endif()

function(fw_compile_settings target)
  target_include_directories(${target} PRIVATE ${FW_INCLUDES})
  target_compile_options(${target} PRIVATE ${FW_WARNINGS} ${FW_DEBUG_FLAGS})
  target_compile_features(${target} PRIVATE cxx_std_20)
endfunction()

# The main module on its own: its relocatable object is a deliverable.
add_library(fw_main OBJECT ${FW_MAIN_SOURCE})
fw_compile_settings(fw_main)

add_library(fw_modules OBJECT ${FW_APP_SOURCES} ${FW_HAL_SOURCES})
fw_compile_settings(fw_modules)

# The control step: fast paths (the image) and the literal arithmetic (a
# benchmark image that is otherwise identical).
# Without data sections the module's globals share one section, and the
# step addresses them from one section anchor instead of one literal each
# (10 cycles of the step on the virtual board).
add_library(fw_adc OBJECT ${FW_ADC_SOURCE})
fw_compile_settings(fw_adc)
target_compile_options(fw_adc PRIVATE -fno-data-sections)
add_library(fw_adc_literal OBJECT ${FW_ADC_SOURCE})
fw_compile_settings(fw_adc_literal)
target_compile_options(fw_adc_literal PRIVATE -fno-data-sections)
target_compile_definitions(fw_adc_literal PRIVATE CONTROL_STEP_LITERAL)

function(fw_image name adc_objects)
  add_executable(${name} $<TARGET_OBJECTS:fw_main> $<TARGET_OBJECTS:fw_modules> $<TARGET_OBJECTS:${adc_objects}>)
  set_target_properties(${name} PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE CXX LINK_DEPENDS ${FW_LINKER_SCRIPT})
  target_link_options(${name} PRIVATE
    -T${FW_LINKER_SCRIPT}
    -Wl,-Map=${CMAKE_BINARY_DIR}/${name}.map,--cref
    -Wl,--print-memory-usage
    -Wl,--no-warn-rwx-segments)
endfunction()

fw_image(drive_firmware fw_adc)
fw_image(drive_firmware_literal fw_adc_literal)

set(FW_ELF ${CMAKE_BINARY_DIR}/drive_firmware.elf)
add_custom_command(TARGET drive_firmware POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary ${FW_ELF} ${CMAKE_BINARY_DIR}/drive_firmware.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex ${FW_ELF} ${CMAKE_BINARY_DIR}/drive_firmware.hex
  BYPRODUCTS ${CMAKE_BINARY_DIR}/drive_firmware.bin ${CMAKE_BINARY_DIR}/drive_firmware.hex
             ${CMAKE_BINARY_DIR}/drive_firmware.map
  COMMENT "drive_firmware: .bin and .hex")

# main.o beside the image.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/main.o
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:fw_main> ${CMAKE_BINARY_DIR}/main.o
  DEPENDS fw_main $<TARGET_OBJECTS:fw_main>
  COMMENT "main.o: relocatable object of the main module")
add_custom_target(fw_main_object ALL DEPENDS ${CMAKE_BINARY_DIR}/main.o)

# Flash and RAM use, printed after every build (always out of date).
add_custom_target(firmware_size ALL
  COMMAND ${CMAKE_COMMAND} -DSIZE_TOOL=${CMAKE_SIZE} -DELF=${FW_ELF}
          -P ${FW_ROOT}/cmake/firmware_size.cmake
  DEPENDS drive_firmware
  VERBATIM)
