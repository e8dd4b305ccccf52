#include "worker/startup.h"

#include "scratch_directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

class RendererSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_directory_ = fs::current_path();
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    fs::current_path(directory_);
  }
  void TearDown() override {
    fs::current_path(saved_directory_);
    setenv("PATH", saved_path_.c_str(), 1);
  }

  fs::path saved_directory_;
  std::string saved_path_;
  test_support::ScratchDirectory scratch_;
  const fs::path directory_ = fs::canonical(scratch_.path());
};

TEST_F(RendererSetup, WritesTheStartUpLineAndExtendsThePath) {
  setenv("PATH", "/usr/bin:/bin", 1);
  testing::internal::CaptureStdout();
  worker::set_up_renderer();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), directory_.string() + "/./poppler\n");
  EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin:/bin:" + directory_.string() + "/poppler/bin");
  EXPECT_EQ(worker::resource_path("poppler"), directory_.string() + "/poppler");
}

TEST_F(RendererSetup, AProcessWithoutPathGetsTheRendererDirectoryAlone) {
  unsetenv("PATH");
  testing::internal::CaptureStdout();
  worker::set_up_renderer();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string(std::getenv("PATH")), directory_.string() + "/poppler/bin");
}

}  // namespace
