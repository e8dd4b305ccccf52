// SPDX-License-Identifier: GPL-2.0-or-later
// The one UTF-8 decoder and encoder of the code base. Text inside the program is UTF-8; what
// differs between its users is only whether an encoded surrogate (the form in which a lone
// "\uD800" of a request is kept) counts as a character, and what they do with bytes that are
// no character at all: refuse them, replace them with U+FFFD, or show them as "\xNN".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlane::text {

enum class Surrogates { Refused, Allowed };

struct Character {
  std::uint32_t code_point = 0;  // meaningful only when valid
  // Bytes taken: the whole sequence when valid, otherwise the longest start of a sequence
  // that could still have been valid (at least one byte), so that one replacement character
  // stands for each broken sequence, as Unicode recommends and Python does.
  std::size_t length = 1;
  bool valid = false;
};

inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

constexpr bool is_surrogate(std::uint32_t code_point) { return code_point >= 0xD800 && code_point <= 0xDFFF; }

// The character that starts at `at` (which must lie inside `text`). Strict: no overlong form,
// nothing above U+10FFFF, no sequence cut short, and no surrogate unless allowed.
Character decode_utf8(std::string_view text, std::size_t at, Surrogates surrogates = Surrogates::Refused);

// Appends the encoding of a code point; a surrogate becomes its own three-byte sequence.
void append_utf8(std::string& out, std::uint32_t code_point);

bool is_valid_utf8(std::string_view text, Surrogates surrogates = Surrogates::Refused);

// The characters of `text`, each byte that belongs to no character counted as one: a text in
// a single-byte character set counts as many characters as it has bytes.
std::size_t count_characters(std::string_view text);

// Valid UTF-8 of `text`: every broken sequence (and every encoded surrogate) becomes U+FFFD.
std::string sanitize_utf8(std::string_view text);

// Valid UTF-8 of `text` that keeps every byte visible: each byte that belongs to no character
// (and each byte of an encoded surrogate) becomes "\xNN", in capital hexadecimal digits.
std::string escape_non_utf8(std::string_view text);

}  // namespace vorlane::text
