// SPDX-License-Identifier: GPL-2.0-or-later
// The one entry point of each commands module: a plain C contract, JSON text in and out, so that
// the executable and the module share no C++ types and each may carry its own runtime.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VORLANE_WORKER_COMMAND_DONE = 0,     // the reply holds the result, as JSON text
  VORLANE_WORKER_COMMAND_FAILED = 1,   // the reply holds the failure description
  VORLANE_WORKER_COMMAND_UNKNOWN = 2,  // the module holds no such command; no reply
};

// Receives the answer of a command. The serialised result object comes in parts, in order, each
// with `kind` VORLANE_WORKER_COMMAND_DONE, as it is written, so that a result with many matches
// is never whole in memory twice; the one-line description of a failure comes in one call with
// `kind` VORLANE_WORKER_COMMAND_FAILED (after parts of a result only when writing it failed).
// `text` lives only for the call; the receiver must not throw.
typedef void (*vorlane_worker_reply)(void* context, int kind, const char* text, size_t size);

// Runs the command `name` on the request, given as the JSON text the host sent, and hands its
// answer to `reply` unless the command is unknown. Never throws.
typedef int (*vorlane_worker_run_command_function)(const char* name, const char* request, size_t request_size,
                                                   vorlane_worker_reply reply, void* context);

#ifdef __cplusplus
}
#endif

// The modules' file names beside the executable (without the system's suffix), and the name
// each exports its entry point under.
#define VORLANE_WORKER_NETWORK_MODULE_BASE_NAME "vorlane-worker-network"
#define VORLANE_WORKER_CONVERT_MODULE_BASE_NAME "vorlane-worker-convert"
#define VORLANE_WORKER_ENTRY_POINT "vorlane_worker_run_command"
