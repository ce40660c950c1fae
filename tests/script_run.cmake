# run(COMMAND...): runs a command from a cmake -P script, shows it with its
# output, fails the script when it fails, and leaves its standard output in
# run_output.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("$ ${ARGN}\n${out}${err}")
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "failed with ${rc}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()
