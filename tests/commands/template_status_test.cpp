// SPDX-License-Identifier: GPL-2.0-or-later
// "template"'s status from what its query came to, whether the file was written and whether
// anything is at its path afterwards: each rule, and the order in which they overrule each other.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commands/template_status.h"

namespace {

using vorlane::commands::TemplateWrite;
using vorlane::net::FindOutcome;
using vorlane::net::Outcome;

// Written out here rather than taken from the code under test.
constexpr const char* ASSOCIATION_TEXT = "Association rejected, aborted or never connected";
constexpr const char* TIMEOUT_TEXT = "Connection timed out, was aborted or received invalid response";

FindOutcome query(std::vector<std::uint16_t> statuses, bool response_missing = false) {
  FindOutcome outcome;
  outcome.association = Outcome::Association::Established;
  outcome.statuses = std::move(statuses);
  outcome.response_missing = response_missing;
  return outcome;
}

FindOutcome not_established(Outcome::Association why) {
  FindOutcome outcome;
  outcome.association = why;
  return outcome;
}

TEST(TemplateStatus, EachRuleInItsOrder) {
  struct Case {
    const char* name;
    FindOutcome find;
    TemplateWrite write;
    bool file_exists;
    const char* status;
  };
  const std::vector<std::uint16_t> one_match = {0xFF00, 0x0000};
  const std::vector<Case> cases = {
      {"one match written", query(one_match), TemplateWrite::Written, true, "success"},
      {"no match, no earlier file", query({0x0000}), TemplateWrite::NotTried, false, "File not downloaded"},
      {"no match, an earlier file", query({0x0000}), TemplateWrite::NotTried, true, "success"},
      {"a final warning", query({0xFF00, 0xB000}), TemplateWrite::Written, true, "success"},
      {"cancelled after the most answers, no final response", query(std::vector<std::uint16_t>(16, 0xFF00)), TemplateWrite::Written,
       true, "success"},
      {"refused, no earlier file", not_established(Outcome::Association::Failed), TemplateWrite::NotTried, false,
       "File not downloaded"},
      {"refused, an earlier file", not_established(Outcome::Association::Failed), TemplateWrite::NotTried, true,
       ASSOCIATION_TEXT},
      {"context rejected, an earlier file", not_established(Outcome::Association::ContextsRejected),
       TemplateWrite::NotTried, true, ASSOCIATION_TEXT},
      {"silent after a match", query({0xFF00}, true), TemplateWrite::Written, true, TIMEOUT_TEXT},
      {"silent before any match", query({}, true), TemplateWrite::NotTried, false, "File not downloaded"},
      {"a final failure, an earlier file", query({0xFF00, 0xC001}), TemplateWrite::NotTried, true,
       "C-FIND query status: 0xC001"},
      {"a final failure, no file", query({0xA700}), TemplateWrite::NotTried, false, "C-FIND query status: 0xA700"},
      {"write failed, a directory in the way", query(one_match), TemplateWrite::Failed, true,
       "Couldn't save template"},
      {"write failed, nothing there", query(one_match), TemplateWrite::Failed, false, "File not downloaded"},
      {"write failed, then silent", query({0xFF00}, true), TemplateWrite::Failed, true, TIMEOUT_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vorlane::commands::template_status(c.find, c.write, c.file_exists), c.status);
  }
}

TEST(TemplateStatus, AnAnswerIsWrittenUnlessThePeerRefusedTheQuery) {
  EXPECT_TRUE(vorlane::commands::writes_template(query({0xFF00, 0x0000})));
  EXPECT_TRUE(vorlane::commands::writes_template(query({0xFF00, 0xB000})));
  EXPECT_TRUE(vorlane::commands::writes_template(query({0xFF00, 0xFE00})));
  EXPECT_TRUE(vorlane::commands::writes_template(query({0xFF00}, true)));
  EXPECT_FALSE(vorlane::commands::writes_template(query({0xFF00, 0xC000})));
  EXPECT_FALSE(vorlane::commands::writes_template(query({0xFF00, 0xA900})));
}

}  // namespace
