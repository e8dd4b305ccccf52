// SPDX-License-Identifier: GPL-2.0-or-later
#include "worker/startup.h"

#include "platform/os.h"
#include "scratch_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string SEPARATOR(1, static_cast<char>(fs::path::preferred_separator));
const std::string LIST_SEPARATOR(1, vorlane::platform::PATH_LIST_SEPARATOR);

class RendererSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_directory_ = fs::current_path();
    saved_path_ = vorlane::platform::environment_variable("PATH");
    fs::current_path(directory_);
  }
  void TearDown() override {
    fs::current_path(saved_directory_);
    if (saved_path_) {
      vorlane::platform::set_environment_variable("PATH", *saved_path_);
    } else {
      vorlane::platform::remove_environment_variable("PATH");
    }
  }

  // The start-up work as a run does it; returns what it wrote on standard output.
  std::string set_up_renderer() {
    testing::internal::CaptureStdout();
    vorlane::worker::set_up_renderer();
    return testing::internal::GetCapturedStdout();
  }

  fs::path saved_directory_;
  std::optional<std::string> saved_path_;
  test_support::ScratchDirectory scratch_;
  const fs::path directory_ = fs::canonical(scratch_.path());
  const std::string base_ = vorlane::platform::utf8_of(directory_);
};

// The relative part stays as written: "./poppler" keeps its forward slash on Windows too.
TEST_F(RendererSetup, WritesTheStartUpLineAndExtendsThePath) {
  const std::string earlier = "first" + SEPARATOR + "bin" + LIST_SEPARATOR + "second";
  vorlane::platform::set_environment_variable("PATH", earlier);
  EXPECT_EQ(set_up_renderer(), base_ + SEPARATOR + "./poppler" + std::string(vorlane::platform::LINE_END));
  EXPECT_EQ(vorlane::platform::environment_variable("PATH"),
            earlier + LIST_SEPARATOR + base_ + SEPARATOR + "poppler" + SEPARATOR + "bin");
  EXPECT_EQ(vorlane::worker::resource_path("poppler"), base_ + SEPARATOR + "poppler");
}

TEST_F(RendererSetup, AProcessWithoutPathGetsTheRendererDirectoryAlone) {
  vorlane::platform::remove_environment_variable("PATH");
  set_up_renderer();
  EXPECT_EQ(vorlane::platform::environment_variable("PATH"), base_ + SEPARATOR + "poppler" + SEPARATOR + "bin");
}

// Non-ASCII text in the working directory and in PATH survives as UTF-8, on Windows through
// the wide environment.
TEST_F(RendererSetup, NonAsciiDirectoriesKeepTheirNames) {
  const std::string name = "M\xc3\xbcller J\xc3\xbcrgen";
  const fs::path directory = directory_ / vorlane::platform::path_from_utf8(name);
  fs::create_directory(directory);
  fs::current_path(directory);
  const std::string earlier = base_ + SEPARATOR + "\xe7\x97\x85\xe9\x99\xa2";  // 病院
  vorlane::platform::set_environment_variable("PATH", earlier);
  EXPECT_EQ(set_up_renderer(), base_ + SEPARATOR + name + SEPARATOR + "./poppler" + std::string(vorlane::platform::LINE_END));
  EXPECT_EQ(vorlane::platform::environment_variable("PATH"),
            earlier + LIST_SEPARATOR + base_ + SEPARATOR + name + SEPARATOR + "poppler" + SEPARATOR + "bin");
}

}  // namespace
