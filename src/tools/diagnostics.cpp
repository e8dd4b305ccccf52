#include "tools/diagnostics.h"

#include <cstdio>

namespace tools {

void write_diagnostic_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace tools
