// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers that os.cpp gives the POSIX and the Windows halves of the platform unit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorlane::platform::detail {

// Blocks of this size reach the kernel several times faster than one write of a whole page
// image, which the kernel copies in one go.
inline constexpr std::size_t WRITE_BLOCK_SIZE = 128 * 1024;

// The directory a file named `target` is in; "." for a bare name.
std::filesystem::path directory_of(const std::filesystem::path& target);

// Throws unless `text` is strict UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF, nothing cut short): any other text names no file.
void require_valid_utf8(std::string_view text);

#ifdef _WIN32
// The system's own text for a Windows error code, on one line, with the code.
std::string windows_error_text(unsigned long error);
#endif

}  // namespace vorlane::platform::detail
