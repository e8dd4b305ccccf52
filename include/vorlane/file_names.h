// SPDX-License-Identifier: GPL-2.0-or-later
// How the converters name their output files after the PDF they read.
#pragma once

#include <filesystem>
#include <string>

#include "vorlane/export.h"

namespace vorlane {

// The final component of `path` without its last extension, as UTF-8 text. An extension begins at the last
// dot and counts only when that dot is neither the first nor the last character of the name,
// so ".pdf" and "report." are their own stems and "report.v2.pdf" gives "report.v2". On Windows
// the name is first the one Windows opens, without trailing dots and spaces: "report.pdf." and
// "report.pdf " give "report", as "report.pdf" does.
VORLANE_EXPORT std::string file_stem(const std::filesystem::path& path);

// The directory that holds `path`; "." for a bare file name.
VORLANE_EXPORT std::filesystem::path parent_directory(const std::filesystem::path& path);

// True for a path that names no file: the empty path and ".", which a caller passes as the
// template when there is none.
VORLANE_EXPORT bool is_empty_path(const std::filesystem::path& path);

}  // namespace vorlane
