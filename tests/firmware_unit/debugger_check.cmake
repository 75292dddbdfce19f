# A debugger on the ELF alone, no board (cmake -P): GDB knows the control
# variables' types, the handles' fields and the control callback's source.
# Arguments: GDB, ELF.

if(NOT GDB)
  message(FATAL_ERROR "gdb-multiarch not found: run scripts/setup.sh")
endif()
if(NOT EXISTS ${ELF})
  message(FATAL_ERROR "missing ${ELF}: build the firmware first (cmake --build --preset firmware)")
endif()

execute_process(
  COMMAND ${GDB} -batch -nx
          -ex "ptype uref" -ex "ptype hadc1"
          -ex "info line HAL_ADCEx_InjectedConvCpltCallback"
          -ex "ptype enable" -ex "ptype uwTick"
          ${ELF}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gdb failed (${rc}): ${err}")
endif()

set(failures "")
# expectation name = regular expression the output must match
set(expect
  "uref is a float=type = (volatile )?float\n"
  "hadc1 is the ADC handle=type = struct ADC_HandleTypeDef {\n"
  "hadc1 has its Instance=\n +ADC_TypeDef \\*Instance;\n"
  "hadc1 has its Init record=\n +ADC_InitTypeDef Init;\n"
  "the callback's line is in adc.cpp=Line [0-9]+ of \"[^\"]*/Src/adc\\.cpp\" starts at address 0x[0-9a-f]+ <HAL_ADCEx_InjectedConvCpltCallback"
  "enable is a byte=type = (volatile )?(uint8_t|unsigned char)\n"
  "uwTick is a 32-bit integer=type = (volatile )?(uint32_t|unsigned (int|long))\n")
foreach(pair IN LISTS expect)
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} what)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${pair}" ${from} -1 regex)
  if(NOT out MATCHES "${regex}")
    list(APPEND failures "${what}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "gdb on ${ELF}:\n  ${text}\ngdb printed:\n${out}${err}")
endif()
message(STATUS "gdb: uref float, hadc1 fields, callback in adc.cpp")
