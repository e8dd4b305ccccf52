// SPDX-License-Identifier: GPL-2.0-or-later
// The library's one way of warning (see vorlane/warnings.h for where warnings go).
#pragma once

#include <string>

namespace vorlane {

void warn(const std::string& text);

}  // namespace vorlane
