# SPDX-License-Identifier: GPL-2.0-or-later
# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (package g++-mingw-w64-x86-64-posix).
#
#   cmake -S . -B build-windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
#     -DVORLANE_WINDOWS_DEPS="$(scripts/build-windows-deps | tail -n 1)"
#
# VORLANE_WINDOWS_DEPS (cache or environment variable) is the prefix that
# scripts/build-windows-deps fills with the static Windows libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_vorlane_triple x86_64-w64-mingw32)
# The posix thread model is the one whose libstdc++ has std::thread, std::mutex and friends.
set(CMAKE_C_COMPILER ${_vorlane_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_vorlane_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_vorlane_triple}-windres)
# The gcc-ar wrappers load the LTO plugin, so archives of LTO objects keep their symbol index.
find_program(CMAKE_AR ${_vorlane_triple}-gcc-ar-posix REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(CMAKE_RANLIB ${_vorlane_triple}-gcc-ranlib-posix REQUIRED NO_CMAKE_FIND_ROOT_PATH)

if(NOT VORLANE_WINDOWS_DEPS AND DEFINED ENV{VORLANE_WINDOWS_DEPS})
  set(VORLANE_WINDOWS_DEPS "$ENV{VORLANE_WINDOWS_DEPS}")
endif()
set(VORLANE_WINDOWS_DEPS "${VORLANE_WINDOWS_DEPS}" CACHE PATH
    "Prefix with the static Windows dependencies (scripts/build-windows-deps prints it)")
# try_compile projects read this file again but not our cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORLANE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_vorlane_triple})
if(VORLANE_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${VORLANE_WINDOWS_DEPS}")
endif()
# A prefix named in CMAKE_PREFIX_PATH holds Windows files too (the Windows package's sdk/, for
# one): without it among the roots, the modes below would look for it under the roots only.
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
# Headers, libraries and CMake packages come from the Windows side only; programs (wine, nasm,
# pkg-config, gperf) are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CMake's Windows-GNU platform file puts .dll.a first after this file has been read; the rules
# file runs after it.
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64-rules.cmake")

# The runtime (libgcc, libstdc++, winpthread) goes into every executable and module, so nothing
# but Windows' own DLLs has to lie beside them.
set(_vorlane_static_runtime "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_vorlane_static_runtime}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_vorlane_static_runtime}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_vorlane_static_runtime}")

# pkg-config must not answer with the build machine's Linux libraries.
if(VORLANE_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${VORLANE_WINDOWS_DEPS}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "")
endif()
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Lets ctest (and try_run) start the .exe files.
find_program(VORLANE_WINE wine NO_CMAKE_FIND_ROOT_PATH)
if(VORLANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VORLANE_WINE}")
endif()
