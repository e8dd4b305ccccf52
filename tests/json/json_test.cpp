// SPDX-License-Identifier: GPL-2.0-or-later
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

using namespace std::string_literals;

// Reading then writing: the reader's and the writer's rules seen together.
struct RoundTrip {
  std::string input;
  std::string output;
};

TEST(Json, ReadsAndWritesByTheHostRules) {
  const RoundTrip cases[] = {
      {"{\"a\": 1, \"b\": \"x\"}", "{\"a\": 1, \"b\": \"x\"}"},
      {" {\"a\":1,\"b\":[true,false,null]} ", "{\"a\": 1, \"b\": [true, false, null]}"},
      {"{\"k\": 1, \"j\": 2, \"k\": 3}", "{\"k\": 3, \"j\": 2}"},          // first position, last value
      {"[]", "[]"},
      {"{}", "{}"},
      {"-0", "0"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"2e0", "2.0"},
      {"1e16", "1e+16"},
      {"1e15", "1000000000000000.0"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"-0.0", "-0.0"},
      {"0.1", "0.1"},
      {"1.5E300", "1.5e+300"},
      {"1e400", "Infinity"},
      {"-1e400", "-Infinity"},
      {"1e-400", "0.0"},
      {"[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]"},
      {"\"\\u00e9\"", "\"\\u00e9\""},
      {"\"\xc3\xa9\"", "\"\\u00e9\""},
      {"\"\xf0\x9f\x98\x80\"", "\"\\ud83d\\ude00\""},
      {"\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\""},
      {"\"\\ud800\"", "\"\\ud800\""},                                    // a lone surrogate survives
      {"\"\\udc00\\ud800\"", "\"\\udc00\\ud800\""},
      {"\"\\ud800\\u0041\"", "\"\\ud800A\""},
      {"\"a/b\\/c\"", "\"a/b/c\""},
      {"\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\x7f\"", "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u007f\""},
      {"\xef\xbb\xbf[1]", "[1]"},                                        // UTF-8 byte-order mark
  };
  for (const RoundTrip& c : cases) {
    EXPECT_EQ(vorlane::json::serialize(vorlane::json::parse(c.input)), c.output) << c.input;
  }
}

TEST(Json, RecognisesUtf16AndUtf32WithAndWithoutByteOrderMarks) {
  const std::string text = "{\"\xc3\xa9\": [1, \"\xf0\x9f\x98\x80\"]}";  // the UTF-8 form
  const std::string expected = "{\"\\u00e9\": [1, \"\\ud83d\\ude00\"]}";
  // Encode by hand: the code points of the text.
  const std::u32string code_points = U"{\"\u00e9\": [1, \"\U0001F600\"]}";
  auto utf16 = [&](bool big) {
    std::string out;
    auto put = [&](char16_t unit) {
      if (big) { out += static_cast<char>(unit >> 8); out += static_cast<char>(unit & 0xff); }
      else { out += static_cast<char>(unit & 0xff); out += static_cast<char>(unit >> 8); }
    };
    for (char32_t c : code_points) {
      if (c >= 0x10000) { put(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10))); put(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3ff))); }
      else put(static_cast<char16_t>(c));
    }
    return out;
  };
  auto utf32 = [&](bool big) {
    std::string out;
    for (char32_t c : code_points) {
      for (int k = 0; k < 4; ++k) {
        const int shift = big ? 24 - 8 * k : 8 * k;
        out += static_cast<char>(c >> shift & 0xff);
      }
    }
    return out;
  };
  const std::string inputs[] = {
      text, "\xef\xbb\xbf" + text,
      utf16(true), utf16(false), "\xfe\xff" + utf16(true), "\xff\xfe" + utf16(false),
      utf32(true), utf32(false), "\x00\x00\xfe\xff"s + utf32(true), "\xff\xfe\x00\x00"s + utf32(false),
  };
  for (const std::string& input : inputs) EXPECT_EQ(vorlane::json::serialize(vorlane::json::parse(input)), expected);
}

TEST(Json, RejectsWhatIsNotJson) {
  const std::string cases[] = {
      "", " ", "{", "[1,]", "{\"a\":1,}", "{'a': 1}", "01", "+1", ".5", "1.", "1e", "-", "nul", "nan",
      "\"abc", "\"a\nb\"", "\"\\x\"", "\"\\u12G4\"", "[1] 2", "{\"a\" 1}", "{1: 2}",
      "\"\xff\"", "\"\xc0\x80\"", "\"\xe2\x82\"", "\"\xf4\x90\x80\x80\"", "\"\x80\"",
      "\xef\xbb\xbf\xef\xbb\xbf[]",
      "[\x00" "1\x00]"s.substr(0, 5),  // UTF-16 with an odd number of bytes
  };
  for (const std::string& input : cases) EXPECT_THROW(vorlane::json::parse(input), vorlane::json::ParseError) << input;
}

TEST(Json, AcceptsDeepNestingAndRefusesAbsurdDepthCleanly) {
  const int depth = 5000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(vorlane::json::serialize(vorlane::json::parse(deep)), deep);
  const std::string absurd = std::string(1'000'000, '[');
  EXPECT_THROW(vorlane::json::parse(absurd), vorlane::json::ParseError);
}

// Also run with a 1 MB stack, the Windows default (see CMakeLists.txt): the limit must hold
// there for reading, writing and destroying alike.
TEST(JsonDepth, TheNestingLimitHoldsOnASmallStack) {
  const int limit = 10000;
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\": ", "}"}}) {
    std::string deepest;
    for (int i = 0; i < limit; ++i) deepest += open;
    deepest += "1";
    for (int i = 0; i < limit; ++i) deepest += close;
    {
      const vorlane::json::Value value = vorlane::json::parse(deepest);
      EXPECT_EQ(vorlane::json::serialize(value), deepest);
    }
    try {
      vorlane::json::parse(std::string(open) + deepest + close);
      ADD_FAILURE() << "one level more than the limit was read";
    } catch (const vorlane::json::ParseError& error) {
      EXPECT_NE(std::string(error.what()).find("nesting deeper than 10000 levels"), std::string::npos) << error.what();
    }
  }
  EXPECT_THROW(vorlane::json::parse(std::string(1'000'000, '[')), vorlane::json::ParseError);
}

TEST(Json, KeepsLoneSurrogatesAndMakesThemStrictOnRequest) {
  const vorlane::json::Value value = vorlane::json::parse("\"a\\ud800b\"");
  EXPECT_EQ(value.as_string(), "a\xed\xa0\x80" "b");
  EXPECT_EQ(vorlane::json::to_strict_utf8(value.as_string()), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(vorlane::json::to_strict_utf8("M\xc3\xbcller"), "M\xc3\xbcller");
}

TEST(Json, ValueAccessors) {
  const vorlane::json::Value value = vorlane::json::parse("{\"n\": 42, \"big\": 123456789012345678901, \"d\": 1.5, \"s\": \"x\"}");
  EXPECT_EQ(value.get("n")->as_int64(), 42);
  EXPECT_EQ(value.get("big")->as_int64(), std::nullopt);
  EXPECT_DOUBLE_EQ(value.get("big")->as_double(), 123456789012345678901.0);
  EXPECT_DOUBLE_EQ(value.get("d")->as_double(), 1.5);
  EXPECT_EQ(value.get("s")->as_string(), "x");
  EXPECT_EQ(value.get("missing"), nullptr);
  EXPECT_THROW(value.get("s")->as_array(), vorlane::json::TypeError);
  EXPECT_EQ(vorlane::json::serialize(vorlane::json::Object{{"status", "success"}, {"count", 3}, {"ok", true}}),
            "{\"status\": \"success\", \"count\": 3, \"ok\": true}");
}

}  // namespace

namespace {

// A value held as its text is written as it stands, in its place among the others.
TEST(Json, WritesASerializedValueAsItStands) {
  const vorlane::json::Value match = vorlane::json::Object{{"00100010", vorlane::json::Object{{"vr", "PN"}}}, {"name", "M\xC3\xBCller"}};
  const vorlane::json::Value held = vorlane::json::Serialized{vorlane::json::serialize(match)};
  const vorlane::json::Value result = vorlane::json::Object{{"status", "success"}, {"studies", vorlane::json::Array{held, match}}};
  const std::string expected_match = "{\"00100010\": {\"vr\": \"PN\"}, \"name\": \"M\\u00fcller\"}";
  EXPECT_EQ(vorlane::json::serialize(result),
            "{\"status\": \"success\", \"studies\": [" + expected_match + ", " + expected_match + "]}");
  EXPECT_EQ(vorlane::json::parse(vorlane::json::serialize(result)).get("studies")->as_array().at(0), match);
}

}  // namespace

namespace {

// Written in parts, a value comes out as it does whole, however deep or long; a long array of
// held matches comes in several parts.
TEST(Json, WritesInPartsWhatItWritesWhole) {
  std::string deep_arrays;
  std::string deep_objects;
  for (int i = 0; i < 10000; ++i) {
    deep_arrays += "[";
    deep_objects += "{\"a\": ";
  }
  deep_arrays += "1" + std::string(10000, ']');
  deep_objects += "1" + std::string(10000, '}');
  // Each value made afresh: a deep value is moved, never copied (a copy takes a stack frame
  // per level).
  const std::vector<std::function<vorlane::json::Value()>> values = {
      [] {
        vorlane::json::Array matches;
        for (int i = 0; i < 5000; ++i) {
          matches.push_back(vorlane::json::Serialized{"{\"0020000D\": {\"vr\": \"UI\", \"Value\": [\"1.2.3." +
                                                      std::to_string(i) + "\"]}}"});
        }
        return vorlane::json::Object{{"status", "success"}, {"studies", std::move(matches)}};
      },
      [] { return vorlane::json::Object{}; },
      [] { return vorlane::json::Array{}; },
      [] { return "M\xC3\xBCller"; },
      [&] { return vorlane::json::parse(deep_arrays); },
      [&] { return vorlane::json::parse(deep_objects); },
      [] { return vorlane::json::parse(R"([[{"a": [1, 2, {}]}], {"b": {"c": [null, true, 1.5]}}])"); },
  };
  for (const auto& make : values) {
    const std::string whole = vorlane::json::serialize(make());
    std::string joined;
    std::size_t parts = 0;
    vorlane::json::serialize_to(make(), [&](std::string_view part) {
      joined += part;
      ++parts;
    });
    EXPECT_EQ(joined, whole) << whole.substr(0, 80);
    if (whole.size() > 3 * 64 * 1024) {
      EXPECT_GT(parts, 2u);
    }
  }
}

}  // namespace
