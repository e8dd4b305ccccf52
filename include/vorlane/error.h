// SPDX-License-Identifier: GPL-2.0-or-later
// What the library throws when a conversion cannot be done: one line a person can act on.
#pragma once

#include <stdexcept>

#include "vorlane/export.h"

namespace vorlane {

class VORLANE_EXPORT Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorlane
