// SPDX-License-Identifier: GPL-2.0-or-later
// The part of the entry point that both commands modules share: the toolkit's log and the data
// dictionary set up, the handler run, its result or failure handed back.

#include "module_entry.h"

#include <exception>
#include <string>
#include <string_view>

#include "dicom_io/dictionary.h"
#include "dicom_io/files.h"
#include "net/association.h"
#include "platform/console.h"
#include "vorlane/warnings.h"

namespace vorlane::commands {

int run_in_module(std::span<const ModuleCommand> commands, const char* name, const char* request,
                  std::size_t request_size, vorlane_worker_reply reply, void* context) {
  Handler handler = nullptr;
  for (const ModuleCommand& command : commands) {
    if (command.name == name) handler = command.handler;
  }
  if (handler == nullptr) return VORLANE_WORKER_COMMAND_UNKNOWN;
  std::string failure;
  try {
    // Whatever command runs, the toolkit's own log must stay off standard output.
    net::route_toolkit_log_to_standard_error();
    dicom_io::silence_reader_log();
    dicom_io::load_data_dictionary();
    set_warning_handler([](const std::string& text) { platform::write_warning_line(text); });
    json::Value result = handler(json::parse(std::string_view(request, request_size)));
    json::serialize_to(std::move(result), [&](std::string_view part) {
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

}  // namespace vorlane::commands
