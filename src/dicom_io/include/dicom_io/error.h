// SPDX-License-Identifier: GPL-2.0-or-later
// What the DICOM door throws: a file or data set that cannot be read or written, in one line
// that names the file and the reason. It is one of the library's own errors, so a caller of the
// library catches it as vorlane::Error.
#pragma once

#include "vorlane/error.h"

namespace vorlane::dicom_io {

class Error : public vorlane::Error {
 public:
  using vorlane::Error::Error;
};

}  // namespace vorlane::dicom_io
