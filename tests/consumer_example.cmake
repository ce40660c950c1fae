# Builds examples/owl_send.cpp the way another project would use the library,
# then runs it once: its message must land in the owl's spool under a home
# of its own.
#
#   -DMODE=find_package      install the development component to a fresh
#                            prefix, build examples/ with find_package(zol);
#                            the install tree must hold
#                            the public headers, libraries and package files only
#   -DMODE=add_subdirectory  a scratch project adds the source tree; SQLite is
#                            put where its default expects it, in that build
#   -DMODE=pkg_config        install, then plain `c++` with pkg-config's flags
#   -DBUILD_DIR=...  the library's build tree
#   -DSOURCE_DIR=... the library's source tree
#   -DSQLITE_DIR=... the amalgamation the library was built from
#   -DWORK_DIR=...   scratch directory, emptied first
#   -DGENERATOR=... -DCONFIG=... -DCXX_COMPILER=... -DC_COMPILER=... -DPKG_CONFIG=...
#   -DFLAGS=...      compile and link flags the library was built with
#                    that its users need too (sanitizers)

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
set(_prefix "${WORK_DIR}/prefix")
set(_build "${WORK_DIR}/build")
set(_home "${WORK_DIR}/home")
set(_example_dir "${SOURCE_DIR}/examples")

include("${CMAKE_CURRENT_LIST_DIR}/script_run.cmake")

if(CONFIG)
  set(_config --config "${CONFIG}")
  set(_build_type "-DCMAKE_BUILD_TYPE=${CONFIG}")
endif()
set(_flags "")
if(FLAGS)
  set(_flags "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
endif()

function(install_library)
  # What the zol-dev package holds; the zol command is another component.
  run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${_prefix}" --component development ${_config})
endfunction()

if(MODE STREQUAL "find_package")
  install_library()
  # What a user gets: the public headers, the libraries, the package files.
  file(GLOB_RECURSE _installed RELATIVE "${_prefix}" "${_prefix}/*")
  foreach(f IN LISTS _installed)
    if(NOT f MATCHES "^include/zol/[a-z_]+\\.hpp$"
       AND NOT f MATCHES "^lib(64)?/(lib)?zol(_sqlite3)?\\.(a|lib)$"
       AND NOT f MATCHES "^lib(64)?/cmake/zol/zol[A-Za-z-]*\\.cmake$"
       AND NOT f MATCHES "^lib(64)?/pkgconfig/zol\\.pc$"
       AND NOT f STREQUAL "share/doc/zol-dev/copyright")
      message(FATAL_ERROR "the install tree holds ${f}")
    endif()
  endforeach()
  if(NOT "include/zol/spool.hpp" IN_LIST _installed)
    message(FATAL_ERROR "no include/zol/spool.hpp in the install tree")
  endif()
  # Each public header stands alone on the installed include path.
  separate_arguments(_extra UNIX_COMMAND "${FLAGS}")
  foreach(f IN LISTS _installed)
    if(f MATCHES "^include/(zol/[a-z_]+\\.hpp)$")
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" _name)
      file(WRITE "${WORK_DIR}/alone/${_name}.cpp" "#include <${CMAKE_MATCH_1}>\n")
      run("${CXX_COMPILER}" -std=c++23 ${_extra} -Wall -Wextra -Wpedantic -Werror -fsyntax-only
        "-I${_prefix}/include" "${WORK_DIR}/alone/${_name}.cpp")
    endif()
  endforeach()
  run("${CMAKE_COMMAND}" -S "${_example_dir}" -B "${_build}" -G "${GENERATOR}" ${_build_type}
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" ${_flags} "-DCMAKE_PREFIX_PATH=${_prefix}")
  run("${CMAKE_COMMAND}" --build "${_build}" ${_config})
elseif(MODE STREQUAL "add_subdirectory")
  set(_project "${WORK_DIR}/project")
  file(WRITE "${_project}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(zol_consumer LANGUAGES CXX)
add_subdirectory(\"${SOURCE_DIR}\" zol)
foreach(option ZOL_BUILD_TESTS ZOL_BUILD_CHECKS ZOL_BUILD_TOOLS ZOL_INSTALL)
  if(\${option})
    message(FATAL_ERROR \"\${option} is on in a subproject\")
  endif()
endforeach()
add_executable(owl_send \"${_example_dir}/owl_send.cpp\")
target_link_libraries(owl_send PRIVATE zol::common)
")
  file(GLOB _amalgamation "${SQLITE_DIR}/sqlite3.[ch]")
  file(COPY ${_amalgamation} DESTINATION "${_build}/_deps/sqlite-3.53.2")
  run("${CMAKE_COMMAND}" -S "${_project}" -B "${_build}" -G "${GENERATOR}" ${_build_type}
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_C_COMPILER=${C_COMPILER}" ${_flags})
  run("${CMAKE_COMMAND}" --build "${_build}" ${_config} --target owl_send)
elseif(MODE STREQUAL "pkg_config")
  install_library()
  set(ENV{PKG_CONFIG_PATH} "${_prefix}/lib/pkgconfig")
  run("${PKG_CONFIG}" --cflags --libs zol)
  separate_arguments(_pc UNIX_COMMAND "${run_output}")
  separate_arguments(_extra UNIX_COMMAND "${FLAGS}")
  file(MAKE_DIRECTORY "${_build}")
  run("${CXX_COMPILER}" -std=c++23 ${_extra} "${_example_dir}/owl_send.cpp" -o "${_build}/owl_send" ${_pc})
else()
  message(FATAL_ERROR "MODE must be find_package, add_subdirectory or pkg_config")
endif()

find_program(_owl_send owl_send PATHS "${_build}" "${_build}/${CONFIG}" NO_DEFAULT_PATH REQUIRED)
set(ENV{ZOL_HOME} "${_home}")
run("${_owl_send}" example-owl hello from the example)
if(NOT run_output MATCHES "sent 22 bytes to example-owl")
  message(FATAL_ERROR "owl_send did not report its send")
endif()
if(NOT EXISTS "${_home}/owlery/example-owl/spool.db")
  message(FATAL_ERROR "no spool.db in the example owl's perch")
endif()
