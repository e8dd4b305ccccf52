// SPDX-License-Identifier: GPL-2.0-or-later
// What the DICOM door throws: a file or data set that cannot be read or written, in one line
// that names the file and the reason. The door lies below the library, so this is no library
// error: the library gives it to its callers as vorlane::Error (with_library_errors).
#pragma once

#include <stdexcept>

namespace vorlane::dicom_io {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorlane::dicom_io
