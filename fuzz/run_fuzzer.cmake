# One bounded fuzzing run (cmake -P): FUZZER for SECONDS with SEED from the INPUTS
# (seed corpus, regressions); new inputs go to WORK, a crash input to
# ARTIFACTS. Fails when the fuzzer finds a crash, a leak or a time-out.
file(MAKE_DIRECTORY ${WORK} ${ARTIFACTS})
execute_process(
  COMMAND ${FUZZER} -seed=${SEED} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix=${ARTIFACTS}/ ${WORK} ${INPUTS}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(GLOB found ${ARTIFACTS}/*)
  message(FATAL_ERROR "fuzzer failed (${rc}); input(s): ${found}\n"
                      "Add each as a regression case under fuzz/regressions/ once the fault is mended.")
endif()
