// SPDX-License-Identifier: GPL-2.0-or-later
// The worker as the host meets it: environment in, start-up line, result line and exit status out.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base64/base64.h"
#include "platform/os.h"
#include "scratch_directory.h"
#include "worker_process.h"

namespace {

namespace fs = std::filesystem;
using test_support::run_worker;
using test_support::run_worker_raw;
using test_support::WorkerOptions;
using test_support::WorkerRun;

std::string last_line(const WorkerRun& run) {
  const auto lines = run.out_lines();
  return lines.empty() ? "" : lines.back();
}

void expect_failed_cleanly(const WorkerRun& run) {
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out.find("@return:"), std::string::npos) << run.out;
  ASSERT_FALSE(run.err.empty());
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line on standard error: " << run.err;
  // The start-up line was written before the request was read, and stays.
  EXPECT_EQ(run.out_lines().size(), 1u) << run.out;
}

TEST(Envelope, NamesOutsideTheTableAnswerTheEmptyObject) {
  for (const char* name : {"", "Convert", "echo", "TEST", "test "}) {
    const WorkerRun run = run_worker(name, "{\"a\": 1}");
    EXPECT_EQ(run.exit_status, 0) << name;
    EXPECT_EQ(last_line(run), "@return:\"e30=\"") << name;
    EXPECT_EQ(run.out_lines().size(), 2u) << run.out;
  }
}

TEST(Envelope, TestEchoesTheRequestInItsOwnOrder) {
  const WorkerRun run = run_worker("test", "{\"b\": \"x\", \"a\": 1, \"b\": [1.0, null]}");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(vorlane::json::serialize(*run.result()),
            "{\"status\": \"success\", \"message\": \"Hello {\\\"b\\\": [1.0, null], \\\"a\\\": 1}\"}");
}

TEST(Envelope, TestAnswersNullAndEscapesNonAscii) {
  WorkerRun run = run_worker("test", "null");
  ASSERT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.result()->get("message")->as_string(), "Hello null");

  run = run_worker("test", "\"\xc3\xa9\"");
  ASSERT_EQ(run.exit_status, 0);
  const std::string line = last_line(run);
  for (char c : line) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
  EXPECT_EQ(vorlane::base64::decode(line.substr(9, line.size() - 10)),
            "{\"status\": \"success\", \"message\": \"Hello \\\"\\\\u00e9\\\"\"}");
}

TEST(Envelope, Base64WithLineBreaksAndBlanksDecodes) {
  const WorkerRun run = run_worker_raw("test", "eyJh\nIjog\r\nMX0 =\n");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.result()->get("message")->as_string(), "Hello {\"a\": 1}");
}

TEST(Envelope, BrokenRequestsFailEveryCommandAlike) {
  struct Case {
    std::optional<std::string> command;
    std::optional<std::string> data;
  };
  const Case cases[] = {
      {"test", std::nullopt},            // no py_data
      {"echo", std::nullopt},
      {std::nullopt, "e30="},            // no py_command
      {"test", "e30"},                   // last group without padding
      {"test", "e30\xc3\xa9="},          // outside ASCII
      {"echo", vorlane::base64::encode("{")},     // not JSON
      {"convert", vorlane::base64::encode("[1,]")},
      {"test", vorlane::base64::encode("\"\xff\"")},  // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.value_or("<unset>") + " / " + c.data.value_or("<unset>"));
    expect_failed_cleanly(run_worker_raw(c.command, c.data));
  }
}

TEST(Envelope, StartUpLineNamesTheRendererBesideTheWorkingDirectory) {
  test_support::ScratchDirectory directory;
  WorkerOptions options;
  options.working_directory = directory.path();
  const WorkerRun run = run_worker("echo", "{}", options);
  ASSERT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out_lines().front(), fs::canonical(directory.path()).string() + "/./poppler");
}

TEST(Envelope, PackagedWorkerNamesItsOwnRendererDirectory) {
  test_support::ScratchDirectory package;
  test_support::copy_worker_with_modules(package.path());
  fs::create_directories(package.path() / "poppler" / "bin");
  WorkerOptions options;
  options.executable = package.path() / "vorlane-worker";
  options.working_directory = fs::temp_directory_path();
  const WorkerRun run = run_worker("test", "{}", options);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out_lines().front(), fs::canonical(package.path()).string() + "/./poppler");
}

// Exit status 1 always comes with its line on standard error, also when standard output is
// what failed.
TEST(Envelope, AFullStandardOutputFailsWithItsLine) {
  test_support::ScratchDirectory directory;
  const fs::path err = directory.path() / "err";
  for (const char* arguments : {"--version", ""}) {
    SCOPED_TRACE(arguments);
    const std::string command = "py_command=test py_data=e30= '" + test_support::worker_executable().string() + "' " +
                                arguments + " >/dev/full 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream in(err);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("vorlane-worker: ", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

TEST(Envelope, RunsWithoutPath) {
  WorkerOptions options;
  options.unset = {"PATH"};
  const WorkerRun run = run_worker("test", "{}", options);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(run.result().has_value());
}

}  // namespace
