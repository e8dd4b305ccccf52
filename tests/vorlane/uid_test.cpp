// SPDX-License-Identifier: GPL-2.0-or-later
#include "vorlane/utils/uid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// "2.25." and a decimal number without leading zeros.
bool is_uuid_root_uid(const std::string& uid) {
  if (uid.rfind("2.25.", 0) != 0 || uid.size() == 5) return false;
  const std::string number = uid.substr(5);
  if (number.size() > 1 && number[0] == '0') return false;
  return number.find_first_not_of("0123456789") == std::string::npos;
}

TEST(GenerateUid, IsAValidUidUnderTheUuidRoot) {
  for (int i = 0; i < 200; ++i) {
    const std::string uid = vorlane::generate_uid();
    EXPECT_TRUE(is_uuid_root_uid(uid)) << uid;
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
