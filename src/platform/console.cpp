// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/console.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/os.h"

namespace vorlane::platform {
namespace {

bool write_line(std::FILE* stream, std::string_view line) {
  // A text that breaks its own line (a warning in two lines, say) has each of its lines end as
  // the platform ends lines, not only the last.
  std::string text;
  text.reserve(line.size() + LINE_END.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\n' && (i == 0 || line[i - 1] != '\r')) {
      text += LINE_END;
    } else {
      text += line[i];
    }
  }
  text += LINE_END;
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

}  // namespace

void write_diagnostic_line(std::string_view line) { write_line(stdout, line); }

void write_warning_line(std::string_view line) { write_line(stderr, line); }

void write_result_part(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    throw std::runtime_error("cannot write the result line to standard output");
  }
}

void end_result_line() {
  if (!write_line(stdout, "")) throw std::runtime_error("cannot write the result line to standard output");
}

}  // namespace vorlane::platform
