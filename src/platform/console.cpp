// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/console.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/os.h"

namespace vorlane::platform {
namespace {

bool write_line(std::FILE* stream, std::string_view line) {
  std::string text(line);
  text += LINE_END;
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

}  // namespace

void write_diagnostic_line(std::string_view line) { write_line(stdout, line); }

void write_warning_line(std::string_view line) { write_line(stderr, line); }

void write_result_line(std::string_view line) {
  if (!write_line(stdout, line)) throw std::runtime_error("cannot write the result line to standard output");
}

}  // namespace vorlane::platform
