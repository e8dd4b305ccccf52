# SPDX-License-Identifier: GPL-2.0-or-later
# What `cmake --install` lays out: the worker and its commands module, and the library for other
# programs: headers, archives, the CMake package (find_package(vorlane)) and vorlane.pc.
include(CMakePackageConfigHelpers)

set(VORLANE_CONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorlane)
set(VORLANE_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Each part only where the build has it: a build may leave out the worker, or the library and
# the commands module with it.
if(TARGET vorlane-worker)
  install(TARGETS vorlane-worker RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET vorlane-worker-tools)
  install(TARGETS vorlane-worker-tools LIBRARY DESTINATION ${VORLANE_WORKER_MODULE_INSTALL_DIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorlane-worker)

# Depth-first walk for vorlane_static_helpers: `visited` and `ordered` live in the caller.
function(_vorlane_visit_static_helpers current)
  get_target_property(links ${current} LINK_LIBRARIES)
  foreach(link IN LISTS links)
    if(NOT TARGET ${link})
      continue()
    endif()
    get_target_property(aliased ${link} ALIASED_TARGET)
    if(aliased)
      set(link ${aliased})
    endif()
    get_target_property(imported ${link} IMPORTED)
    get_target_property(type ${link} TYPE)
    if(imported OR NOT type STREQUAL "STATIC_LIBRARY" OR link IN_LIST visited)
      continue()
    endif()
    list(APPEND visited ${link})
    _vorlane_visit_static_helpers(${link})
  endforeach()
  list(PREPEND ordered ${current})
  set(visited ${visited} PARENT_SCOPE)
  set(ordered ${ordered} PARENT_SCOPE)
endfunction()

# vorlane_static_helpers(OUT TARGET): the static libraries of this project that TARGET links,
# directly or through each other, each listed before those it uses (the order a static link
# line needs).
function(vorlane_static_helpers out target)
  set(visited)
  set(ordered)
  _vorlane_visit_static_helpers(${target})
  list(REMOVE_ITEM ordered ${target})
  set(${out} ${ordered} PARENT_SCOPE)
endfunction()

if(NOT TARGET vorlane)
  return()
endif()

# A static library's private dependencies still reach its users' link line, so its helper
# archives are installed and exported beside it.
vorlane_static_helpers(vorlane_helpers vorlane)
install(TARGETS vorlane ${vorlane_helpers} EXPORT vorlaneTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vorlane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/vorlane/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorlane)

# Poppler is linked privately: the installed package finds it again, for its users' link line,
# the way this build found it.
get_target_property(vorlane_links vorlane LINK_LIBRARIES)
if("Poppler::core" IN_LIST vorlane_links)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/poppler.cmake DESTINATION ${VORLANE_CONFIG_INSTALL_DIR})
  set(VORLANE_CONFIG_FIND_POPPLER "include(\"\${CMAKE_CURRENT_LIST_DIR}/poppler.cmake\")")
  set(VORLANE_POPPLER_PKG_CONFIG_MODULE poppler)
else()
  set(VORLANE_CONFIG_FIND_POPPLER
      "find_dependency(PkgConfig)\npkg_check_modules(POPPLER_CPP REQUIRED QUIET IMPORTED_TARGET poppler-cpp)")
  set(VORLANE_POPPLER_PKG_CONFIG_MODULE poppler-cpp)
endif()

install(EXPORT vorlaneTargets NAMESPACE vorlane:: DESTINATION ${VORLANE_CONFIG_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vorlaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vorlaneConfig.cmake INSTALL_DESTINATION ${VORLANE_CONFIG_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorlaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorlaneConfig.cmake ${PROJECT_BINARY_DIR}/vorlaneConfigVersion.cmake
  DESTINATION ${VORLANE_CONFIG_INSTALL_DIR})

# vorlane.pc names its prefix relative to its own place, so the installed tree can be moved or
# unpacked anywhere. The archives link statically, so users take the flags with --static:
# Libs.private holds the helper archives and the system libraries, Requires.private Poppler.
file(RELATIVE_PATH VORLANE_PKGCONFIG_TO_PREFIX /prefix/${VORLANE_PKGCONFIG_INSTALL_DIR} /prefix)
string(REGEX REPLACE "/$" "" VORLANE_PKGCONFIG_TO_PREFIX "${VORLANE_PKGCONFIG_TO_PREFIX}")
set(VORLANE_PKGCONFIG_LIBS_PRIVATE)
foreach(helper IN LISTS vorlane_helpers)
  get_target_property(helper_name ${helper} OUTPUT_NAME)
  if(NOT helper_name)
    set(helper_name ${helper})
  endif()
  string(APPEND VORLANE_PKGCONFIG_LIBS_PRIVATE " -l${helper_name}")
endforeach()
foreach(system_library IN LISTS CMAKE_THREAD_LIBS_INIT CMAKE_DL_LIBS)
  if(system_library MATCHES "^-")
    string(APPEND VORLANE_PKGCONFIG_LIBS_PRIVATE " ${system_library}")
  elseif(system_library)
    string(APPEND VORLANE_PKGCONFIG_LIBS_PRIVATE " -l${system_library}")
  endif()
endforeach()
string(STRIP "${VORLANE_PKGCONFIG_LIBS_PRIVATE}" VORLANE_PKGCONFIG_LIBS_PRIVATE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorlane.pc.in ${PROJECT_BINARY_DIR}/vorlane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorlane.pc DESTINATION ${VORLANE_PKGCONFIG_INSTALL_DIR})
