#include "tools/renderer_setup.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "tools/diagnostics.h"

namespace tools {
namespace {

#ifdef _WIN32
constexpr char PATH_LIST_SEPARATOR = ';';
constexpr std::string_view PATH_SEPARATORS = "\\/";
constexpr char PREFERRED_SEPARATOR = '\\';
#else
constexpr char PATH_LIST_SEPARATOR = ':';
constexpr std::string_view PATH_SEPARATORS = "/";
constexpr char PREFERRED_SEPARATOR = '/';
#endif

std::string join(std::string base, std::string_view relative) {
  if (base.empty() || PATH_SEPARATORS.find(base.back()) == std::string_view::npos) {
    base += PREFERRED_SEPARATOR;
  }
  base += relative;
  return base;
}

std::filesystem::path executable_directory() {
  std::error_code error;
#ifdef _WIN32
  return {};
#else
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return executable.parent_path();
#endif
}

}  // namespace

std::string resource_base_directory() {
  std::error_code error;
  std::filesystem::path packaged = executable_directory();
  if (!packaged.empty() && std::filesystem::is_directory(packaged / "poppler", error)) {
    return packaged.string();
  }
  std::filesystem::path working = std::filesystem::current_path(error);
  if (error) {
    throw std::runtime_error("cannot determine the working directory: " + error.message());
  }
  return working.string();
}

std::string resource_path(std::string_view relative_path) {
  return join(resource_base_directory(), relative_path);
}

void set_up_renderer() {
  const std::string base = resource_base_directory();
  write_diagnostic_line(join(base, "./poppler"));

  const std::string program_directory = join(join(base, "poppler"), "bin");
  const char* current = std::getenv("PATH");
  const std::string extended =
      current == nullptr ? program_directory : std::string(current) + PATH_LIST_SEPARATOR + program_directory;
#ifdef _WIN32
  _putenv_s("PATH", extended.c_str());
#else
  setenv("PATH", extended.c_str(), 1);
#endif
}

}  // namespace tools
