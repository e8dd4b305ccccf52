// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/modules.h"

#include <stdexcept>
#include <system_error>
#include <utility>

namespace vorlane::platform {

namespace fs = std::filesystem;

namespace {

// A module that is there but cannot be used, in the words every such failure takes.
[[noreturn]] void unusable(std::string_view kind, const std::string& problem) {
  throw std::runtime_error("the installation is broken, its " + std::string(kind) + " is unusable: " + problem);
}

fs::path module_path(std::string_view base_name, std::string_view kind) {
  const fs::path file_name = path_from_utf8(std::string(base_name) + std::string(SHARED_LIBRARY_SUFFIX));
  const fs::path program_directory = executable_path().parent_path();
  const fs::path beside = program_directory / file_name;
  const fs::path installed =
      (program_directory / path_from_utf8(VORLANE_WORKER_INSTALLED_MODULE_DIRECTORY) / file_name).lexically_normal();
  std::error_code error;
  if (fs::exists(beside, error) || installed == beside.lexically_normal()) return beside;
  if (fs::exists(installed, error)) return installed;
  throw std::runtime_error("the installation is broken: the " + std::string(kind) + " " + utf8_of(file_name) +
                           " is neither beside the program (" + utf8_of(beside) + ") nor at " + utf8_of(installed));
}

}  // namespace

CheckedModule checked_module(std::string_view base_name, std::string_view kind) {
  fs::path path = module_path(base_name, kind);
  try {
    check_shared_library(path);
  } catch (const std::runtime_error& failure) {
    unusable(kind, failure.what());
  }
  return {std::move(path)};
}

Module::Module(std::string_view base_name, std::string_view kind) : Module(checked_module(base_name, kind), kind) {}

Module::Module(const CheckedModule& checked, std::string_view kind)
    : kind_(kind), path_(checked.path), library_([this] {
        try {
          return SharedLibrary(path_);
        } catch (const std::runtime_error& failure) {
          unusable(kind_, failure.what());
        }
      }()) {}

void* Module::entry_point(const char* name) const {
  void* address = library_.symbol(name);
  if (address == nullptr) {
    throw std::runtime_error("the installation is broken, its " + kind_ + " " + utf8_of(path_) +
                             " has no entry point " + name);
  }
  return address;
}

}  // namespace vorlane::platform
