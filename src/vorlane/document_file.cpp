// SPDX-License-Identifier: GPL-2.0-or-later
#include "document_file.h"

#include <system_error>

#include "vorlane/error.h"
#include "text/paths.h"

namespace vorlane {

namespace fs = std::filesystem;

void require_regular_file(const fs::path& path, const std::string& what) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) throw Error("cannot open " + what + " " + text::utf8_of_path(path) + ": " + error.message());
  if (fs::is_directory(status)) throw Error("cannot open " + what + " " + text::utf8_of_path(path) + ": it is a directory");
  if (!fs::is_regular_file(status)) {
    throw Error("cannot open " + what + " " + text::utf8_of_path(path) + ": not a regular file");
  }
}

std::uint64_t document_size(const fs::path& path, std::uint64_t max_bytes) {
  require_regular_file(path, "PDF document");
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) throw Error("cannot open PDF document " + text::utf8_of_path(path) + ": " + error.message());
  if (size > max_bytes) {
    throw Error("cannot read PDF document " + text::utf8_of_path(path) + ": it is larger than " +
                std::to_string(max_bytes >> 20) + " MiB");
  }
  return size;
}

}  // namespace vorlane
