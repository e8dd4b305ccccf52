// SPDX-License-Identifier: GPL-2.0-or-later
// Request paths on Windows: texts that name no file are refused with a message that says why;
// long paths and network paths are files like any other.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/os.h"
#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;

TEST(WindowsPaths, TextsThatNameADeviceOrADrivesOwnDirectoryAreRefused) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"CON", "names the device CON"},
      {"C:\\Befunde\\nul.pdf", "names the device NUL"},
      {"C:\\Befunde\\Com1 .txt\\Bericht.pdf", "names the device COM1"},
      {"C:/Befunde/LPT9", "names the device LPT9"},
      {"aux", "names the device AUX"},
      {"C:\\Befunde\\CONOUT$", "names the device CONOUT$"},
      {"C:\\Befunde\\COM\xc2\xb9.pdf", "names the device COM\xc2\xb9"},
      {"\\\\.\\PhysicalDrive0", "device namespace"},
      {"//./C:/Befunde/x.pdf", "device namespace"},
      {"C:Bericht.pdf", "relative to the current directory of drive C:"},
      {"d:", "relative to the current directory of drive d:"},
      {"c:..\\Befunde", "relative to the current directory of drive c:"},
  };
  for (const auto& [text, reason] : cases) {
    try {
      vorlane::platform::path_from_utf8(text);
      ADD_FAILURE() << text << " was taken for a file";
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.rfind(std::string("the path ") + text + " ", 0), 0u) << message;
      EXPECT_NE(message.find(reason), std::string::npos) << message;
    }
  }
}

TEST(WindowsPaths, NamesThatOnlyLookLikeDevicesAreFiles) {
  for (const char* text : {"console.pdf", "C:\\Befunde\\icon", "COM10", "nul_report.pdf", "LPT", "C:\\CONx\\a",
                           "\\\\server\\share\\Bericht 1.pdf", "\\\\?\\C:\\Befunde\\x.pdf", "C:\\", "relative\\x.pdf",
                           "C:\\Befunde\\M\xc3\xbcller J\xc3\xbcrgen\\Bericht 1.pdf"}) {
    EXPECT_NO_THROW(vorlane::platform::path_from_utf8(text)) << text;
  }
}

// Beyond the classic 260 characters a file is written where the system allows long paths (the
// worker declares itself long-path aware; Windows also needs them enabled), and otherwise the
// run fails naming the file.
TEST(WindowsPaths, APathLongerThanTheClassicLimitIsWrittenOrRefusedCleanly) {
  test_support::ScratchDirectory scratch;
  std::string text = vorlane::platform::utf8_of(fs::absolute(scratch.path()));
  for (int level = 0; level < 6; ++level) text += "\\" + std::string(50, static_cast<char>('a' + level));
  ASSERT_GT(text.size(), 300u);
  const fs::path directory = vorlane::platform::path_from_utf8(text);
  std::error_code error;
  fs::create_directories(directory, error);
  const fs::path target = vorlane::platform::path_from_utf8(text + "\\Bericht 1.dcm");
  try {
    vorlane::platform::PendingFile file(target);
    file.write("content", 7);
    file.publish();
  } catch (const std::runtime_error& failure) {
    EXPECT_EQ(std::string(failure.what()).rfind("cannot write " + text + "\\Bericht 1.dcm: ", 0), 0u) << failure.what();
    EXPECT_FALSE(fs::exists(target));
    return;
  }
  std::ifstream in(target, std::ios::binary);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "content");
  // (MinGW's directory listing of so long a path lists the working directory instead: not used.)
}

// The renderer lists its data directories through the code page and opens the files it listed
// by reading the same bytes as UTF-8, each other byte as the Latin-1 character of its value: the
// name it is given must mean the directory both ways. (Wine makes a short name for every file,
// as NTFS does on volumes that keep 8.3 names.)
TEST(WindowsPaths, TheRenderersNarrowNameMeansTheDirectoryInBothReadings) {
  test_support::ScratchDirectory scratch;
  for (const char* name : {"Befund-Dienst M\xc3\xbcller", "Befund \xe2\x82\xac Dienst",
                           "\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82 \xe5\xa0\xb1\xe5\x91\x8a"}) {
    SCOPED_TRACE(name);
    const fs::path directory = scratch.path() / vorlane::platform::path_from_utf8(name);
    fs::create_directories(directory);
    std::ofstream(directory / "probe") << "x";

    const std::string narrow = vorlane::platform::narrow_system_path(directory);
    ASSERT_FALSE(narrow.empty());
    // The C library's narrow names are the code page's.
    std::FILE* file = std::fopen((narrow + "\\probe").c_str(), "rb");
    EXPECT_NE(file, nullptr);
    if (file != nullptr) std::fclose(file);
    std::wstring latin1;
    for (const char c : narrow) latin1 += static_cast<wchar_t>(static_cast<unsigned char>(c));
    EXPECT_TRUE(fs::exists(fs::path(latin1) / "probe"));
  }
}

}  // namespace
