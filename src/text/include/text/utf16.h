// SPDX-License-Identifier: GPL-2.0-or-later
// UTF-16, as JSON's "\u" escapes and Windows' file names use it, to and from UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane::text {

constexpr bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point a high and a low surrogate stand for together.
constexpr std::uint32_t code_point_of_pair(std::uint32_t high, std::uint32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The UTF-16 units of a code point in `units`; returns how many (1 or 2).
std::size_t encode_utf16(std::uint32_t code_point, char16_t (&units)[2]);

// UTF-16 of strict UTF-8; nothing when `text` is not valid UTF-8.
std::optional<std::u16string> utf16_of_utf8(std::string_view text);

// What a surrogate without its partner becomes: no text at all, or its own three-byte
// sequence (the generalised UTF-8 in which the JSON reader keeps a request's lone "\uD800").
enum class LoneSurrogates { Refused, Kept };

// UTF-8 of UTF-16, pairs of surrogates joined.
std::optional<std::string> utf8_of_utf16(std::u16string_view units, LoneSurrogates lone = LoneSurrogates::Refused);

}  // namespace vorlane::text
