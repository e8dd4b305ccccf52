# SPDX-License-Identifier: GPL-2.0-or-later
# GoogleTest for the test programs: the installed one for a native build. A cross build has no
# installed GoogleTest for its target; it builds Debian's GoogleTest sources (package googletest,
# /usr/src/googletest) for the target along with the tests.
set(VORLANE_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, for cross builds")
if(CMAKE_CROSSCOMPILING)
  if(NOT EXISTS ${VORLANE_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "A cross build builds GoogleTest from source: apt-get install googletest, or set "
                        "VORLANE_GOOGLETEST_SOURCE_DIR")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  # The test programs are listed when ctest runs them, under the emulator and its environment,
  # not while building.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
  # Its own CMake files name the targets GTest::gtest and GTest::gtest_main too.
  add_subdirectory(${VORLANE_GOOGLETEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()
