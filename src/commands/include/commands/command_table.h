// SPDX-License-Identifier: GPL-2.0-or-later
// The command table: the names the host may give in py_command, in the order they are compared,
// and which binary holds each handler. The executable and the commands module both read it.
#pragma once

#include <string_view>

namespace vorlane::commands {

inline constexpr std::string_view CONVERT = "convert";
inline constexpr std::string_view FIND = "find";
inline constexpr std::string_view TEMPLATE = "template";
inline constexpr std::string_view UPLOAD = "upload";
inline constexpr std::string_view TEST = "test";

// "test" needs nothing, so it stays in the executable. The network commands need the DICOM
// toolkit and live in the network module; "convert" needs the renderer too and lives in the
// convert module. A job loads the one module its command lives in, so that a network job
// never maps the renderer and its libraries.
enum class Home { executable, network_module, convert_module };

struct CommandName {
  std::string_view name;
  Home home;
};

inline constexpr CommandName COMMAND_TABLE[] = {
    {CONVERT, Home::convert_module}, {FIND, Home::network_module}, {TEMPLATE, Home::network_module},
    {UPLOAD, Home::network_module},  {TEST, Home::executable},
};

// The entry of `name`, or nullptr for a name not in the table (compared exactly).
constexpr const CommandName* find_command(std::string_view name) {
  for (const CommandName& entry : COMMAND_TABLE) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace vorlane::commands
