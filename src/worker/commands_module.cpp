// SPDX-License-Identifier: GPL-2.0-or-later
#include "worker/commands_module.h"

#include <exception>
#include <stdexcept>
#include <string_view>

#include "commands/command_table.h"
#include "commands/module_interface.h"
#include "platform/modules.h"
#include "platform/os.h"

namespace vorlane::worker {
namespace {

using commands::Home;

// The modules, in the order a run checks them.
constexpr Home MODULES[] = {Home::network_module, Home::convert_module};

const char* module_base_name(Home home) {
  return home == Home::convert_module ? VORLANE_WORKER_CONVERT_MODULE_BASE_NAME : VORLANE_WORKER_NETWORK_MODULE_BASE_NAME;
}

constexpr std::string_view KIND = "commands module";

// Found and checked once per run, by the start-up check.
const platform::CheckedModule& checked_commands_module(Home home) {
  if (home == Home::convert_module) {
    static const platform::CheckedModule convert = platform::checked_module(module_base_name(home), KIND);
    return convert;
  }
  static const platform::CheckedModule network = platform::checked_module(module_base_name(home), KIND);
  return network;
}

// Loaded when a job first names one of its commands; a run loads one module at most.
const platform::Module& commands_module(Home home) {
  if (home == Home::convert_module) {
    static const platform::Module convert(checked_commands_module(home), KIND);
    return convert;
  }
  static const platform::Module network(checked_commands_module(home), KIND);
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
  for (const Home home : MODULES) checked_commands_module(home);
}

void run_module_command(commands::Home home, const std::string& name, const std::string& request_json,
                        ResultLine& result) {
  const platform::Module& module = commands_module(home);
  const auto run = reinterpret_cast<vorlane_worker_run_command_function>(module.entry_point(VORLANE_WORKER_ENTRY_POINT));
  Reply reply{result, {}, nullptr};
  const int outcome = run(name.c_str(), request_json.data(), request_json.size(), take_reply, &reply);
  if (reply.write_error) std::rethrow_exception(reply.write_error);
  switch (outcome) {
    case VORLANE_WORKER_COMMAND_DONE:
      return;
    case VORLANE_WORKER_COMMAND_FAILED:
      throw std::runtime_error(reply.failure);
    default:
      throw std::runtime_error("the commands module " + platform::utf8_of(module.path()) + " lacks the command " + name);
  }
}

}  // namespace vorlane::worker
