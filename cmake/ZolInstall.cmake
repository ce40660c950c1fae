include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZOL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/zol")

install(TARGETS zol_common zol_sqlite3 EXPORT zolTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/src/common" "${PROJECT_SOURCE_DIR}/src/platform"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/zol"
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN "posix" EXCLUDE PATTERN "windows" EXCLUDE)
if(NOT ZOL_USE_SYSTEM_SQLITE)
  install(FILES "${ZOL_SQLITE_DIR}/sqlite3.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/zol/sqlite3")
endif()
install(EXPORT zolTargets NAMESPACE zol:: DESTINATION "${ZOL_CMAKE_DIR}")

configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/zolConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/zolConfig.cmake" INSTALL_DESTINATION "${ZOL_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/zolConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/zolConfig.cmake" "${PROJECT_BINARY_DIR}/zolConfigVersion.cmake"
  DESTINATION "${ZOL_CMAKE_DIR}")
