// SPDX-License-Identifier: GPL-2.0-or-later
// The convert module: "convert", with the conversion library and the renderer, behind the one
// C entry point of module_interface.h.

#include "module_entry.h"
#include "commands/commands.h"
#include "platform/export.h"

namespace {

constexpr vorlane::commands::ModuleCommand CONVERT_COMMANDS[] = {
    {vorlane::commands::CONVERT, vorlane::commands::convert},
};
static_assert(vorlane::commands::has_every_command_of(vorlane::commands::Home::convert_module, CONVERT_COMMANDS),
              "a command of the convert module has no handler");

}  // namespace

extern "C" PLATFORM_EXPORT int vorlane_worker_run_command(const char* name, const char* request,
                                                          size_t request_size, vorlane_worker_reply reply,
                                                          void* context) {
  return vorlane::commands::run_in_module(CONVERT_COMMANDS, name, request, request_size, reply, context);
}
