// The tools module: the commands that need the DICOM toolkit or the renderer, built as a
// shared module that the executable loads only when a job names one of them.
#pragma once

#include "json/json.h"

namespace tools {

using CommandHandler = json::Value (*)(const json::Value& data);

// The file name of the module, which lies beside the executable.
inline constexpr const char* MODULE_FILE_NAME = "vorlane-worker-tools.so";
inline constexpr const char* MODULE_ENTRY_POINT = "vorlane_worker_find_command";

}  // namespace tools

// Returns the handler of a command the module holds, or nullptr.
extern "C" tools::CommandHandler vorlane_worker_find_command(const char* name);
