// SPDX-License-Identifier: GPL-2.0-or-later
#include "base64/base64.h"

#include <array>
#include <cstdint>

namespace vorlane::base64 {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t NOT_IN_ALPHABET = 0xff;

constexpr std::array<std::uint8_t, 256> make_decoding_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(NOT_IN_ALPHABET);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> DECODING_TABLE = make_decoding_table();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
    text += ALPHABET[group >> 18 & 63];
    text += ALPHABET[group >> 12 & 63];
    text += ALPHABET[group >> 6 & 63];
    text += ALPHABET[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    text += ALPHABET[group >> 18 & 63];
    text += ALPHABET[group >> 12 & 63];
    text += rest == 2 ? ALPHABET[group >> 6 & 63] : '=';
    text += '=';
  }
  return text;
}

std::string decode(std::string_view text) {
  // Checked over the whole text: what follows the padding is not read, but a byte outside
  // ASCII there still tells of a request that was damaged or is not base64 at all.
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) throw DecodeError("the base64 text holds a character outside ASCII");
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 3);
  int position_in_group = 0;  // data characters seen in the current group of four
  int pads = 0;               // padding characters counted towards a completed group
  std::uint32_t carry = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '=') {
      // Padding completes a group of two or three data characters; once it does, the rest
      // of the text is not read. Padding anywhere else is skipped.
      if (position_in_group >= 2 && position_in_group + ++pads >= 4) return bytes;
      continue;
    }
    const std::uint8_t sextet = DECODING_TABLE[byte];
    if (sextet == NOT_IN_ALPHABET) continue;
    switch (position_in_group) {
      case 0:
        carry = sextet;
        position_in_group = 1;
        break;
      case 1:
        bytes += static_cast<char>(carry << 2 | sextet >> 4);
        carry = sextet & 0x0f;
        position_in_group = 2;
        break;
      case 2:
        bytes += static_cast<char>(carry << 4 | sextet >> 2);
        carry = sextet & 0x03;
        position_in_group = 3;
        break;
      default:
        bytes += static_cast<char>(carry << 6 | sextet);
        position_in_group = 0;
        break;
    }
  }
  if (position_in_group == 1) {
    throw DecodeError("the base64 text has a last group of a single character");
  }
  if (position_in_group != 0) throw DecodeError("the base64 text lacks the padding of its last group");
  return bytes;
}

}  // namespace vorlane::base64
