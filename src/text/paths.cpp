// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/paths.h"

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "text/utf16.h"

namespace vorlane::text {

namespace {

namespace fs = std::filesystem;

// Windows names files in UTF-16 units of wchar_t, POSIX in bytes. Templates, so that only the
// branch for this system's names is compiled.
template <class Native>
constexpr bool NAMES_ARE_UTF16 = std::is_same_v<typename Native::value_type, wchar_t>;

template <class Native>
Native native_of_utf8(std::string_view text) {
  if constexpr (NAMES_ARE_UTF16<Native>) {
    const std::optional<std::u16string> units = utf16_of_utf8(text);
    if (!units) throw std::runtime_error("a path that is not valid UTF-8 names no file");
    return Native(units->begin(), units->end());
  } else {
    return Native(text);
  }
}

template <class Native>
std::string utf8_of_native(const Native& native) {
  if constexpr (NAMES_ARE_UTF16<Native>) {
    std::optional<std::string> text = utf8_of_utf16(std::u16string(native.begin(), native.end()));
    if (!text) throw std::runtime_error("a file name holds characters that UTF-8 cannot express");
    return std::move(*text);
  } else {
    return native;
  }
}

}  // namespace

fs::path path_of_utf8(std::string_view text) { return fs::path(native_of_utf8<fs::path::string_type>(text)); }

std::string utf8_of_path(const fs::path& path) { return utf8_of_native(path.native()); }

}  // namespace vorlane::text
