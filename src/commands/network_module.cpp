// SPDX-License-Identifier: GPL-2.0-or-later
// The network module: "template", "find" and "upload", which need the DICOM toolkit and its
// network layer but not the renderer, behind the one C entry point of module_interface.h.

#include "module_entry.h"
#include "commands/commands.h"
#include "platform/export.h"

namespace {

constexpr vorlane::commands::ModuleCommand NETWORK_COMMANDS[] = {
    {vorlane::commands::FIND, vorlane::commands::find},
    {vorlane::commands::TEMPLATE, vorlane::commands::template_},
    {vorlane::commands::UPLOAD, vorlane::commands::upload},
};
static_assert(vorlane::commands::has_every_command_of(vorlane::commands::Home::network_module, NETWORK_COMMANDS),
              "a command of the network module has no handler");

}  // namespace

extern "C" PLATFORM_EXPORT int vorlane_worker_run_command(const char* name, const char* request,
                                                          size_t request_size, vorlane_worker_reply reply,
                                                          void* context) {
  return vorlane::commands::run_in_module(NETWORK_COMMANDS, name, request, request_size, reply, context);
}
