// SPDX-License-Identifier: GPL-2.0-or-later
// What only POSIX systems put at a name: FIFOs, devices, symbolic links, files of other users;
// none is waited on or read without end, neither when opened nor as a publishing record.

#include "platform/file_access.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

// A user id that is not this process's.
constexpr uid_t OTHER_USER = 65534;

TEST(InputFile, NeverWaitsOnAFifoNorReadsADevice) {
  test_support::ScratchDirectory scratch;
  const fs::path fifo = scratch.path() / "fifo.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  planted::write_file(scratch.path() / "real.pem", "pem");
  fs::create_symlink(scratch.path() / "real.pem", scratch.path() / "link.pem");
  fs::create_symlink("/dev/zero", scratch.path() / "zero.pem");
  ReadRules no_links;
  no_links.follow_links = false;
  struct Case {
    const char* name;
    fs::path path;
    ReadRules rules;
    FileAccessError::Kind kind;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"FIFO", fifo, {}, FileAccessError::Kind::not_regular, "not a regular file"},
      {"device", "/dev/zero", {}, FileAccessError::Kind::not_regular, "not a regular file"},
      {"link to a device, followed", scratch.path() / "zero.pem", {}, FileAccessError::Kind::not_regular,
       "not a regular file"},
      {"link where links are refused", scratch.path() / "link.pem", no_links, FileAccessError::Kind::link,
       "it is a symbolic link, which is not followed here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      InputFile file(c.path, c.rules);
      ADD_FAILURE() << "opened";
    } catch (const FileAccessError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(std::string(error.what()), "cannot open " + c.path.string() + ": " + c.reason);
    }
  }
  EXPECT_EQ(InputFile(scratch.path() / "link.pem").read_all(), "pem") << "links are followed unless refused";
}

TEST(InputFile, AFileOfAnotherUserIsRefusedWhereTheCallerAsks) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a file to another user";
  test_support::ScratchDirectory scratch;
  const fs::path path = scratch.path() / "theirs";
  planted::write_file(path, "x");
  ASSERT_EQ(::chown(path.c_str(), OTHER_USER, OTHER_USER), 0);
  EXPECT_EQ(InputFile(path).read_all(), "x");
  ReadRules own;
  own.owned_by_user = true;
  try {
    InputFile file(path, own);
    FAIL() << "opened";
  } catch (const FileAccessError& error) {
    EXPECT_EQ(error.kind(), FileAccessError::Kind::foreign_owner);
    EXPECT_EQ(std::string(error.what()), "cannot open " + path.string() + ": it belongs to another user (uid 65534)");
  }
}

// Each would, read as a record, have put a planted file in place of the set's first page.
TEST(PlantedRecord, WhatIsNoRegularFileOfOursIsRefusedWithoutWaiting) {
  const std::string harmful = planted::HEADER + "page_1.dcm\t.vl-set-00000000000000ff\t" + planted::HIDDEN_NAME + "\n";
  struct Case {
    const char* name;
    std::function<void(const planted::JobDirectory&)> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"symbolic link to a record elsewhere",
       [&](const planted::JobDirectory& d) {
         planted::write_file(d.outside / "record", harmful);
         fs::create_symlink(d.outside / "record", d.record);
       },
       "it is a symbolic link"},
      {"symbolic link to /dev/zero", [](const planted::JobDirectory& d) { fs::create_symlink("/dev/zero", d.record); },
       "it is a symbolic link"},
      {"dangling symbolic link",
       [](const planted::JobDirectory& d) { fs::create_symlink(d.outside / "absent", d.record); },
       "it is a symbolic link"},
      {"FIFO", [](const planted::JobDirectory& d) { ASSERT_EQ(::mkfifo(d.record.c_str(), 0600), 0); },
       "not a regular file"},
      {"another user's",
       [&](const planted::JobDirectory& d) {
         planted::write_file(d.record, harmful);
         ASSERT_EQ(::chown(d.record.c_str(), OTHER_USER, OTHER_USER), 0);
       },
       "it belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;
    const planted::JobDirectory directory;
    c.plant(directory);
    planted::expect_refused_touching_nothing(directory, c.reason);
  }
}

}  // namespace
