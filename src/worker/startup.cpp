// SPDX-License-Identifier: GPL-2.0-or-later
#include "worker/startup.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/console.h"
#include "platform/os.h"

namespace vorlane::worker {
namespace {

namespace fs = std::filesystem;

// The platform's joining rule: one preferred separator added unless `base` already ends in a
// separator; the relative part stays as written.
std::string join(std::string base, std::string_view relative) {
  const fs::path::value_type last = base.empty() ? 0 : static_cast<fs::path::value_type>(base.back());
  if (base.empty() || !(last == '/' || last == fs::path::preferred_separator)) {
    base += static_cast<char>(fs::path::preferred_separator);
  }
  base += relative;
  return base;
}

}  // namespace

std::string resource_base_directory() {
  std::error_code error;
  const fs::path packaged = platform::executable_path().parent_path();
  if (fs::is_directory(packaged / "poppler", error)) return platform::utf8_of(packaged);
  const fs::path working = fs::current_path(error);
  if (error) throw std::runtime_error("cannot determine the working directory: " + error.message());
  return platform::utf8_of(working);
}

std::string resource_path(std::string_view relative_path) { return join(resource_base_directory(), relative_path); }

void set_up_renderer() {
  const std::string base = resource_base_directory();
  platform::write_diagnostic_line(join(base, "./poppler"));

  const std::string program_directory = join(join(base, "poppler"), "bin");
  const std::optional<std::string> current = platform::environment_variable("PATH");
  platform::set_environment_variable(
      "PATH", current ? *current + platform::PATH_LIST_SEPARATOR + program_directory : program_directory);
}

}  // namespace vorlane::worker
