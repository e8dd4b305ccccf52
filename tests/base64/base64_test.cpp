// SPDX-License-Identifier: GPL-2.0-or-later
#include "base64/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesWithPaddingAndNoLineBreaks) {
  EXPECT_EQ(vorlane::base64::encode(""), "");
  EXPECT_EQ(vorlane::base64::encode("{}"), "e30=");
  EXPECT_EQ(vorlane::base64::encode("f"), "Zg==");
  EXPECT_EQ(vorlane::base64::encode("foo"), "Zm9v");
  EXPECT_EQ(vorlane::base64::encode(std::string("\xff\xfe\x00", 3)), "//4A");
  EXPECT_EQ(vorlane::base64::encode(std::string(100, 'x')).find('\n'), std::string::npos);
}

struct DecodeCase {
  const char* text;
  const char* bytes;
};

TEST(Base64, DecodesSkippingCharactersOutsideTheAlphabet) {
  const DecodeCase cases[] = {
      {"e30=", "{}"},
      {"e3\n0=", "{}"},
      {" e 3 0 = ", "{}"},
      {"e30=\r\n", "{}"},
      {"Zm9v", "foo"},
      {"Zg==", "f"},
      {"Z-g_==", "f"},           // "-" and "_" are not in the standard alphabet: skipped
      {"e30=e30=", "{}"},         // padding that completes a group ends the text
      {"e3=0=", "{}"},            // a stray "=" before the group is complete is skipped
      {"", ""},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(vorlane::base64::decode(c.text), c.bytes) << c.text;
}

TEST(Base64, RejectsMissingPaddingAndNonAscii) {
  for (const char* text : {"e30", "Zg", "Z", "Zm9vZ", "e30\xc3\xa9=", "\x80",
                           "e30=\xc3\xa9", "e30=\r\n\xff", "Zg==e30=\x80"}) {
    EXPECT_THROW(vorlane::base64::decode(text), vorlane::base64::DecodeError) << text;
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t length = 0; length < 8; ++length) {
    const std::string part = bytes.substr(0, 250 + length);
    EXPECT_EQ(vorlane::base64::decode(vorlane::base64::encode(part)), part);
  }
}

}  // namespace
