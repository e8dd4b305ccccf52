// SPDX-License-Identifier: GPL-2.0-or-later
// The one entry point of the commands module: a plain C contract, JSON text in and out, so that
// the executable and the module share no C++ types and each may carry its own runtime.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Receives the answer of a command: the serialised result object, or the one-line description
// of the failure that ended the command. `text` lives only for the call.
typedef void (*vorlane_worker_reply)(void* context, const char* text, size_t size);

enum {
  VORLANE_WORKER_COMMAND_DONE = 0,     // the reply holds the result, as JSON text
  VORLANE_WORKER_COMMAND_FAILED = 1,   // the reply holds the failure description
  VORLANE_WORKER_COMMAND_UNKNOWN = 2,  // the module holds no such command; no reply
};

// Runs the command `name` on the request, given as the JSON text the host sent, and hands its
// answer to `reply` exactly once unless the command is unknown. Never throws.
typedef int (*vorlane_worker_run_command_function)(const char* name, const char* request, size_t request_size,
                                                   vorlane_worker_reply reply, void* context);

#ifdef __cplusplus
}
#endif

// The module's file name beside the executable, and the name it exports its entry point under.
#define VORLANE_WORKER_MODULE_BASE_NAME "vorlane-worker-tools"
#define VORLANE_WORKER_ENTRY_POINT "vorlane_worker_run_command"
