// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_json/character_set.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using vorlane::dicom_json::CharacterSet;

const std::string JAPANESE_NAME =
    "\uff94\uff8f\uff80\uff9e^\uff80\uff9b\uff73=\u5c71\u7530^\u592a\u90ce=\u3084\u307e\u3060^\u305f\u308d\u3046";
const std::string KOREAN_NAME = "Hong^Gildong=\u6d2a^\u5409\u6d1e=\ud64d^\uae38\ub3d9";

struct Example {
  std::string declared;
  std::string text;   // UTF-8
  std::string bytes;  // as the standard's examples (or the set's codec) spell it
};

// Encoded as the examples of PS3.5's annexes spell them, and decoded back.
TEST(CharacterSet, EncodesAsTheStandardsExamplesAndDecodesThemBack) {
  const Example examples[] = {
      {"ISO 2022 IR 13\\ISO 2022 IR 87", JAPANESE_NAME,
       "\xd4\xcf\xc0\xde^\xc0\xdb\xb3=\x1b$B;3ED\x1b(J^\x1b$BB@O:\x1b(J=\x1b$B$d$^$@\x1b(J^\x1b$B$?$m$&\x1b(J"},
      {"\\ISO 2022 IR 149", KOREAN_NAME,
       "Hong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd4\xd7=\x1b$)C\xc8\xab^\x1b$)C\xb1\xe6\xb5\xbf"},
      {"\\ISO 2022 IR 58", "Zhang^XiaoDong=\u5f20^\u5c0f\u4e1c=",
       "Zhang^XiaoDong=\x1b$)A\xd5\xc5^\x1b$)A\xd0\xa1\xb6\xab="},
      {"GB18030", "Wang^XiaoDong=\u738b^\u5c0f\u4e1c=", "Wang^XiaoDong=\xcd\xf5^\xd0\xa1\xb6\xab="},
      {"GB18030", "\u00a5\U00020000", "\x81\x30\x84\x36\x95\x32\x82\x36"},
      {"GBK", "\u738b^\u5c0f\u4e1c", "\xcd\xf5^\xd0\xa1\xb6\xab"},
      {"ISO_IR 192", "\U0001f600", "\xf0\x9f\x98\x80"},
      {"ISO 2022 IR 6\\ISO 2022 IR 87\\ISO 2022 IR 159", "\u4e02^\u5c71", "\x1b$(D0!\x1b(B^\x1b$B;3\x1b(B"},
      // The first term's G1 is in force from the start; another is designated where needed
      // and the first one again before the delimiter.
      {"ISO 2022 IR 100\\ISO 2022 IR 144", "M\u00fcller \u0418\u0432\u0430\u043d^J\u00fcrgen",
       "M\xfcller \x1b-L\xb8\xd2\xd0\xdd\x1b-A^J\xfcrgen"},
      // ASCII between two characters of a G1 set keeps the designation; a G0 set gives way.
      {"\\ISO 2022 IR 149", "\u6d2a \u5409", "\x1b$)C\xfb\xf3 \xd1\xce"},
      {"\\ISO 2022 IR 87", "\u5c71 \u7530", "\x1b$B;3\x1b(B \x1b$BED\x1b(B"},
      {"ISO_IR 13", "\uff94\uff8f\uff80\uff9e", "\xd4\xcf\xc0\xde"},
      {"ISO 2022 IR 166", "\u0e19\u0e32\u0e22", "\xb9\xd2\xc2"},
      {"ISO_IR 203", "\u20ac", "\xa4"},
      {"ISO IR 100", "\u00e9", "\xe9"},  // a misspelling that peers send
  };
  for (const Example& example : examples) {
    SCOPED_TRACE(example.declared + " " + example.text);
    const CharacterSet character_set(example.declared);
    EXPECT_EQ(character_set.encode(example.text, "^="), example.bytes);
    EXPECT_EQ(character_set.decode(example.bytes, "\\^="), example.text);
  }
}

struct Broken {
  std::string declared;
  std::string bytes;
  std::string text;
};

TEST(CharacterSet, BytesThatAreNoCharactersBecomeOneReplacementEach) {
  const std::string fffd = "\uFFFD";
  const Broken cases[] = {
      {"", "a\xe9", "a" + fffd},                                    // no G1 at all
      {"ISO_IR 192", "\xe4\xb8" "A", fffd + "A"},                   // one for a cut sequence
      {"\\ISO 2022 IR 87", "\x1b$B;", fffd},                        // half a JIS character
      {"\\ISO 2022 IR 87", "\x1b$Bu!\x1b(B", fffd},                 // a code JIS X 0208 leaves empty
      {"\\ISO 2022 IR 87", "\x1b%Gx", fffd + "x"},                  // an escape of no known set
      {"\\ISO 2022 IR 87", "\x1b", fffd},
      {"\\ISO 2022 IR 149", "\x1b$)C\xc8", fffd},
      // A delimiter ends the designation: the next name must designate again.
      {"\\ISO 2022 IR 149", "\x1b$)C\xc8\xab^\xc8\xab", "\ud64d^" + fffd + fffd},
      {"GB18030", "\x81\x30", fffd + "0"},
      {"GB18030", "\x80\xff", fffd + fffd},
      {"GBK", "\x81\x30\x84\x36", fffd + "0" + fffd + "6"},          // no four-byte codes in GBK
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.declared + " " + c.bytes);
    EXPECT_EQ(CharacterSet(c.declared).decode(c.bytes, "\\^="), c.text);
  }
}

TEST(CharacterSet, RefusesWhatItCannotHold) {
  EXPECT_THROW(CharacterSet("ISO_IR 999"), std::invalid_argument);
  EXPECT_THROW(CharacterSet("ISO_IR 87"), std::invalid_argument);  // multi-byte sets only as extensions
  EXPECT_EQ(CharacterSet("ISO_IR 100").encode("\u5c71", ""), std::nullopt);
  EXPECT_EQ(CharacterSet("\\ISO 2022 IR 87").encode("Ren\u00e9", ""), std::nullopt);
  EXPECT_EQ(CharacterSet("GBK").encode("\U00020000", ""), std::nullopt);
  EXPECT_EQ(CharacterSet("ISO_IR 100").encode("a\x1b(B", ""), std::nullopt);  // would read as an escape
  EXPECT_EQ(CharacterSet("ISO_IR 192").encode("\xed\xa0\x80", ""), std::nullopt);
}

}  // namespace
