// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/utf16.h"

#include "text/utf8.h"

namespace vorlane::text {

std::size_t encode_utf16(std::uint32_t code_point, char16_t (&units)[2]) {
  if (code_point < 0x10000) {
    units[0] = static_cast<char16_t>(code_point);
    return 1;
  }
  const std::uint32_t offset = code_point - 0x10000;
  units[0] = static_cast<char16_t>(0xD800 + (offset >> 10));
  units[1] = static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
  return 2;
}

std::optional<std::u16string> utf16_of_utf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Character c = decode_utf8(text, i);
    if (!c.valid) return std::nullopt;
    char16_t units[2];
    out.append(units, encode_utf16(c.code_point, units));
    i += c.length;
  }
  return out;
}

std::optional<std::string> utf8_of_utf16(std::u16string_view units, LoneSurrogates lone) {
  std::string out;
  out.reserve(units.size() * 3 / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t code_point = units[i];
    if (is_high_surrogate(code_point) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      code_point = code_point_of_pair(code_point, units[++i]);
    } else if (is_surrogate(code_point) && lone == LoneSurrogates::Refused) {
      return std::nullopt;
    }
    append_utf8(out, code_point);
  }
  return out;
}

}  // namespace vorlane::text
