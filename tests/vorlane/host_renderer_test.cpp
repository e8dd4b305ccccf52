// SPDX-License-Identifier: GPL-2.0-or-later
// The library inside a program that uses Poppler itself: the program's configuration and
// message callback stay as it set them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Error.h>
#include <GlobalParams.h>

#include "pdf_writer.h"
#include "scratch_directory.h"
#include "vorlane/rgb_sc.h"
#include "vorlane/warnings.h"

namespace {

namespace fs = std::filesystem;

std::mutex host_mutex;
std::vector<std::string> host_messages;

void host_callback(ErrorCategory, Goffset, const char* message) {
  std::lock_guard lock(host_mutex);
  host_messages.emplace_back(message);
}

std::vector<std::string> messages_to_host() {
  std::lock_guard lock(host_mutex);
  return host_messages;
}

// Two pages; the renderer finds fault with the second but draws it.
void write_damaged_pdf(const fs::path& path) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>"};
  for (const std::string content : {"1 0 0 rg 0 0 20 10 re f", "1 0 0 rg 0 0 20 10 re f nonsense"}) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 20 10] /Contents " +
                      std::to_string(objects.size() + 2) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  std::ofstream(path, std::ios::binary) << test_support::assemble_pdf(objects);
}

// Converts the damaged document and returns the library's warnings.
std::vector<std::string> convert_damaged(const fs::path& directory) {
  write_damaged_pdf(directory / "damaged.pdf");
  std::vector<std::string> warnings;
  std::mutex mutex;
  vorlane::set_warning_handler([&](const std::string& text) {
    std::lock_guard lock(mutex);
    warnings.push_back(text);
  });
  const auto written = vorlane::RgbScConverter().run(directory / "damaged.pdf");
  vorlane::set_warning_handler({});
  EXPECT_EQ(written.size(), 2u);
  return warnings;
}

TEST(HostRenderer, TheHostsConfigurationAndCallbackStay) {
  test_support::ScratchDirectory directory;
  globalParams = std::make_unique<GlobalParams>();
  const GlobalParams* host_configuration = globalParams.get();
  setErrorCallback(&host_callback);

  EXPECT_TRUE(convert_damaged(directory.path()).empty());
  EXPECT_EQ(globalParams.get(), host_configuration);
  const std::vector<std::string> received = messages_to_host();
  // The renderer may say more first (a font the system lacks, under Wine): the page's fault is
  // among what the host received.
  const bool told = std::any_of(received.begin(), received.end(),
                                [](const std::string& message) { return message.find("nonsense") != std::string::npos; });
  EXPECT_TRUE(told) << (received.empty() ? std::string("no message") : received[0]);
  // The host's own use of the renderer still reaches its callback.
  error(errInternal, -1, "from the host");
  EXPECT_EQ(messages_to_host().back(), "from the host");
}

TEST(HostRenderer, WithoutAHostConfigurationTheLibraryMakesItsOwn) {
  test_support::ScratchDirectory directory;
  // Also after a host removed the one it had.
  globalParams.reset();
  const std::vector<std::string> warnings = convert_damaged(directory.path());
  EXPECT_NE(globalParams, nullptr);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("page 2 of ", 0), 0u) << warnings[0];
}

}  // namespace
