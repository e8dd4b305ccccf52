// SPDX-License-Identifier: GPL-2.0-or-later
#include "vorlane/file_names.h"

#include "platform/os.h"
#include "text/paths.h"

namespace vorlane {

// The stem of the file the system opens at `path`: on Windows "a.pdf." and "a.pdf " open
// a.pdf, whose pages are a_1.dcm, ...
std::string file_stem(const std::filesystem::path& path) {
  std::string name = text::utf8_of_path(platform::file_name_as_opened(path));
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
  name.resize(dot);
  return name;
}

std::filesystem::path parent_directory(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

bool is_empty_path(const std::filesystem::path& path) { return path.empty() || path == "."; }

}  // namespace vorlane
