// SPDX-License-Identifier: GPL-2.0-or-later
// The bytes of a data set that nests sequences `depth` levels deep, written directly rather than
// by the toolkit, whose writer descends by recursion as its reader does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct Nesting {
  unsigned depth = 1;
  bool explicit_vr = true;
  bool defined_lengths = false;
};

inline void append16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

inline void append32(std::string& out, std::uint32_t value) {
  append16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  append16(out, static_cast<std::uint16_t>(value >> 16));
}

// ReferencedSeriesSequence (0008,1115) inside itself, one item per level, in little endian; an
// empty item at the bottom.
inline std::string nested_sequences(const Nesting& nesting) {
  const std::uint32_t undefined = 0xFFFFFFFF;
  const std::uint32_t sequence_header = nesting.explicit_vr ? 12 : 8;
  // With defined lengths, each level's value holds its item header and everything below.
  std::vector<std::uint32_t> item_lengths(nesting.depth, 0);
  for (unsigned level = nesting.depth; level-- > 1;) item_lengths[level - 1] = sequence_header + 8 + item_lengths[level];
  std::string out;
  out.reserve(nesting.depth * 36);
  for (unsigned level = 0; level < nesting.depth; ++level) {
    append16(out, 0x0008);
    append16(out, 0x1115);
    const std::uint32_t length = nesting.defined_lengths ? 8 + item_lengths[level] : undefined;
    if (nesting.explicit_vr) {
      out += "SQ";
      append16(out, 0);
    }
    append32(out, length);
    append16(out, 0xFFFE);
    append16(out, 0xE000);
    append32(out, nesting.defined_lengths ? item_lengths[level] : undefined);
  }
  if (!nesting.defined_lengths) {
    for (unsigned level = 0; level < nesting.depth; ++level) {
      append16(out, 0xFFFE);
      append16(out, 0xE00D);
      append32(out, 0);
      append16(out, 0xFFFE);
      append16(out, 0xE0DD);
      append32(out, 0);
    }
  }
  return out;
}

}  // namespace test_support
