// SPDX-License-Identifier: GPL-2.0-or-later
// A directory of its own for a fuzz target that must go through files, one per process so that
// targets run side by side do not meet.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz_support {

// The directory "<TMPDIR or /tmp>/vorlane-fuzz-<name>-<pid>", made on first use.
inline const std::filesystem::path& scratch_directory(const char* name) {
  static const std::filesystem::path directory = [name] {
    const char* base = std::getenv("TMPDIR");
    std::filesystem::path path = std::filesystem::path(base != nullptr ? base : "/tmp") /
                                 ("vorlane-fuzz-" + std::string(name) + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return directory;
}

}  // namespace fuzz_support
