# SPDX-License-Identifier: GPL-2.0-or-later
# What `cmake --install` lays out: the worker, its two commands modules (and, where DCMTK is shared,
# the network layer's TLS and decoder modules) and its manual page, and the
# library for other programs: headers, the static and the shared library, the CMake package
# (find_package(vorlane)) and vorlane.pc.
include(CMakePackageConfigHelpers)

set(VORLANE_CONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorlane)
set(VORLANE_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Each part only where the build has it: a build may leave out the worker, or the library and
# the commands module with it.
if(TARGET vorlane-worker)
  install(TARGETS vorlane-worker RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET vorlane-worker-network)
  install(TARGETS vorlane-worker-network vorlane-worker-convert LIBRARY DESTINATION ${VORLANE_WORKER_MODULE_INSTALL_DIR})
endif()
foreach(helper_module IN ITEMS vorlane-worker-tls vorlane-worker-decoders)
  if(TARGET ${helper_module})
    install(TARGETS ${helper_module} LIBRARY DESTINATION ${VORLANE_WORKER_MODULE_INSTALL_DIR})
  endif()
endforeach()
if(TARGET vorlane-worker)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorlane-worker)
  if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/src/worker/vorlane-worker.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

if(NOT TARGET vorlane)
  return()
endif()

# The static library always; the shared one (with its SONAME link, and the link without a
# version for building against it) where the build makes it.
set(vorlane_installed_libraries vorlane)
if(TARGET vorlane_shared)
  list(APPEND vorlane_installed_libraries vorlane_shared)
endif()
install(TARGETS ${vorlane_installed_libraries} EXPORT vorlaneTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vorlane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/vorlane/version.h ${PROJECT_BINARY_DIR}/include/vorlane/export.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorlane)

# The static library links Poppler privately: the installed package finds it again, for its
# users' link line, the way this build found it, as vorlane::poppler.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/poppler.cmake DESTINATION ${VORLANE_CONFIG_INSTALL_DIR})
install(EXPORT vorlaneTargets NAMESPACE vorlane:: DESTINATION ${VORLANE_CONFIG_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vorlaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vorlaneConfig.cmake INSTALL_DESTINATION ${VORLANE_CONFIG_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorlaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorlaneConfig.cmake ${PROJECT_BINARY_DIR}/vorlaneConfigVersion.cmake
  DESTINATION ${VORLANE_CONFIG_INSTALL_DIR})

# vorlane.pc names its prefix relative to its own place, so the installed tree can be moved or
# unpacked anywhere. `--libs` links the shared library where there is one; `--static` adds what
# the static library needs besides (Poppler, the system libraries).
file(RELATIVE_PATH VORLANE_PKGCONFIG_TO_PREFIX /prefix/${VORLANE_PKGCONFIG_INSTALL_DIR} /prefix)
string(REGEX REPLACE "/$" "" VORLANE_PKGCONFIG_TO_PREFIX "${VORLANE_PKGCONFIG_TO_PREFIX}")
set(VORLANE_PKGCONFIG_LIBS_PRIVATE)
get_target_property(vorlane_platform_libraries vorlane_platform INTERFACE_LINK_LIBRARIES)
foreach(system_library IN LISTS CMAKE_THREAD_LIBS_INIT vorlane_platform_libraries)
  if(system_library MATCHES "^-")
    string(APPEND VORLANE_PKGCONFIG_LIBS_PRIVATE " ${system_library}")
  elseif(system_library)
    string(APPEND VORLANE_PKGCONFIG_LIBS_PRIVATE " -l${system_library}")
  endif()
endforeach()
string(STRIP "${VORLANE_PKGCONFIG_LIBS_PRIVATE}" VORLANE_PKGCONFIG_LIBS_PRIVATE)
if(TARGET vorlane_shared)
  set(VORLANE_PKGCONFIG_KIND "a shared and a static library")
else()
  set(VORLANE_PKGCONFIG_KIND "a static library")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorlane.pc.in ${PROJECT_BINARY_DIR}/vorlane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorlane.pc DESTINATION ${VORLANE_PKGCONFIG_INSTALL_DIR})
