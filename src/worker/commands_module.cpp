// SPDX-License-Identifier: GPL-2.0-or-later
#include "worker/commands_module.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "commands/module_interface.h"
#include "platform/os.h"

namespace vorlane::worker {
namespace {

namespace fs = std::filesystem;

// The build tree and a Windows installation keep the module beside the executable; an
// installed POSIX tree keeps it in the worker's own library directory, at a place relative to
// the executable (VORLANE_WORKER_INSTALLED_MODULE_DIRECTORY), so that the tree can be moved.
fs::path module_path() {
  const fs::path file_name =
      std::string(VORLANE_WORKER_MODULE_BASE_NAME) + std::string(platform::SHARED_LIBRARY_SUFFIX);
  const fs::path program_directory = platform::executable_path().parent_path();
  const fs::path beside = program_directory / file_name;
  const fs::path installed =
      (program_directory / platform::path_from_utf8(VORLANE_WORKER_INSTALLED_MODULE_DIRECTORY) / file_name)
          .lexically_normal();
  std::error_code error;
  if (fs::exists(beside, error) || installed == beside.lexically_normal()) return beside;
  if (fs::exists(installed, error)) return installed;
  throw std::runtime_error("the commands module " + platform::utf8_of(file_name) + " is neither beside the program (" +
                           platform::utf8_of(beside) + ") nor at " + platform::utf8_of(installed));
}

struct LoadedModule {
  fs::path path;
  platform::SharedLibrary library;
  explicit LoadedModule(fs::path found) : path(std::move(found)), library(path) {}
};

const LoadedModule& commands_module() {
  static const LoadedModule module(module_path());
  return module;
}

void keep_reply(void* context, const char* text, size_t size) { static_cast<std::string*>(context)->assign(text, size); }

}  // namespace

std::string run_module_command(const std::string& name, const std::string& request_json) {
  const LoadedModule& module = commands_module();
  const auto run =
      reinterpret_cast<vorlane_worker_run_command_function>(module.library.symbol(VORLANE_WORKER_ENTRY_POINT));
  if (run == nullptr) {
    throw std::runtime_error("the commands module " + platform::utf8_of(module.path) + " has no entry point");
  }
  std::string reply;
  switch (run(name.c_str(), request_json.data(), request_json.size(), keep_reply, &reply)) {
    case VORLANE_WORKER_COMMAND_DONE:
      return reply;
    case VORLANE_WORKER_COMMAND_FAILED:
      throw std::runtime_error(reply);
    default:
      throw std::runtime_error("the commands module " + platform::utf8_of(module.path) + " lacks the command " + name);
  }
}

}  // namespace vorlane::worker
