include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZOL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/zol")

# Everything here is for building against the library: the "development"
# component (the zol command is "runtime", in tools/zol).
install(TARGETS zol_common zol_sqlite3 EXPORT zolTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT development)
# The public headers only: nothing from src/ is installed.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/zol" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  COMPONENT development FILES_MATCHING PATTERN "*.hpp")
install(EXPORT zolTargets NAMESPACE zol:: DESTINATION "${ZOL_CMAKE_DIR}" COMPONENT development)

configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/zolConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/zolConfig.cmake" INSTALL_DESTINATION "${ZOL_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/zolConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/zolConfig.cmake" "${PROJECT_BINARY_DIR}/zolConfigVersion.cmake"
  DESTINATION "${ZOL_CMAKE_DIR}" COMPONENT development)

# pkg-config: both libraries are static, so Libs carries what they link.
if(ZOL_USE_SYSTEM_SQLITE)
  set(ZOL_PC_REQUIRES "sqlite3 >= ${ZOL_SQLITE_MIN_VERSION}")
  set(ZOL_PC_LIBS "-lzol")
else()
  set(ZOL_PC_REQUIRES "")
  set(ZOL_PC_LIBS "-lzol -l$<TARGET_FILE_BASE_NAME:zol_sqlite3>")
endif()
if(WIN32)
  string(APPEND ZOL_PC_LIBS " -lws2_32 -liphlpapi -ladvapi32")
else()
  string(APPEND ZOL_PC_LIBS " -pthread -lm")
endif()
# Relative to the .pc file, so that the tree works wherever it is installed.
file(RELATIVE_PATH ZOL_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" ZOL_PC_TO_PREFIX "${ZOL_PC_TO_PREFIX}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/zol.pc.in" "${PROJECT_BINARY_DIR}/zol.pc.configured" @ONLY)
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/zol.pc" INPUT "${PROJECT_BINARY_DIR}/zol.pc.configured")
install(FILES "${PROJECT_BINARY_DIR}/zol.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT development)

# The license goes with each component: Debian wants it as
# /usr/share/doc/{package}/copyright, a zip beside the program.
if(WIN32)
  set(_zol_license_dirs . .)
else()
  set(_zol_license_dirs "${CMAKE_INSTALL_DATAROOTDIR}/doc/zol" "${CMAKE_INSTALL_DATAROOTDIR}/doc/zol-dev")
endif()
list(GET _zol_license_dirs 0 _zol_runtime_license_dir)
list(GET _zol_license_dirs 1 _zol_development_license_dir)
set(_zol_license_name copyright)
if(WIN32)
  set(_zol_license_name LICENSE)
endif()
if(ZOL_BUILD_TOOLS)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${_zol_runtime_license_dir}" RENAME ${_zol_license_name}
    COMPONENT runtime)
endif()
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${_zol_development_license_dir}"
  RENAME ${_zol_license_name} COMPONENT development)
