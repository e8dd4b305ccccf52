// SPDX-License-Identifier: GPL-2.0-or-later
// The code tables behind CharacterSet (written by scripts/generate-character-set-tables).
#pragma once

#include <cstdint>

namespace vorlane::dicom_json::tables {

// Single-byte sets: the characters of bytes 0x80 to 0xFF.
extern const std::uint16_t LATIN_1[128];
extern const std::uint16_t LATIN_2[128];
extern const std::uint16_t LATIN_3[128];
extern const std::uint16_t LATIN_4[128];
extern const std::uint16_t GREEK[128];
extern const std::uint16_t ARABIC[128];
extern const std::uint16_t HEBREW[128];
extern const std::uint16_t CYRILLIC[128];
extern const std::uint16_t LATIN_5[128];
extern const std::uint16_t THAI[128];
extern const std::uint16_t LATIN_9[128];
extern const std::uint16_t KATAKANA[128];

// 94 x 94 sets, row by row, each from 0x21 to 0x7E.
extern const std::uint16_t JIS_X_0208[94 * 94];
extern const std::uint16_t JIS_X_0212[94 * 94];
extern const std::uint16_t KS_X_1001[94 * 94];
extern const std::uint16_t GB_2312[94 * 94];

// GB18030's two-byte codes: lead bytes 0x81 to 0xFE, each with the 190 trail bytes 0x40 to
// 0xFE but 0x7F.
extern const std::uint16_t GB18030_TWO_BYTE[126 * 190];

// Where GBK's two-byte codes differ from GB18030's (ascending index, 0: none in GBK).
struct TwoByteDifference {
  std::uint16_t index;
  std::uint16_t code_point;
};
extern const TwoByteDifference GBK_DIFFERENCES[2149];

// GB18030's four-byte codes for the Basic Multilingual Plane, as runs of consecutive code
// points over the linear index of the code (ascending).
struct FourByteRun {
  std::uint32_t first_index;
  std::uint32_t first_code_point;
  std::uint32_t count;
};
extern const FourByteRun GB18030_FOUR_BYTE_RUNS[206];

}  // namespace vorlane::dicom_json::tables
