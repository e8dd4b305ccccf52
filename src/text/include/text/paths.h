// SPDX-License-Identifier: GPL-2.0-or-later
// File names as UTF-8 text. Where the system names files in UTF-16 (Windows), the text is
// converted strictly both ways; where names are bytes (POSIX), the bytes stand as they are, so
// that a name taken from a path always leads back to the same file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorlane::text {

// The path that the UTF-8 text `text` names. Throws std::runtime_error when the system names
// files in UTF-16 and `text` is not valid UTF-8.
std::filesystem::path path_of_utf8(std::string_view text);

// The UTF-8 text of `path`, for messages and for names built from it. Throws
// std::runtime_error when the name holds a lone surrogate, which no UTF-8 text stands for.
std::string utf8_of_path(const std::filesystem::path& path);

}  // namespace vorlane::text
