// SPDX-License-Identifier: GPL-2.0-or-later
// The commands module: the handlers that need the DICOM toolkit or the renderer, behind the one
// C entry point of module_interface.h.

#include <exception>
#include <string>
#include <string_view>

#include "commands/command_table.h"
#include "commands/commands.h"
#include "commands/module_interface.h"
#include "dicom_io/files.h"
#include "json/json.h"
#include "net/association.h"
#include "platform/console.h"
#include "platform/export.h"
#include "vorlane/warnings.h"

namespace {

using Handler = vorlane::json::Value (*)(const vorlane::json::Value& data);

struct ModuleCommand {
  std::string_view name;
  Handler handler;
};

constexpr ModuleCommand MODULE_COMMANDS[] = {
    {vorlane::commands::CONVERT, vorlane::commands::convert},
    {vorlane::commands::FIND, vorlane::commands::find},
    {vorlane::commands::TEMPLATE, vorlane::commands::template_},
    {vorlane::commands::UPLOAD, vorlane::commands::upload},
};

constexpr bool every_module_command_has_a_handler() {
  for (const vorlane::commands::CommandName& entry : vorlane::commands::COMMAND_TABLE) {
    if (entry.home != vorlane::commands::Home::module) continue;
    bool found = false;
    for (const ModuleCommand& command : MODULE_COMMANDS) found = found || command.name == entry.name;
    if (!found) return false;
  }
  return true;
}
static_assert(every_module_command_has_a_handler(), "a command of the table's module part has no handler");

Handler handler_of(std::string_view name) {
  for (const ModuleCommand& command : MODULE_COMMANDS) {
    if (command.name == name) return command.handler;
  }
  return nullptr;
}

}  // namespace

extern "C" PLATFORM_EXPORT int vorlane_worker_run_command(const char* name, const char* request,
                                                          size_t request_size, vorlane_worker_reply reply,
                                                          void* context) {
  const Handler handler = handler_of(name);
  if (handler == nullptr) return VORLANE_WORKER_COMMAND_UNKNOWN;
  std::string failure;
  try {
    // Whatever command runs, the toolkit's own log must stay off standard output.
    vorlane::net::route_toolkit_log_to_standard_error();
    vorlane::dicom_io::silence_reader_log();
    vorlane::set_warning_handler([](const std::string& text) { vorlane::platform::write_warning_line(text); });
    vorlane::json::Value result = handler(vorlane::json::parse(std::string_view(request, request_size)));
    vorlane::json::serialize_to(std::move(result), [&](std::string_view part) {
      reply(context, VORLANE_WORKER_COMMAND_DONE, part.data(), part.size());
    });
    return VORLANE_WORKER_COMMAND_DONE;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "the job failed with an unknown error";
  }
  reply(context, VORLANE_WORKER_COMMAND_FAILED, failure.data(), failure.size());
  return VORLANE_WORKER_COMMAND_FAILED;
}
