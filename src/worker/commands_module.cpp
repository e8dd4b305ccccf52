// SPDX-License-Identifier: GPL-2.0-or-later
#include "worker/commands_module.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string_view>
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

// Looked for once per run.
const fs::path& found_module_path() {
  static const fs::path path = module_path();
  return path;
}

struct LoadedModule {
  fs::path path;
  platform::SharedLibrary library;
  explicit LoadedModule(fs::path found) : path(std::move(found)), library(path) {}
};

const LoadedModule& commands_module() {
  static const LoadedModule module(found_module_path());
  return module;
}

// What the module hands back: the result goes on into the result line as it comes; a failure
// to write it is kept and raised once the module has returned.
struct Reply {
  ResultLine& result;
  std::string failure;
  std::exception_ptr write_error;
};

void take_reply(void* context, int kind, const char* text, size_t size) {
  Reply& reply = *static_cast<Reply*>(context);
  if (kind != VORLANE_WORKER_COMMAND_DONE) {
    reply.failure.assign(text, size);
    return;
  }
  if (reply.write_error) return;
  try {
    reply.result.add(std::string_view(text, size));
  } catch (...) {
    reply.write_error = std::current_exception();
  }
}

}  // namespace

void check_commands_module() {
  fs::path path;
  try {
    path = found_module_path();
  } catch (const std::runtime_error& failure) {
    throw std::runtime_error("the installation is broken: " + std::string(failure.what()));
  }
  try {
    platform::check_shared_library(path);
  } catch (const std::runtime_error& failure) {
    throw std::runtime_error("the installation is broken, its commands module is unusable: " + std::string(failure.what()));
  }
}

void run_module_command(const std::string& name, const std::string& request_json, ResultLine& result) {
  const LoadedModule& module = commands_module();
  const auto run =
      reinterpret_cast<vorlane_worker_run_command_function>(module.library.symbol(VORLANE_WORKER_ENTRY_POINT));
  if (run == nullptr) {
    throw std::runtime_error("the commands module " + platform::utf8_of(module.path) + " has no entry point");
  }
  Reply reply{result, {}, nullptr};
  const int outcome = run(name.c_str(), request_json.data(), request_json.size(), take_reply, &reply);
  if (reply.write_error) std::rethrow_exception(reply.write_error);
  switch (outcome) {
    case VORLANE_WORKER_COMMAND_DONE:
      return;
    case VORLANE_WORKER_COMMAND_FAILED:
      throw std::runtime_error(reply.failure);
    default:
      throw std::runtime_error("the commands module " + platform::utf8_of(module.path) + " lacks the command " + name);
  }
}

}  // namespace vorlane::worker
