#include "vorlane/utils/uid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace {

TEST(GenerateUid, IsAValidUidUnderTheUuidRoot) {
  const std::regex form(R"(2\.25\.(0|[1-9][0-9]*))");
  for (int i = 0; i < 200; ++i) {
    const std::string uid = vorlane::generate_uid();
    EXPECT_TRUE(std::regex_match(uid, form)) << uid;
    EXPECT_LE(uid.size(), 64u) << uid;
    EXPECT_LE(uid.size(), 44u) << "a 128-bit number has at most 39 digits: " << uid;
  }
}

TEST(GenerateUid, CallsInQuickSuccessionGiveDistinctUids) {
  std::set<std::string> seen;
  constexpr int count = 100000;
  for (int i = 0; i < count; ++i) seen.insert(vorlane::generate_uid());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
}

TEST(GenerateUid, UsesTheWholeNumberRange) {
  // Random 128-bit numbers are almost never short: a UID of 30 characters or less would mean
  // the random source or the decimal conversion drops bits.
  std::size_t longest = 0;
  for (int i = 0; i < 100; ++i) longest = std::max(longest, vorlane::generate_uid().size());
  EXPECT_GE(longest, 42u);
}

}  // namespace
