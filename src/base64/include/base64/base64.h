// SPDX-License-Identifier: GPL-2.0-or-later
// Standard base64 (A-Z, a-z, 0-9, "+", "/", "=" padding).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vorlane::base64 {

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One unbroken run of characters with "=" padding.
std::string encode(std::string_view bytes);

// Lenient in what it skips, strict in what it accepts: ASCII characters outside the alphabet
// are skipped, decoding stops at the padding that completes a group, and a byte outside
// ASCII anywhere in the text (after that padding too) or a last group without its padding
// throws DecodeError.
std::string decode(std::string_view text);

}  // namespace vorlane::base64
