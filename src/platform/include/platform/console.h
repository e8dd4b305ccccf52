// SPDX-License-Identifier: GPL-2.0-or-later
// Lines on standard output, each ending with the platform's line end and flushed as it is
// written, so that a host (or a run that fails later) never loses one. A text of several lines
// has each of them end so.
#pragma once

#include <string_view>

namespace vorlane::platform {

// A diagnostic line.
void write_diagnostic_line(std::string_view line);

// A warning on standard error: the one channel of the worker's warnings, the library's among
// them.
void write_warning_line(std::string_view line);

// The line that carries the result; throws when standard output does not take it.
void write_result_line(std::string_view line);

}  // namespace vorlane::platform
