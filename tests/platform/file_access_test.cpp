// SPDX-License-Identifier: GPL-2.0-or-later
// Files opened to be read, and publishing records that name what is not their set's, on every
// system.

#include "platform/file_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "planted_record.h"
#include "platform/os.h"
#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using vorlane::platform::FileAccessError;
using vorlane::platform::InputFile;
using vorlane::platform::ReadRules;

ReadRules limited_to(std::uint64_t bytes) {
  ReadRules rules;
  rules.max_bytes = bytes;
  return rules;
}

TEST(InputFile, ReadsARegularFileWholeAndByOffset) {
  test_support::ScratchDirectory scratch;
  const fs::path path = scratch.path() / vorlane::platform::path_from_utf8("Bericht M\xc3\xbcller.pdf");
  planted::write_file(path, "0123456789");
  const InputFile file(path, limited_to(10));
  EXPECT_EQ(file.size(), 10u);
  EXPECT_EQ(file.read_all(), "0123456789");
  char middle[4];
  EXPECT_EQ(file.read_at(3, middle, 4), 4u);
  EXPECT_EQ(std::string(middle, 4), "3456");
  EXPECT_EQ(file.read_at(8, middle, 4), 2u) << "fewer bytes only at the end";
}

// Each refusal names the file and says why, on one line, before anything is read.
TEST(InputFile, RefusesWhatIsNoRegularFileWithinTheLimit) {
  test_support::ScratchDirectory scratch;
  planted::write_file(scratch.path() / "eleven.pem", "01234567890");
  fs::create_directory(scratch.path() / "folder");
  struct Case {
    const char* name;
    fs::path path;
    ReadRules rules;
    FileAccessError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing", scratch.path() / "absent.pdf", {}, FileAccessError::Kind::missing, ": no such file"},
      {"directory", scratch.path() / "folder", {}, FileAccessError::Kind::directory, ": it is a directory"},
      {"one byte over the limit", scratch.path() / "eleven.pem", limited_to(10), FileAccessError::Kind::too_large,
       ": it is larger than 10 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      InputFile file(c.path, c.rules, "certificate");
      ADD_FAILURE() << "opened";
    } catch (const FileAccessError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(std::string(error.what()), "cannot open certificate " + vorlane::platform::utf8_of(c.path) + c.message);
    }
  }
}

// The limit holds for what the file grows to after it was opened, too.
TEST(InputFile, AFileThatGrowsPastTheLimitWhileOpenIsNotReadWhole) {
  test_support::ScratchDirectory scratch;
  const fs::path path = scratch.path() / "record";
  planted::write_file(path, "12345");
  const InputFile file(path, limited_to(8));
  std::ofstream(path, std::ios::binary | std::ios::app) << "6789abc";
  try {
    file.read_all();
    FAIL() << "read past the limit";
  } catch (const FileAccessError& error) {
    EXPECT_EQ(error.kind(), FileAccessError::Kind::too_large);
    EXPECT_EQ(std::string(error.what()), "cannot read " + vorlane::platform::utf8_of(path) + ": it is larger than 8 bytes");
  }
}

TEST(InputFile, SizesAsAPersonReadsThem) {
  EXPECT_EQ(vorlane::platform::size_text(1), "1 byte");
  EXPECT_EQ(vorlane::platform::size_text(1000), "1000 bytes");
  EXPECT_EQ(vorlane::platform::size_text(4 * 1024 * 1024), "4 MiB");
  EXPECT_EQ(vorlane::platform::size_text(std::uint64_t{1} << 30), "1024 MiB");
  EXPECT_EQ(vorlane::platform::size_text(8 * 1024), "8 KiB");
}

// Records planted in the job directory: each names something else than the set's pages and
// hidden files in that directory, and would have removed or replaced a file of someone else's.
TEST(PlantedRecord, ANameOutsideTheSetIsRefusedAndNothingIsTouched) {
  const auto line = [](const std::string& target, const std::string& staged, const std::string& aside) {
    return target + "\t" + staged + "\t" + aside + "\n";
  };
  struct Case {
    const char* name;
    std::function<std::string(const planted::JobDirectory&)> record;
    std::string reason;
  };
  const std::string hidden = planted::HIDDEN_NAME;
  const std::vector<Case> cases = {
      {"absolute target",
       [&](const planted::JobDirectory& d) {
         return planted::HEADER + line(planted::JobDirectory::line_name(d.outside / "victim"), hidden, "");
       },
       "as file 1 of the set, which is \"page_1.dcm\""},
      {"target above the directory",
       [&](const planted::JobDirectory&) { return planted::HEADER + line("../outside/victim", hidden, ""); },
       "as file 1 of the set"},
      {"another file of the directory",
       [&](const planted::JobDirectory&) { return planted::HEADER + line("notes.txt", hidden, ""); },
       "\"notes.txt\" as file 1 of the set"},
      {"the set's page with a directory",
       [&](const planted::JobDirectory&) { return planted::HEADER + line("./page_1.dcm", hidden, ""); },
       "as file 1 of the set"},
      {"pages out of order",
       [&](const planted::JobDirectory&) { return planted::HEADER + line("page_2.dcm", hidden, ""); },
       "as file 1 of the set"},
      {"staged file outside",
       [&](const planted::JobDirectory&) { return planted::HEADER + line("page_1.dcm", "../outside/victim", ""); },
       "\"../outside/victim\", which is no hidden file of the set"},
      {"old file put aside outside",
       [&](const planted::JobDirectory& d) {
         return planted::HEADER + line("page_1.dcm", hidden, planted::JobDirectory::line_name(d.outside / "victim"));
       },
       "which is no hidden file of the set"},
      {"hidden name of another form",
       [&](const planted::JobDirectory&) { return planted::HEADER + line("page_1.dcm", ".vl-set-notes", ""); },
       "\".vl-set-notes\", which is no hidden file of the set"},
      {"more files than the set has",
       [&](const planted::JobDirectory&) {
         return planted::HEADER + line("page_1.dcm", hidden, "") + line("page_2.dcm", hidden, "") +
                line("page_3.dcm", hidden, "");
       },
       "more files than the set has"},
      {"record of the earlier format",
       [&](const planted::JobDirectory& d) {
         return "vorlane publication 1\n" + line(planted::JobDirectory::line_name(d.jobs / "page_1.dcm"),
                                                 planted::JobDirectory::line_name(d.jobs / hidden), "");
       },
       "written by an earlier version"},
      {"oversized",
       [&](const planted::JobDirectory&) { return planted::HEADER + std::string(9 * 1024 * 1024, 'x') + "\n"; },
       "it is larger than 8 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const planted::JobDirectory directory;
    planted::write_file(directory.record, c.record(directory));
    planted::expect_refused_touching_nothing(directory, c.reason);
  }
}

TEST(PlantedRecord, ADirectoryAtTheRecordsNameIsRefused) {
  const planted::JobDirectory directory;
  fs::create_directory(directory.record);
  planted::expect_refused_touching_nothing(directory, "it is a directory");
}

// The set's own record, as a killed run leaves it, is carried out: the old page comes back.
TEST(PlantedRecord, TheSetsOwnRecordIsUndone) {
  const planted::JobDirectory directory;
  planted::write_file(directory.jobs / "page_1.dcm", "new 1");
  planted::write_file(directory.record, planted::HEADER + "page_1.dcm\t.vl-set-00000000000000ff\t" + planted::HIDDEN_NAME + "\n");
  { const vorlane::platform::Publication next = directory.publication(); }
  std::ifstream in(directory.jobs / "page_1.dcm", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "planted") << "the file set aside is back";
  EXPECT_FALSE(fs::exists(directory.record));
  EXPECT_FALSE(fs::exists(directory.jobs / planted::HIDDEN_NAME));
}

}  // namespace
