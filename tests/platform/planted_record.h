// SPDX-License-Identifier: GPL-2.0-or-later
// A job directory with a set of two pages, a file of someone else's beside them and one outside
// the directory, for records planted where a publication looks for its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>

#include "platform/os.h"
#include "platform/publication.h"
#include "scratch_directory.h"

namespace planted {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A hidden name of the set, of the form the set's own have.
inline const std::string HIDDEN_NAME = ".vl-set-0123456789abcdef";
inline const std::string HEADER = "vorlane publication 2\n";

struct JobDirectory {
  JobDirectory() {
    fs::create_directories(jobs);
    fs::create_directories(outside);
    write_file(jobs / "page_1.dcm", "old 1");
    write_file(jobs / "page_2.dcm", "old 2");
    write_file(jobs / "notes.txt", "someone's notes");
    write_file(jobs / HIDDEN_NAME, "planted");
    write_file(outside / "victim", "precious");
  }

  vorlane::platform::Publication publication() const {
    return {record, ".vl-set-", [this](std::size_t index) {
              return index < 2 ? jobs / ("page_" + std::to_string(index + 1) + ".dcm") : fs::path();
            }};
  }

  // A name as a record line holds it: backslashes doubled.
  static std::string line_name(const fs::path& path) {
    std::string text;
    for (char c : vorlane::platform::utf8_of(path)) {
      text.push_back(c);
      if (c == '\\') text.push_back(c);
    }
    return text;
  }

  // Every name under the scratch directory, with what it is: a file's content, a link's
  // target, the kind of anything else. Nothing is followed or opened but regular files.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> entries;
    for (auto entry = fs::recursive_directory_iterator(scratch.path()); entry != fs::recursive_directory_iterator(); ++entry) {
      const fs::file_status status = entry->symlink_status();
      const std::string name = vorlane::platform::utf8_of(fs::relative(entry->path(), scratch.path()));
      if (fs::is_symlink(status)) {
        entries[name] = "link to " + vorlane::platform::utf8_of(fs::read_symlink(entry->path()));
        entry.disable_recursion_pending();
      } else if (fs::is_regular_file(status)) {
        std::ifstream in(entry->path(), std::ios::binary);
        entries[name] = std::string(std::istreambuf_iterator<char>(in), {});
      } else {
        entries[name] = "kind " + std::to_string(static_cast<int>(status.type()));
      }
    }
    return entries;
  }

  test_support::ScratchDirectory scratch;
  const fs::path jobs = scratch.path() / "jobs";
  const fs::path outside = scratch.path() / "outside";
  const fs::path record = jobs / ".vl-record-set";
};

// The next publication refuses what is at the record's name, within seconds, naming the record
// and `reason`, and every name in and outside the directory is as it was.
inline void expect_refused_touching_nothing(const JobDirectory& directory, const std::string& reason) {
  const auto before = directory.snapshot();
  auto attempt = std::async(std::launch::async, [&]() -> std::string {
    try {
      directory.publication();
      return "no error";
    } catch (const std::exception& error) {
      return error.what();
    }
  });
  if (attempt.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the publication waits on the record";
    std::_Exit(1);
  }
  const std::string message = attempt.get();
  EXPECT_NE(message.find("cannot put back the files that an interrupted run listed in " +
                         vorlane::platform::utf8_of(directory.record) + ": "),
            std::string::npos)
      << message;
  EXPECT_NE(message.find(reason), std::string::npos) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  EXPECT_EQ(directory.snapshot(), before);
}

}  // namespace planted
