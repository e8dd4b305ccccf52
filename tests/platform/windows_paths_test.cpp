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
#include "platform/publication.h"
#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;

// Sets a test switch of the platform unit for the life of the object.
class TestSwitch {
 public:
  explicit TestSwitch(const char* name) : name_(name) { vorlane::platform::set_environment_variable(name_, "1"); }
  ~TestSwitch() { vorlane::platform::remove_environment_variable(name_); }
  TestSwitch(const TestSwitch&) = delete;
  TestSwitch& operator=(const TestSwitch&) = delete;

 private:
  const char* name_;
};

std::wstring wide(const fs::path& path) { return path.native(); }

std::string read_all(const fs::path& path) {
  std::ifstream in(vorlane::platform::system_file_name(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A directory of more than 300 characters, made through the long form.
fs::path long_directory(const fs::path& base) {
  std::string text = vorlane::platform::utf8_of(fs::absolute(base));
  for (int level = 0; level < 6; ++level) text += "\\" + std::string(50, static_cast<char>('a' + level));
  const fs::path directory = vorlane::platform::path_from_utf8(text);
  fs::create_directories(vorlane::platform::system_file_name(directory));
  return directory;
}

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

// Every name the platform hands to a file function is in the long form, normalised as Windows
// normalises the names it is given: the "\\?\" form is taken as it stands, so a name that
// Windows would have read otherwise ("a.pdf." opens a.pdf) must come out as that other name.
TEST(WindowsPaths, TheLongFormIsTheNameWindowsWouldHaveOpened) {
  const std::wstring here = fs::current_path().native();
  const struct {
    const wchar_t* given;
    std::wstring expected;
  } cases[] = {
      {L"C:\\Befunde\\a.pdf", L"\\\\?\\C:\\Befunde\\a.pdf"},
      {L"C:/Befunde//x/../a.pdf", L"\\\\?\\C:\\Befunde\\a.pdf"},
      {L"C:\\Befunde\\.\\a.pdf.", L"\\\\?\\C:\\Befunde\\a.pdf"},
      {L"C:\\Befunde\\a.pdf  ", L"\\\\?\\C:\\Befunde\\a.pdf"},
      {L"C:\\Befunde\\a.pdf. .", L"\\\\?\\C:\\Befunde\\a.pdf"},
      {L"\\\\server\\share\\Befunde\\a.pdf", L"\\\\?\\UNC\\server\\share\\Befunde\\a.pdf"},
      {L"//server/share/a.pdf", L"\\\\?\\UNC\\server\\share\\a.pdf"},
      {L"\\\\?\\C:\\Befunde\\a.pdf.", L"\\\\?\\C:\\Befunde\\a.pdf."},
      {L"a.pdf", L"\\\\?\\" + here + L"\\a.pdf"},
      {L"..\\a.pdf", L"\\\\?\\" + fs::current_path().parent_path().native() + L"\\a.pdf"},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(wide(vorlane::platform::system_file_name(given)), expected) << vorlane::platform::utf8_of(given);
  }
  // The pages of a document are named after the file that opens.
  for (const wchar_t* given : {L"C:\\Befunde\\Bericht.pdf", L"C:\\Befunde\\Bericht.pdf.", L"Bericht.pdf ", L"Bericht.pdf.."}) {
    EXPECT_EQ(wide(vorlane::platform::file_name_as_opened(given)), L"Bericht.pdf") << vorlane::platform::utf8_of(given);
  }
  EXPECT_EQ(wide(vorlane::platform::file_name_as_opened(L"C:\\Befunde\\")), L"");
}

// Where long paths are not enabled in the registry Windows refuses names of 260 characters and
// more unless they are in the long form; the switch makes the platform's file functions refuse
// them as such a Windows does. Everything publishing does then still works on a path of more
// than 300 characters.
TEST(WindowsPaths, PublishingWorksBeyondTheClassicLimitWithoutLongPathsEnabled) {
  test_support::ScratchDirectory scratch;
  const fs::path directory = long_directory(scratch.path());
  ASSERT_GT(wide(directory).size(), 300u);
  const TestSwitch no_long_paths("VORLANE_TEST_NO_LONG_PATHS");

  const fs::path lock = directory / "publication.lock";
  const vorlane::platform::NamedLock held(lock);
  const std::vector<fs::path> targets = {directory / "Bericht_1.dcm", directory / "Bericht_2.dcm"};
  {
    vorlane::platform::PendingFile old(targets[0]);
    old.write("old", 3);
    old.publish();
  }
  {
    vorlane::platform::Publication publication(directory / "publication.record", ".vl-set-", [&](std::size_t index) {
      return index < targets.size() ? targets[index] : fs::path();
    });
    for (std::size_t i = 0; i < targets.size(); ++i) {
      vorlane::platform::PendingFile file = publication.create(targets[i]);
      file.write("new", 3);
      publication.add(i, std::move(file));
    }
    EXPECT_EQ(publication.publish(), targets);
  }
  EXPECT_EQ(read_all(targets[0]), "new");
  EXPECT_EQ(read_all(targets[1]), "new");
  try {
    vorlane::platform::check_shared_library(targets[0]);
    ADD_FAILURE() << "a page was taken for a library";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("is no shared library"), std::string::npos) << error.what();
  }
}

// Without short names (a volume that keeps none) a name that does not read alike in the code
// page and to the renderer reaches it in no form: none is given, and the renderer's set-up says
// so. A character beyond U+FFFF (a kanji of the Japanese name Yoshino here) takes four bytes in
// UTF-8, which the renderer reads as four Latin-1 letters, whatever the code page.
TEST(WindowsPaths, WithoutShortNamesOnlyANameTheCodePageSpellsReachesTheRenderer) {
  test_support::ScratchDirectory scratch;
  const TestSwitch no_short_names("VORLANE_TEST_NO_SHORT_NAMES");
  const fs::path ascii = scratch.path() / "Befund-Dienst";
  const fs::path japanese = scratch.path() / vorlane::platform::path_from_utf8("\xf0\xa0\xae\xb7\xe9\x87\x8e");
  fs::create_directories(ascii);
  fs::create_directories(japanese);
  EXPECT_EQ(vorlane::platform::narrow_system_path(ascii), vorlane::platform::utf8_of(fs::absolute(ascii)));
  // The name the renderer gets must leave room for the longest name it appends.
  EXPECT_EQ(vorlane::platform::narrow_system_path(ascii, 300), "");
  EXPECT_EQ(vorlane::platform::narrow_system_path(japanese), "");
}

}  // namespace
