#include "worker/commands_module.h"

#include <stdexcept>

#include "commands/module_interface.h"
#include "platform/os.h"

namespace worker {
namespace {

std::filesystem::path module_path() {
  return platform::executable_path().parent_path() /
         (std::string(VORLANE_WORKER_MODULE_BASE_NAME) + std::string(platform::SHARED_LIBRARY_SUFFIX));
}

const platform::SharedLibrary& commands_module() {
  static const platform::SharedLibrary module(module_path());
  return module;
}

void keep_reply(void* context, const char* text, size_t size) { static_cast<std::string*>(context)->assign(text, size); }

}  // namespace

std::string run_module_command(const std::string& name, const std::string& request_json) {
  const auto run = reinterpret_cast<vorlane_worker_run_command_function>(
      commands_module().symbol(VORLANE_WORKER_ENTRY_POINT));
  if (run == nullptr) {
    throw std::runtime_error("the commands module " + platform::utf8_of(module_path()) + " has no entry point");
  }
  std::string reply;
  switch (run(name.c_str(), request_json.data(), request_json.size(), keep_reply, &reply)) {
    case VORLANE_WORKER_COMMAND_DONE:
      return reply;
    case VORLANE_WORKER_COMMAND_FAILED:
      throw std::runtime_error(reply);
    default:
      throw std::runtime_error("the commands module " + platform::utf8_of(module_path()) + " lacks the command " + name);
  }
}

}  // namespace worker
