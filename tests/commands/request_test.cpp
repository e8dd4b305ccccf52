// SPDX-License-Identifier: GPL-2.0-or-later
#include "commands/request.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

std::string failure_of(void (*read)(const vorlane::json::Value&), const std::string& request) {
  try {
    read(vorlane::json::parse(request));
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "<no error>";
}

void read_path(const vorlane::json::Value& data) { vorlane::commands::require_path_text(data, "path"); }
void read_study_key(const vorlane::json::Value& data) { vorlane::commands::require_study_key(data); }

TEST(Request, LoneSurrogatesInFileNamesAreRefusedNamingTheMember) {
  struct Case {
    void (*read)(const vorlane::json::Value&);
    std::string request;
    std::string message_part;
  };
  const Case cases[] = {
      {read_path, R"({"path": "/jobs/\ud800/"})", "request member \"path\" holds a lone surrogate (\\ud800)"},
      {read_path, R"({"path": "/jobs/a\udc00"})", "request member \"path\" holds a lone surrogate (\\udc00)"},
      {read_path, R"({"path": "\ude00\ud83d"})", "\"path\" holds a lone surrogate (\\ude00)"},
      {read_study_key, R"({"uid": "1.2\udbff"})", "request member \"uid\" holds a lone surrogate (\\udbff)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_NE(failure_of(c.read, c.request).find(c.message_part), std::string::npos) << failure_of(c.read, c.request);
  }
  // A pair is one character and names the file it spells.
  EXPECT_EQ(vorlane::commands::require_path_text(vorlane::json::parse(R"({"path": "/jobs/\ud83d\ude00/"})"), "path"),
            "/jobs/\xF0\x9F\x98\x80/");
}

}  // namespace
