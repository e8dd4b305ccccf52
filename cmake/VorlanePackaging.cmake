# SPDX-License-Identifier: GPL-2.0-or-later
# `cpack -G DEB` in the build directory: vorlane-worker_<version>_<arch>.deb with what
# `cmake --install` lays out, under /usr. Its Depends are computed from the binaries by
# dpkg-shlibdeps (DCMTK's and Poppler's runtime packages); building a program against the
# library also needs their development packages, which are only suggested.
set(CPACK_PACKAGE_NAME vorlane-worker)
set(CPACK_PACKAGE_VENDOR "vorlane")
set(CPACK_PACKAGE_CONTACT "vorlane maintainers <maintainers@invalid.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "A console program that a report system starts once per DICOM job: converts PDF reports to DICOM Secondary Capture images, fetches study templates, finds and uploads studies. Ships its conversion library, vorlane, with headers, a CMake package and a pkg-config file.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(VORLANE_POPPLER_PKG_CONFIG_MODULE STREQUAL "poppler")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libdcmtk-dev, libpoppler-private-dev")
else()
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libdcmtk-dev, libpoppler-cpp-dev")
endif()
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")

include(CPack)
