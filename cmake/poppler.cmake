# SPDX-License-Identifier: GPL-2.0-or-later
# vorlane::poppler: Poppler's core API (PDFDoc, SplashOutputDev, GlobalParams), one target name
# on both platforms, in our own namespace so that it never meets a target of the program that
# uses ours. The installed CMake package includes this file too, to find Poppler again for the
# static library's users.
#   Linux:   Debian's libpoppler-private-dev, through pkg-config (module "poppler").
#   Windows: the static libraries in VORLANE_WINDOWS_DEPS (see the toolchain file
#            cmake/toolchains/mingw-w64-x86_64.cmake and scripts/build-windows-deps). The same
#            prefix holds DCMTK, which find_package(DCMTK CONFIG) finds through the toolchain's
#            root path.
# Callers on Windows hand GlobalParams the data directory (<prefix>/share/poppler in the
# prefix): the library is built without a default of its own.
if(TARGET vorlane::poppler)
  return()
endif()

if(WIN32)
  if(NOT VORLANE_WINDOWS_DEPS)
    message(FATAL_ERROR "VORLANE_WINDOWS_DEPS is not set: pass -DVORLANE_WINDOWS_DEPS=\"$(scripts/build-windows-deps | tail -n 1)\"")
  endif()
  # Static archives carry no dependencies of their own: each one after those that use it.
  set(_vorlane_poppler_archives)
  foreach(_name poppler freetype png16 jpeg z)
    set(_archive "${VORLANE_WINDOWS_DEPS}/lib/lib${_name}.a")
    if(NOT EXISTS "${_archive}")
      message(FATAL_ERROR "${_archive} is missing: VORLANE_WINDOWS_DEPS is not a prefix made by scripts/build-windows-deps")
    endif()
    list(APPEND _vorlane_poppler_archives "${_archive}")
  endforeach()
  add_library(vorlane::poppler INTERFACE IMPORTED)
  set_target_properties(vorlane::poppler PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${VORLANE_WINDOWS_DEPS}/include/poppler"
    # Without it the headers declare every class as imported from a DLL.
    INTERFACE_COMPILE_DEFINITIONS POPPLER_PRIVATE_STATIC_DEFINE
    # gdi32: Splash's Windows font code; shell32 and advapi32: the font folder and the
    # registry's font list.
    INTERFACE_LINK_LIBRARIES "${_vorlane_poppler_archives};gdi32;shell32;advapi32")
else()
  # Without IMPORTED_TARGET: pkg-config's own target would be a PkgConfig:: name in the
  # package's users' projects.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VORLANE_POPPLER REQUIRED QUIET poppler)
  add_library(vorlane::poppler INTERFACE IMPORTED)
  set_target_properties(vorlane::poppler PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${VORLANE_POPPLER_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${VORLANE_POPPLER_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${VORLANE_POPPLER_LINK_LIBRARIES}"
    INTERFACE_LINK_OPTIONS "${VORLANE_POPPLER_LDFLAGS_OTHER}")
endif()
