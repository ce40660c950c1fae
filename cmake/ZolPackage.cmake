# Packages made with cpack from the install rules: on Linux two .deb files,
# zol (the command, component runtime) and zol-dev (headers, static
# libraries, CMake and pkg-config files, component development); on
# Windows a zip of the command and its license.
#
#   cpack -G DEB     (in a Linux build tree)
#   cpack -G ZIP     (in a Windows build tree)

set(ZOL_PACKAGE_MAINTAINER "zol developers <zol-dev@users.noreply.invalid>"
  CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME zol)
set(CPACK_PACKAGE_VENDOR "the zol developers")
set(CPACK_PACKAGE_CONTACT "${ZOL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Owl post to local AI agents, and the sync prompt")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # One zip for people who run the command; building against the library
  # is done from an install tree (cmake --install --component development).
  # A monolithic archive would take every component, whatever this says.
  set(CPACK_COMPONENTS_ALL runtime)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  # Unpacked, it is one folder zol-{version}-win64, as a plain archive would be.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_COMPONENTS_ALL development)
  if(ZOL_BUILD_TOOLS)
    list(PREPEND CPACK_COMPONENTS_ALL runtime)
  endif()
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZOL_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME zol)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME zol-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  # The command links the C++ runtime dynamically; let dpkg say which.
  find_program(ZOL_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(ZOL_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  endif()
endif()

include(CPack)

cpack_add_component(runtime DISPLAY_NAME "zol command"
  DESCRIPTION "The zol command: send messages to owls, read their inboxes, list the registry and show or change\n the sync state.")
cpack_add_component(development DISPLAY_NAME "zol library for developers"
  DESCRIPTION "Headers, the static zol library with the SQLite it was built with, and CMake and pkg-config\n files for find_package(zol) and pkg-config zol.")
