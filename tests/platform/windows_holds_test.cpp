// SPDX-License-Identifier: GPL-2.0-or-later
// Publishing beside a program that holds a target open for a moment, as virus scanners and
// search indexers do with new files: a brief hold is waited out, a lasting one fails the whole
// set within the bound, every target as it was.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os.h"
#include "platform/publication.h"
#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// Opens `path` sharing nothing, as a scanner that keeps others from moving the file does, and
// lets go after `hold` (never, for a zero duration, until the object goes).
class Holder {
 public:
  Holder(const fs::path& path, std::chrono::milliseconds hold)
      : file_(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    if (file_ == INVALID_HANDLE_VALUE) throw std::runtime_error("the holder cannot open the file");
    if (hold.count() > 0) {
      releaser_ = std::thread([this, hold] {
        std::this_thread::sleep_for(hold);
        release();
      });
    }
  }
  ~Holder() {
    if (releaser_.joinable()) releaser_.join();
    release();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  void release() {
    if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(std::exchange(file_, INVALID_HANDLE_VALUE));
  }
  HANDLE file_;
  std::thread releaser_;
};

struct Outcome {
  bool published = false;
  std::string failure;
  steady_clock::duration took{};
};

// Publishes "new" over three pages of "old" while page 2 is held for `hold`.
Outcome publish_while_held(const fs::path& directory, std::chrono::milliseconds hold, std::vector<fs::path>& pages) {
  pages.clear();
  for (int n = 1; n <= 3; ++n) {
    pages.push_back(directory / ("page_" + std::to_string(n) + ".dcm"));
    write_all(pages.back(), "old");
  }
  vorlane::platform::Publication publication(directory / ".vl-set.record", ".vl-set-", [&](std::size_t index) {
    return index < pages.size() ? pages[index] : fs::path();
  });
  for (std::size_t i = 0; i < pages.size(); ++i) {
    vorlane::platform::PendingFile file = publication.create(pages[i]);
    file.write("new", 3);
    publication.add(i, std::move(file));
  }
  Outcome outcome;
  const Holder holder(pages[1], hold);
  const auto started = steady_clock::now();
  try {
    publication.publish();
    outcome.published = true;
  } catch (const std::runtime_error& error) {
    outcome.failure = error.what();
  }
  outcome.took = steady_clock::now() - started;
  return outcome;
}

TEST(WindowsHolds, APageHeldForAMomentIsWaitedForAndTheSetPublished) {
  test_support::ScratchDirectory scratch;
  std::vector<fs::path> pages;
  const Outcome outcome = publish_while_held(scratch.path(), std::chrono::milliseconds(300), pages);
  ASSERT_TRUE(outcome.published) << outcome.failure;
  // Published after the holder let go, not before: the hold was met and waited out.
  EXPECT_GE(outcome.took, std::chrono::milliseconds(250));
  for (const fs::path& page : pages) EXPECT_EQ(read_all(page), "new") << page.string();
}

TEST(WindowsHolds, APageHeldForGoodFailsTheWholeSetWithTheReasonWithinTheBound) {
  test_support::ScratchDirectory scratch;
  std::vector<fs::path> pages;
  const Outcome outcome = publish_while_held(scratch.path(), std::chrono::milliseconds(0), pages);
  ASSERT_FALSE(outcome.published);
  EXPECT_EQ(outcome.failure.rfind("cannot write " + vorlane::platform::utf8_of(pages[1]) + ": ", 0), 0u) << outcome.failure;
  EXPECT_NE(outcome.failure.find("another program may hold it open"), std::string::npos) << outcome.failure;
  EXPECT_LT(outcome.took, std::chrono::seconds(10));
  for (const fs::path& page : pages) EXPECT_EQ(read_all(page), "old") << page.string();
  std::size_t names = 0;
  for (const auto& entry : fs::directory_iterator(scratch.path())) {
    ++names;
    EXPECT_FALSE(entry.path().filename().string().starts_with(".vl-")) << entry.path().string();
  }
  EXPECT_EQ(names, 3u);
}

}  // namespace
