# The image with full debug information flashes exactly the bytes of a build
# without it (cmake -P). Builds the firmware a second time with
# FW_DEBUG_INFO=OFF in WORK_DIR and compares the BIN and HEX files, which
# objcopy makes from the loadable sections only. Arguments: SOURCE_DIR, ELF
# (of the normal build, beside its .bin and .hex), READELF, WORK_DIR.

get_filename_component(fw_dir ${ELF} DIRECTORY)
foreach(f ${ELF} ${fw_dir}/drive_firmware.bin ${fw_dir}/drive_firmware.hex)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "missing ${f}: build the firmware first (cmake --build --preset firmware)")
  endif()
endforeach()

# True when the ELF's DWARF has a compile unit of the firmware's own sources
# (the run-time library brings debug information of its own either way).
function(has_firmware_units elf out)
  execute_process(COMMAND ${READELF} --debug-dump=info ${elf} OUTPUT_VARIABLE info ERROR_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  string(FIND "${info}" "Src/adc.cpp" at)
  if(at LESS 0)
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Without debug information in the normal image the comparison shows nothing.
has_firmware_units(${ELF} with)
if(NOT with)
  message(FATAL_ERROR "${ELF} has no debug information of the firmware's sources")
endif()

set(ref ${WORK_DIR}/firmware_without_debug_info)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${ref} -G Ninja
          --toolchain ${SOURCE_DIR}/cmake/arm-none-eabi.cmake
          -DCMAKE_BUILD_TYPE=Release -DFW_DEBUG_INFO=OFF
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${ref} --target drive_firmware -j 2
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

has_firmware_units(${ref}/drive_firmware.elf without)
if(without)
  message(FATAL_ERROR "the reference build still has debug information of the firmware's sources")
endif()

set(failures "")
foreach(ext bin hex)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
                  ${fw_dir}/drive_firmware.${ext} ${ref}/drive_firmware.${ext} RESULT_VARIABLE differ)
  if(differ)
    list(APPEND failures "drive_firmware.${ext} differs from the build without debug information")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "debug information changes the image:\n  ${text}")
endif()
message(STATUS "drive_firmware.bin and .hex are the same with and without debug information")
