# Installs the built library into a fresh prefix, builds examples/ against
# it with find_package(zol), and runs the example once: its message must
# land in the owl's spool under a home of its own.
#
#   -DBUILD_DIR=...  the library's build tree
#   -DEXAMPLE_DIR=... examples/
#   -DWORK_DIR=...   scratch directory, emptied first
#   -DGENERATOR=... -DCONFIG=... -DCXX_COMPILER=...
#   -DFLAGS=...      compile and link flags the library was built with
#                    that its users need too (sanitizers)

file(REMOVE_RECURSE "${WORK_DIR}")
set(_prefix "${WORK_DIR}/prefix")
set(_build "${WORK_DIR}/build")
set(_home "${WORK_DIR}/home")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("$ ${ARGN}\n${out}${err}")
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "failed with ${rc}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

if(CONFIG)
  set(_config --config "${CONFIG}")
  set(_build_type "-DCMAKE_BUILD_TYPE=${CONFIG}")
endif()
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${_prefix}" ${_config})
set(_flags "")
if(FLAGS)
  set(_flags "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
endif()
run("${CMAKE_COMMAND}" -S "${EXAMPLE_DIR}" -B "${_build}" -G "${GENERATOR}" ${_build_type}
  "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" ${_flags} "-DCMAKE_PREFIX_PATH=${_prefix}")
run("${CMAKE_COMMAND}" --build "${_build}" ${_config})

find_program(_owl_send owl_send PATHS "${_build}" "${_build}/${CONFIG}" NO_DEFAULT_PATH REQUIRED)
set(ENV{ZOL_HOME} "${_home}")
run("${_owl_send}" example-owl hello from the example)
if(NOT run_output MATCHES "sent 22 bytes to example-owl")
  message(FATAL_ERROR "owl_send did not report its send")
endif()
if(NOT EXISTS "${_home}/owlery/example-owl/spool.db")
  message(FATAL_ERROR "no spool.db in the example owl's perch")
endif()
