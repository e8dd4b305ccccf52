# SPDX-License-Identifier: GPL-2.0-or-later
# Read by CMake after its platform files (see CMAKE_USER_MAKE_RULES_OVERRIDE in the toolchain
# file): find_library takes a static archive over an import library of the same name.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .dll.a .lib)
