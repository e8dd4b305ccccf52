// SPDX-License-Identifier: GPL-2.0-or-later
#include "worker/commands_module.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "commands/command_table.h"
#include "commands/module_interface.h"
#include "platform/os.h"

namespace vorlane::worker {
namespace {

namespace fs = std::filesystem;

using commands::Home;

// The modules, in the order a run checks them.
constexpr Home MODULES[] = {Home::network_module, Home::convert_module};

std::string module_base_name(Home home) {
  return home == Home::convert_module ? VORLANE_WORKER_CONVERT_MODULE_BASE_NAME : VORLANE_WORKER_NETWORK_MODULE_BASE_NAME;
}

// The build tree and a Windows installation keep the modules beside the executable; an
// installed POSIX tree keeps them in the worker's own library directory, at a place relative
// to the executable (VORLANE_WORKER_INSTALLED_MODULE_DIRECTORY), so that the tree can be moved.
fs::path module_path(Home home) {
  const fs::path file_name = module_base_name(home) + std::string(platform::SHARED_LIBRARY_SUFFIX);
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
const fs::path& found_module_path(Home home) {
  if (home == Home::convert_module) {
    static const fs::path convert = module_path(home);
    return convert;
  }
  static const fs::path network = module_path(home);
  return network;
}

struct LoadedModule {
  fs::path path;
  platform::SharedLibrary library;
  explicit LoadedModule(fs::path found) : path(std::move(found)), library(path) {}
};

// Loaded when a job first names one of its commands; a run loads one module at most.
const LoadedModule& commands_module(Home home) {
  if (home == Home::convert_module) {
    static const LoadedModule convert(found_module_path(Home::convert_module));
    return convert;
  }
  static const LoadedModule network(found_module_path(Home::network_module));
  return network;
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

void check_commands_modules() {
  for (const Home home : MODULES) {
    fs::path path;
    try {
      path = found_module_path(home);
    } catch (const std::runtime_error& failure) {
      throw std::runtime_error("the installation is broken: " + std::string(failure.what()));
    }
    try {
      platform::check_shared_library(path);
    } catch (const std::runtime_error& failure) {
      throw std::runtime_error("the installation is broken, its commands module is unusable: " + std::string(failure.what()));
    }
  }
}

void run_module_command(commands::Home home, const std::string& name, const std::string& request_json,
                        ResultLine& result) {
  const LoadedModule& module = commands_module(home);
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
