// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "text/paths.h"
#include "text/utf16.h"
#include "text/utf8.h"

namespace {

using namespace std::literals;
namespace text = vorlane::text;

struct Sequence {
  std::string_view bytes;
  bool valid;
  const char* what;
};

// Each sequence on its own; the broken ones are what a strict decoder must refuse.
const Sequence SEQUENCES[] = {
    {"A"sv, true, "ASCII"},
    {"\x00"sv, true, "NUL"},
    {"\xC3\xBC"sv, true, "U+00FC"},
    {"\xE2\x82\xAC"sv, true, "U+20AC"},
    {"\xEF\xBF\xBF"sv, true, "U+FFFF"},
    {"\xF0\x90\x80\x80"sv, true, "U+10000"},
    {"\xF4\x8F\xBF\xBF"sv, true, "U+10FFFF"},
    {"\xC0\xAF"sv, false, "overlong two bytes"},
    {"\xC1\xBF"sv, false, "overlong two bytes, highest"},
    {"\xE0\x80\xAF"sv, false, "overlong three bytes"},
    {"\xE0\x9F\xBF"sv, false, "overlong three bytes, highest"},
    {"\xF0\x80\x80\xAF"sv, false, "overlong four bytes"},
    {"\xF0\x8F\xBF\xBF"sv, false, "overlong four bytes, highest"},
    {"\xED\xA0\x80"sv, false, "surrogate U+D800"},
    {"\xED\xBF\xBF"sv, false, "surrogate U+DFFF"},
    {"\xF4\x90\x80\x80"sv, false, "U+110000"},
    {"\xF5\x80\x80\x80"sv, false, "lead byte F5"},
    {"\xFF"sv, false, "byte FF"},
    {"\x80"sv, false, "lone continuation byte"},
    {"\xC3"sv, false, "two bytes cut short"},
    {"\xE2\x82"sv, false, "three bytes cut short"},
    {"\xF0\x90\x80"sv, false, "four bytes cut short"},
    {"\xC3\x41"sv, false, "continuation missing"},
};

TEST(Utf8, StrictDecodingRefusesEveryMalformedSequence) {
  for (const auto& [bytes, valid, what] : SEQUENCES) {
    EXPECT_EQ(text::is_valid_utf8(bytes), valid) << what;
    const text::Character c = text::decode_utf8(bytes, 0);
    EXPECT_EQ(c.valid, valid) << what;
    if (valid) {
      EXPECT_EQ(c.length, bytes.size()) << what;
    }
    // Whatever the decoder says, the sanitised and the escaped forms are valid UTF-8.
    EXPECT_TRUE(text::is_valid_utf8(text::sanitize_utf8(bytes))) << what;
    EXPECT_TRUE(text::is_valid_utf8(text::escape_non_utf8(bytes))) << what;
    if (valid) {
      EXPECT_EQ(text::sanitize_utf8(bytes), bytes) << what;
      EXPECT_EQ(text::escape_non_utf8(bytes), bytes) << what;
      EXPECT_EQ(text::count_characters(bytes), 1u) << what;
    }
  }
  // An encoded surrogate is a character only where the caller allows it.
  EXPECT_TRUE(text::is_valid_utf8("\xED\xA0\x80"sv, text::Surrogates::Allowed));
  EXPECT_FALSE(text::is_valid_utf8("\xE0\x80\xAF"sv, text::Surrogates::Allowed));
}

TEST(Utf8, EachPolicyForBadBytes) {
  const struct {
    std::string_view bytes;
    std::string_view sanitised;
    std::string_view escaped;
    std::size_t characters;
  } cases[] = {
      // One U+FFFD for each broken sequence, the longest start that could have gone on.
      {"M\xFCller"sv, "M\xEF\xBF\xBDller"sv, "M\\xFCller"sv, 6},
      {"a\xE2\x82z"sv, "a\xEF\xBF\xBDz"sv, "a\\xE2\\x82z"sv, 4},
      {"\xED\xA0\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv, "\\xED\\xA0\\x80"sv, 3},
      {"\xC3\xBC\xB0"sv, "\xC3\xBC\xEF\xBF\xBD"sv, "\xC3\xBC\\xB0"sv, 2},
      // Latin-1 bytes in the range of continuation bytes still count, one each.
      {"\xB0\xB5\xA7"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv, "\\xB0\\xB5\\xA7"sv, 3},
      {"\xE6\x97\xA5\xE6\x9C\xAC"sv, "\xE6\x97\xA5\xE6\x9C\xAC"sv, "\xE6\x97\xA5\xE6\x9C\xAC"sv, 2},
      {""sv, ""sv, ""sv, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::sanitize_utf8(c.bytes), c.sanitised) << c.escaped;
    EXPECT_EQ(text::escape_non_utf8(c.bytes), c.escaped) << c.escaped;
    EXPECT_EQ(text::count_characters(c.bytes), c.characters) << c.escaped;
  }
}

TEST(Utf16, RoundTripsEveryPlaneAndRefusesWhatHasNoCounterpart) {
  const std::string samples[] = {"", "Bericht M\xC3\xBCller", "\xCE\x91\xCE\xBD\xCE\xB1\xCF\x86\xCE\xBF\xCF\x81\xCE\xAC",
                                 "\xE5\xA0\xB1\xE5\x91\x8A\xE6\x9B\xB8", "\xF0\x9F\x93\x84 \xF4\x8F\xBF\xBF"};
  for (const std::string& sample : samples) {
    const auto units = text::utf16_of_utf8(sample);
    ASSERT_TRUE(units) << sample;
    EXPECT_EQ(text::utf8_of_utf16(*units), sample);
  }
  EXPECT_EQ(*text::utf16_of_utf8("\xF0\x9F\x93\x84"), std::u16string(u"\U0001F4C4"));
  for (const auto& [bytes, valid, what] : SEQUENCES) {
    EXPECT_EQ(text::utf16_of_utf8(bytes).has_value(), valid) << what;
  }
  // A lone surrogate, high or low, at the end or before another unit.
  for (const std::u16string& lone : {u"a\xD800"s, u"\xDC00z"s, u"\xD800\xD800"s, u"\xDBFF" "a"s}) {
    EXPECT_FALSE(text::utf8_of_utf16(lone)) << lone.size();
    const auto kept = text::utf8_of_utf16(lone, text::LoneSurrogates::Kept);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(text::is_valid_utf8(*kept, text::Surrogates::Allowed));
    EXPECT_FALSE(text::is_valid_utf8(*kept));
  }
  EXPECT_EQ(*text::utf8_of_utf16(u"\xD800", text::LoneSurrogates::Kept), "\xED\xA0\x80");
}

TEST(Paths, UnicodeNamesRoundTripOnEverySystem) {
  for (const std::string name : {"Bericht M\xC3\xBCller.pdf", "\xCE\x91\xCE\xBD\xCE\xB1\xCF\x86\xCE\xBF\xCF\x81\xCE\xAC.pdf",
                                 "\xE5\xA0\xB1\xE5\x91\x8A\xE6\x9B\xB8.pdf", "\xF0\x9F\x93\x84.pdf"}) {
    const std::filesystem::path path = text::path_of_utf8("dir/" + name);
    EXPECT_EQ(text::utf8_of_path(path.filename()), name);
    EXPECT_EQ(text::utf8_of_path(path), "dir/" + name);
    // The system's own UTF-8 reading of the name agrees, wherever it names files in UTF-16.
    const std::u8string u8 = path.filename().u8string();
    EXPECT_EQ(std::string(u8.begin(), u8.end()), name);
  }
}

TEST(Paths, NamesTheTextCannotHoldAreRefused) {
  if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>) {
    EXPECT_THROW(text::path_of_utf8("M\xFCller.pdf"), std::runtime_error);
    EXPECT_THROW(text::utf8_of_path(std::filesystem::path(std::wstring(L"a\xD800.pdf"))), std::runtime_error);
  } else {
    // Names are bytes: a name that is no UTF-8 still leads back to its own file.
    const std::string latin_1 = "M\xFCller.pdf";
    EXPECT_EQ(text::path_of_utf8(latin_1).native(), latin_1);
    EXPECT_EQ(text::utf8_of_path(text::path_of_utf8(latin_1)), latin_1);
  }
}

}  // namespace
