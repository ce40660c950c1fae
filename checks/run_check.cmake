# Runs the check program with a chosen search path, shows its output, and
# fails unless it exits 0, reports all three checks passed, and the unset
# check skipped (EXPECT=skip), did not (EXPECT=run), or either (EXPECT=any).
#
#   -DPROGRAM=...    the check program
#   -DEMULATOR=...   optional runner (Wine) for the program
#   -DSEARCH_VAR=... PATH or WINEPATH, when the search path is to change
#   -DSEARCH_DIR=... the only directory added; none or empty means no gh
#                    (a PATH directory is created empty when missing)

set(_skip_line "skip: gh not installed on test runner (Unset render path requires gh present)")

if(SEARCH_VAR)
  if(SEARCH_VAR STREQUAL "WINEPATH")
    if(SEARCH_DIR)
      # Wine maps the Linux root to drive Z:.
      string(REPLACE "/" "\\" _win "${SEARCH_DIR}")
      set(ENV{WINEPATH} "Z:${_win}")
    else()
      unset(ENV{WINEPATH})
    endif()
  else()
    file(MAKE_DIRECTORY "${SEARCH_DIR}")
    set(ENV{${SEARCH_VAR}} "${SEARCH_DIR}")
  endif()
endif()

execute_process(COMMAND ${EMULATOR} "${PROGRAM}"
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
message("--- stdout\n${_out}--- stderr\n${_err}---")

if(NOT _rc STREQUAL "0")
  message(FATAL_ERROR "check program exited with ${_rc}")
endif()
if(NOT _out MATCHES "\\[  PASSED  \\] 3 tests\\.")
  message(FATAL_ERROR "the report does not show three passed checks")
endif()
string(FIND "${_err}" "${_skip_line}\n" _at)
if(EXPECT STREQUAL "skip" AND _at EQUAL -1)
  message(FATAL_ERROR "the unset check did not print its skip line on stderr")
elseif(EXPECT STREQUAL "run" AND NOT _at EQUAL -1)
  message(FATAL_ERROR "the unset check skipped although gh should be found")
endif()
