# SPDX-License-Identifier: GPL-2.0-or-later
# What every target of this project is built with, set per target so that a project that adds
# ours as a subdirectory keeps its own flags.
option(VORLANE_WERROR "Treat compiler warnings as errors" OFF)
option(VORLANE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VORLANE_FUZZ "Build the libFuzzer targets in fuzz/ (clang only; implies the sanitizers)" OFF)

if(VORLANE_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VORLANE_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
endif()

# vorlane_target_defaults(TARGET): C++20 without extensions, warnings, position independent code
# (the commands module and the shared library are made of our objects), hidden symbols, and the
# sanitizers when asked for. A symbol leaves the binary that defines it only when its
# declaration says VORLANE_EXPORT (<vorlane/export.h>): the library's public API.
function(vorlane_target_defaults target)
  target_compile_features(${target} PRIVATE cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF POSITION_INDEPENDENT_CODE ON)
  # Windows has no visibility: a DLL exports what it lists, and the library is static there.
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${VORLANE_WERROR}>:-Werror>)
  # Binaries name their sources relative to the tree, wherever it was built: the same commit
  # gives the same bytes from any directory.
  target_compile_options(${target} PRIVATE -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${PROJECT_BINARY_DIR}" NORMALIZE binary_dir_inside)
  if(NOT binary_dir_inside)
    target_compile_options(${target} PRIVATE -ffile-prefix-map=${PROJECT_BINARY_DIR}/=build/)
  endif()
  # Windows gives a program's main thread 1 MB of stack unless the program asks for more; the
  # same 8 MB as Linux keeps deep requests working alike on both.
  get_target_property(type ${target} TYPE)
  if(WIN32 AND type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -Wl,--stack,8388608)
  endif()
  # The Windows package is built to the same bytes wherever it is built: no directory of this
  # machine in the binaries (file names of __FILE__, the toolkits' logging macros among them),
  # and the link's time stamp from SOURCE_DATE_EPOCH, which the linker reads itself. The build
  # directory lies inside the source directory, and the last matching map wins.
  if(WIN32)
    target_compile_options(${target} PRIVATE -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                           -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
    if(VORLANE_WINDOWS_DEPS)
      target_compile_options(${target} PRIVATE -ffile-prefix-map=${VORLANE_WINDOWS_DEPS}/=windows-deps/)
    endif()
  endif()
  if(VORLANE_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                           -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(VORLANE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                           -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
