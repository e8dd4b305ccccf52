// SPDX-License-Identifier: GPL-2.0-or-later
// What the two commands modules share: each holds a table of its handlers and exports the one
// C entry point of module_interface.h, which runs the named handler through run_in_module.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "commands/command_table.h"
#include "commands/module_interface.h"
#include "json/json.h"

namespace vorlane::commands {

using Handler = json::Value (*)(const json::Value& data);

struct ModuleCommand {
  std::string_view name;
  Handler handler;
};

// True when `commands` has a handler for every command that the command table places in `home`.
constexpr bool has_every_command_of(Home home, std::span<const ModuleCommand> commands) {
  for (const CommandName& entry : COMMAND_TABLE) {
    if (entry.home != home) continue;
    bool found = false;
    for (const ModuleCommand& command : commands) found = found || command.name == entry.name;
    if (!found) return false;
  }
  return true;
}

// The body of the entry point: runs the handler of `commands` named `name` and hands its
// answer to `reply`. Never throws.
int run_in_module(std::span<const ModuleCommand> commands, const char* name, const char* request,
                  std::size_t request_size, vorlane_worker_reply reply, void* context);

}  // namespace vorlane::commands
