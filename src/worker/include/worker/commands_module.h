// SPDX-License-Identifier: GPL-2.0-or-later
// Loading the commands modules (the network module and the convert module), beside the
// executable or where an installed tree keeps them, and running a command in one of them.
#pragma once

#include <string>

#include "commands/command_table.h"
#include "worker/result_line.h"

namespace vorlane::worker {

// Throws, saying why, when a commands module is missing or is no library this program could
// load; neither is loaded here. Every run calls it, so that a broken installation fails every
// command, "test" included, and a host's health check sees it. The network module's own
// modules (TLS, the image decoders) are checked when a job loads them, not here: a damaged TLS
// module fails the jobs that ask for TLS and no other.
void check_commands_modules();

// Runs the command `name` of the module `home` on the request (JSON text) and writes its
// result into `result` as the module hands it on (the caller finishes the line); throws the
// command's own failure description. The module stays loaded for the rest of the run.
void run_module_command(commands::Home home, const std::string& name, const std::string& request_json,
                        ResultLine& result);

}  // namespace vorlane::worker
