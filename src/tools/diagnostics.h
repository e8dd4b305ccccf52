// Diagnostic lines on standard output, each flushed as it is written so that a host (or a
// run that fails later) never loses one.
#pragma once

#include <string_view>

namespace tools {

void write_diagnostic_line(std::string_view line);

}  // namespace tools
