// SPDX-License-Identifier: GPL-2.0-or-later
// The one UTF-8 decoder and encoder of the code base. Text inside the worker is UTF-8; what
// differs between its users is only whether an encoded surrogate (the form in which a lone
// "\uD800" of a request is kept) counts as a character, and what they do with bytes that
// are no character at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlane::utf8 {

enum class Surrogates { Refused, Allowed };

struct Character {
  std::uint32_t code_point = 0;  // meaningful only when valid
  // Bytes taken: the whole sequence when valid, otherwise the longest start of a sequence
  // that could still have been valid (at least one byte), so that one replacement character
  // stands for each broken sequence, as Unicode recommends and Python does.
  std::size_t length = 1;
  bool valid = false;
};

// The character that starts at `at` (which must lie inside `text`).
Character decode(std::string_view text, std::size_t at, Surrogates surrogates = Surrogates::Refused);

// Appends the encoding of a code point; a surrogate becomes its own three-byte sequence.
void append(std::string& out, std::uint32_t code_point);

inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

bool is_surrogate(std::uint32_t code_point);

// Strict UTF-8: every broken sequence (and every encoded surrogate) becomes U+FFFD.
std::string sanitize(std::string_view text);

}  // namespace vorlane::utf8
