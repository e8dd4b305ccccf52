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

// The line that carries the result, written in parts as they come (a long result need never be
// whole in memory) and ended by end_result_line(), which flushes it. Each throws when standard
// output does not take it.
void write_result_part(std::string_view text);
void end_result_line();

}  // namespace vorlane::platform
