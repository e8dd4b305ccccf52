// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/paths.h"

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "text/utf16.h"

namespace vorlane::text {

namespace {

namespace fs = std::filesystem;

// Windows names files in UTF-16 units of wchar_t; POSIX in bytes.
constexpr bool NAMES_ARE_UTF16 = std::is_same_v<fs::path::value_type, wchar_t>;

}  // namespace

fs::path path_of_utf8(std::string_view text) {
  if constexpr (NAMES_ARE_UTF16) {
    const std::optional<std::u16string> units = utf16_of_utf8(text);
    if (!units) throw std::runtime_error("a path that is not valid UTF-8 names no file");
    return fs::path(fs::path::string_type(units->begin(), units->end()));
  } else {
    return fs::path(fs::path::string_type(text));
  }
}

std::string utf8_of_path(const fs::path& path) {
  if constexpr (NAMES_ARE_UTF16) {
    const fs::path::string_type& native = path.native();
    const std::u16string units(native.begin(), native.end());
    std::optional<std::string> text = utf8_of_utf16(units);
    if (!text) throw std::runtime_error("a file name holds characters that UTF-8 cannot express");
    return std::move(*text);
  } else {
    return path.native();
  }
}

}  // namespace vorlane::text
