// SPDX-License-Identifier: GPL-2.0-or-later
// The platform unit as the rest of the program relies on it, on POSIX and on Windows alike.
//
// Some cases need a second process: the program starts itself with VORLANE_OS_TEST_CHILD naming
// the part to play and VORLANE_OS_TEST_ARGUMENT a path, and runs no tests then.

#include "platform/os.h"
#include "platform/console.h"

#include <gtest/gtest.h>

#include "platform/publication.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const CHILD_ROLE = "VORLANE_OS_TEST_CHILD";
const char* const CHILD_ARGUMENT = "VORLANE_OS_TEST_ARGUMENT";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// The UTF-8 names of everything in `directory`.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.insert(vorlane::platform::utf8_of(entry.path().filename()));
  }
  return names;
}

// Runs this program again as a child playing `role` on `argument`; returns the system's status.
int run_child(const std::string& role, const fs::path& argument) {
  vorlane::platform::set_environment_variable(CHILD_ROLE, role);
  vorlane::platform::set_environment_variable(CHILD_ARGUMENT, vorlane::platform::utf8_of(argument));
  const std::string command = "\"" + vorlane::platform::utf8_of(vorlane::platform::executable_path()) + "\"";
  const int status = std::system(command.c_str());
  vorlane::platform::remove_environment_variable(CHILD_ROLE);
  return status;
}

const std::string SAMPLE_NAME = "M\xc3\xbcller J\xc3\xbcrgen";  // Müller Jürgen

TEST(Utf8Paths, ANameWithUmlautsRoundTripsAndNamesTheFileOnDisk) {
  const fs::path name = vorlane::platform::path_from_utf8(SAMPLE_NAME + ".txt");
  EXPECT_EQ(vorlane::platform::utf8_of(name), SAMPLE_NAME + ".txt");
  EXPECT_EQ(vorlane::platform::utf8_of(vorlane::platform::path_from_utf8("\xf0\x9d\x84\x9e")), "\xf0\x9d\x84\x9e");  // beyond U+FFFF

  test_support::ScratchDirectory scratch;
  write_file(scratch.path() / name, "x");
  EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{SAMPLE_NAME + ".txt"});
}

TEST(Utf8Paths, TextThatIsNotUtf8IsRefused) {
  for (const char* text : {"\xc3", "a\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                           "\xff", "ok\xc3(", "\xf8\x88\x80\x80\x80"}) {
    EXPECT_THROW(vorlane::platform::path_from_utf8(text), std::runtime_error) << testing::PrintToString(text);
  }
  EXPECT_EQ(vorlane::platform::utf8_of(vorlane::platform::path_from_utf8("")), "");
}

TEST(Environment, ValuesAreUtf8BothWays) {
  vorlane::platform::set_environment_variable("VORLANE_OS_TEST_VALUE", SAMPLE_NAME);
  EXPECT_EQ(vorlane::platform::environment_variable("VORLANE_OS_TEST_VALUE"), SAMPLE_NAME);
  const std::string long_value(5000, 'v');
  vorlane::platform::set_environment_variable("VORLANE_OS_TEST_VALUE", long_value);
  EXPECT_EQ(vorlane::platform::environment_variable("VORLANE_OS_TEST_VALUE"), long_value);
  EXPECT_EQ(vorlane::platform::environment_variable("VORLANE_OS_TEST_NEVER_SET"), std::nullopt);
  vorlane::platform::remove_environment_variable("VORLANE_OS_TEST_VALUE");
  EXPECT_EQ(vorlane::platform::environment_variable("VORLANE_OS_TEST_VALUE"), std::nullopt);
}

TEST(Environment, ChildProcessesInheritWhatWasSet) {
  test_support::ScratchDirectory scratch;
  vorlane::platform::set_environment_variable("VORLANE_OS_TEST_VALUE", SAMPLE_NAME);
  EXPECT_EQ(run_child("echo-value", scratch.path() / "value"), 0);
  EXPECT_EQ(read_file(scratch.path() / "value"), SAMPLE_NAME);
}

TEST(PendingFile, PublishReplacesTheTargetAndLeavesNothingElse) {
  test_support::ScratchDirectory scratch;
  const fs::path target = scratch.path() / vorlane::platform::path_from_utf8(SAMPLE_NAME + ".dcm");
  write_file(target, "old");
  // Sizes around the write block, so that both the gathered and the direct writes are used.
  std::string content;
  {
    vorlane::platform::PendingFile file(target);
    for (std::size_t size : {1u, 128u * 1024u - 1u, 300u * 1024u, 7u}) {
      const std::string part(size, static_cast<char>('a' + content.size() % 26));
      file.write(part.data(), part.size());
      content += part;
    }
    EXPECT_EQ(file.size(), content.size());
    EXPECT_EQ(read_file(target), "old") << "the target changes only when published";
    file.publish();
  }
  EXPECT_EQ(read_file(target), content);
  EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{SAMPLE_NAME + ".dcm"});
}

TEST(PendingFile, AnUnpublishedFileLeavesTheOldFileAndNothingElse) {
  test_support::ScratchDirectory scratch;
  write_file(scratch.path() / "kept.dcm", "old");
  {
    vorlane::platform::PendingFile file(scratch.path() / "kept.dcm");
    file.write("new", 3);
    vorlane::platform::PendingFile other(scratch.path() / "never.dcm");
    other.write("x", 1);
  }
  EXPECT_EQ(read_file(scratch.path() / "kept.dcm"), "old");
  EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"kept.dcm"});
}

TEST(PendingFile, AProcessThatDiesWhileWritingLeavesNothingBehind) {
  test_support::ScratchDirectory scratch;
  write_file(scratch.path() / "target.dcm", "old");
  EXPECT_NE(run_child("die-while-writing", scratch.path() / "target.dcm"), 0);
  EXPECT_EQ(read_file(scratch.path() / "target.dcm"), "old");
  EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"target.dcm"});
}

TEST(PendingFile, AMissingDirectoryFailsNamingTheTarget) {
  test_support::ScratchDirectory scratch;
  const fs::path target = scratch.path() / "missing" / "x.dcm";
  try {
    vorlane::platform::PendingFile file(target);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("cannot write " + vorlane::platform::utf8_of(target) + ": "), std::string::npos)
        << error.what();
  }
}

// The targets of a set of pages, and the names a publication for them keeps beside them.
struct PageSet {
  explicit PageSet(const fs::path& directory, std::size_t count) : directory(directory) {
    for (std::size_t i = 0; i < count; ++i) targets.push_back(directory / ("page_" + std::to_string(i + 1) + ".dcm"));
  }
  vorlane::platform::Publication publication() const {
    return {directory / ".vl-record-set", ".vl-set-", [this](std::size_t index) { return target(index); }};
  }
  fs::path target(std::size_t index) const { return index < targets.size() ? targets[index] : fs::path(); }
  // Adds to `publication` a file "<tag> <n>" for each target, last first, as threads finish.
  void add_all(vorlane::platform::Publication& publication, const std::string& tag) const {
    for (std::size_t i = targets.size(); i-- > 0;) {
      vorlane::platform::PendingFile file(targets[i]);
      const std::string content = tag + " " + std::to_string(i + 1);
      file.write(content.data(), content.size());
      publication.add(i, std::move(file));
    }
  }
  // The one tag all targets carry, or "" when they are not one whole set.
  std::string whole_set() const {
    std::string tag;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const std::string content = read_file(targets[i]);
      const std::string suffix = " " + std::to_string(i + 1);
      if (content.size() <= suffix.size() || !content.ends_with(suffix)) return "";
      const std::string own = content.substr(0, content.size() - suffix.size());
      if (i > 0 && own != tag) return "";
      tag = own;
    }
    return tag;
  }
  std::set<std::string> names() const {
    std::set<std::string> names;
    for (const fs::path& target : targets) names.insert(vorlane::platform::utf8_of(target.filename()));
    return names;
  }

  fs::path directory;
  std::vector<fs::path> targets;
};

TEST(Publication, FilesWaitClosedUnderHiddenNamesThenAllTakeTheirTargets) {
  test_support::ScratchDirectory scratch;
  const PageSet set(scratch.path(), 3);
  write_file(set.targets[0], "old 1");
  write_file(set.targets[2], "old 3");
  {
    vorlane::platform::Publication publication = set.publication();
    set.add_all(publication, "new");
    EXPECT_EQ(read_file(set.targets[0]), "old 1");
    EXPECT_FALSE(fs::exists(set.targets[1]));
    std::size_t hidden = 0;
    for (const std::string& name : names_in(scratch.path())) hidden += name.starts_with(".vl-set-");
    EXPECT_EQ(hidden, 3u) << "each complete file waits under a name of its own";

    EXPECT_EQ(publication.publish(), set.targets);
  }
  EXPECT_EQ(set.whole_set(), "new");
  EXPECT_EQ(names_in(scratch.path()), set.names());
}

TEST(Publication, ATargetThatCannotTakeItsFileLeavesEveryTargetAsItWas) {
  test_support::ScratchDirectory scratch;
  const PageSet set(scratch.path(), 3);
  write_file(set.targets[0], "old 1");
  fs::create_directory(set.targets[1]);
  {
    vorlane::platform::Publication publication = set.publication();
    set.add_all(publication, "new");
    try {
      publication.publish();
      FAIL() << "published over a directory";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("cannot write " + vorlane::platform::utf8_of(set.targets[1]) + ": "),
                std::string::npos)
          << error.what();
    }
  }
  EXPECT_EQ(read_file(set.targets[0]), "old 1");
  EXPECT_TRUE(fs::is_directory(set.targets[1]));
  EXPECT_EQ(names_in(scratch.path()), (std::set<std::string>{"page_1.dcm", "page_2.dcm"}));
}

TEST(Publication, ARecordThatIsNotOursStopsTheNextRunNamingIt) {
  test_support::ScratchDirectory scratch;
  const PageSet set(scratch.path(), 1);
  write_file(scratch.path() / ".vl-record-set", "something else\n");
  try {
    set.publication();
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(vorlane::platform::utf8_of(scratch.path() / ".vl-record-set")),
              std::string::npos)
        << error.what();
  }
}

// A child publishes a set over an earlier one and ends at a random moment while doing it, as a
// killed run does: no destructor, no clean-up. After each, the next publication must find one
// whole set, old or new, and nothing else. The child plays `role`.
void expect_each_ended_publication_undone(const std::string& role) {
  test_support::ScratchDirectory scratch;
  const PageSet set(scratch.path(), 120);
  std::chrono::microseconds span{};
  for (const char* tag : {"first", "run0"}) {
    vorlane::platform::Publication publication = set.publication();
    set.add_all(publication, tag);
    // The second time, as in every round, over a whole set.
    const auto started = std::chrono::steady_clock::now();
    publication.publish();
    span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  }
  std::mt19937 random(std::random_device{}());
  std::string current = "run0";
  int ended_while_publishing = 0;
  for (int round = 1; round <= 25; ++round) {
    const std::string tag = "run" + std::to_string(round);
    const auto delay = std::uniform_int_distribution<long long>(0, span.count())(random);
    vorlane::platform::set_environment_variable("VORLANE_OS_TEST_VALUE", tag + " " + std::to_string(delay));
    EXPECT_NE(run_child(role, scratch.path()), 0);
    ended_while_publishing += fs::exists(scratch.path() / ".vl-record-set");

    { vorlane::platform::Publication next = set.publication(); }
    const std::string found = set.whole_set();
    EXPECT_TRUE(found == current || found == tag) << "round " << round << " left " << (found.empty() ? "a mix" : found);
    EXPECT_EQ(names_in(scratch.path()), set.names()) << "round " << round;
    if (!found.empty()) current = found;
  }
  EXPECT_GT(ended_while_publishing, 0) << "no round ended while the files moved";
}

TEST(Publication, ARunThatEndsAtAnyMomentOfPublishingIsUndoneByTheNext) {
  expect_each_ended_publication_undone("publish-and-end");
}

// The child names the files relative to the directory it works in, the set's own; the next
// publication, from another working directory, names them by their full names.
TEST(Publication, ARunEndedWhilePublishingIsUndoneFromAnotherWorkingDirectory) {
  expect_each_ended_publication_undone("publish-and-end-from-inside");
}

TEST(NamedLock, ASecondProcessWaitsUntilTheHolderLetsGo) {
  test_support::ScratchDirectory scratch;
  const fs::path lock_file = scratch.path() / vorlane::platform::path_from_utf8(SAMPLE_NAME + ".lock");
  const fs::path mark = scratch.path() / "child-held-the-lock";
  std::optional<vorlane::platform::NamedLock> lock(std::in_place, lock_file);

  std::atomic<bool> child_done = false;
  int child_status = -1;
  std::thread child([&] {
    child_status = run_child("take-lock", lock_file);
    child_done = true;
  });
  // Time enough for the child to start (under an emulator too) and reach the lock.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(child_done) << "the child got past a held lock";
  EXPECT_FALSE(fs::exists(mark));
  lock.reset();
  child.join();
  EXPECT_EQ(child_status, 0);
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"child-held-the-lock"}) << "the lock file is gone";
}

TEST(NamedLock, TakenAgainAfterRelease) {
  test_support::ScratchDirectory scratch;
  for (int round = 0; round < 3; ++round) {
    vorlane::platform::NamedLock lock(scratch.path() / "doc.lock");
    EXPECT_TRUE(fs::exists(scratch.path() / "doc.lock"));
  }
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(System, ProgramPathCoresRandomAndClock) {
  const fs::path self = vorlane::platform::executable_path();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_TRUE(fs::is_regular_file(self));
  EXPECT_EQ(self.stem(), "os_test");

  EXPECT_GE(vorlane::platform::usable_cores(), 1u);

  unsigned char first[32] = {}, second[32] = {};
  vorlane::platform::fill_random(first, sizeof first);
  vorlane::platform::fill_random(second, sizeof second);
  EXPECT_NE(std::string(first, first + 32), std::string(second, second + 32));

  const std::tm epoch = vorlane::platform::local_time(0);
  EXPECT_TRUE(epoch.tm_year == 69 || epoch.tm_year == 70) << epoch.tm_year;
}

TEST(SharedLibrary, AMissingLibraryFailsWithTheSystemsReason) {
  test_support::ScratchDirectory scratch;
  const fs::path missing = scratch.path() / (std::string("absent") + std::string(vorlane::platform::SHARED_LIBRARY_SUFFIX));
  try {
    vorlane::platform::SharedLibrary library(missing);
    FAIL() << "loaded a missing library";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    const std::string prefix = "cannot load " + vorlane::platform::utf8_of(missing) + ": ";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_GT(text.size(), prefix.size()) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

// Every line a host reads ends as the platform ends lines, those inside a text of several
// lines too; a line end already written as the platform's stays one.
TEST(Console, EveryLineEndsAsThePlatformEndsLines) {
  test_support::ScratchDirectory scratch;
  ASSERT_EQ(run_child("write-lines", scratch.path()), 0);
  const std::string end(vorlane::platform::LINE_END);
  EXPECT_EQ(read_file(scratch.path() / "out.txt"), "diagnostic" + end + "@return:\"e30=\"" + end);
  EXPECT_EQ(read_file(scratch.path() / "err.txt"),
            "PatientSex not found," + end + "    leaving it empty!" + end + "one\r\ntwo" + end + end);
}

// The parts a child plays; returns its exit status.
int play_child(const std::string& role, const fs::path& argument) {
  if (role == "write-lines") {
    // Both streams into files, byte for byte as the host's pipes would take them.
    if (std::freopen(vorlane::platform::utf8_of(argument / "out.txt").c_str(), "wb", stdout) == nullptr ||
        std::freopen(vorlane::platform::utf8_of(argument / "err.txt").c_str(), "wb", stderr) == nullptr) {
      return 102;
    }
    vorlane::platform::write_diagnostic_line("diagnostic");
    vorlane::platform::write_warning_line("PatientSex not found,\n    leaving it empty!");
    vorlane::platform::write_warning_line("one\r\ntwo\n");
    vorlane::platform::write_result_part("@return:\"e30=\"");
    vorlane::platform::end_result_line();
    return 0;
  }
  if (role == "echo-value") {
    write_file(argument, vorlane::platform::environment_variable("VORLANE_OS_TEST_VALUE").value_or("(unset)"));
    return 0;
  }
  if (role == "take-lock") {
    vorlane::platform::NamedLock lock(argument);
    write_file(argument.parent_path() / "child-held-the-lock", "");
    return 0;
  }
  if (role == "publish-and-end" || role == "publish-and-end-from-inside") {
    std::istringstream values(vorlane::platform::environment_variable("VORLANE_OS_TEST_VALUE").value_or(""));
    std::string tag;
    long long delay = 0;
    values >> tag >> delay;
    const bool from_inside = role == "publish-and-end-from-inside";
    if (from_inside) fs::current_path(argument);
    const PageSet set(from_inside ? fs::path(".") : argument, 120);
    vorlane::platform::Publication publication = set.publication();
    set.add_all(publication, tag);
    std::thread end([delay] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
      std::_Exit(9);
    });
    publication.publish();
    end.join();
    return 0;
  }
  if (role == "die-while-writing") {
    vorlane::platform::PendingFile file(argument);
    const std::string content(200 * 1024, 'n');
    file.write(content.data(), content.size());
    std::_Exit(3);
  }
  return 100;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::string> role = vorlane::platform::environment_variable(CHILD_ROLE);
  if (role) {
    try {
      return play_child(*role, vorlane::platform::path_from_utf8(vorlane::platform::environment_variable(CHILD_ARGUMENT).value_or("")));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child %s: %s\n", role->c_str(), error.what());
      return 101;
    }
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
