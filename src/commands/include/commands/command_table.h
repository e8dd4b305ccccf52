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

// "test" needs nothing, so it stays in the executable; the others need the DICOM toolkit or
// the renderer and live in the module, loaded only when a job names one of them.
enum class Home { executable, module };

struct CommandName {
  std::string_view name;
  Home home;
};

inline constexpr CommandName COMMAND_TABLE[] = {
    {CONVERT, Home::module}, {FIND, Home::module}, {TEMPLATE, Home::module},
    {UPLOAD, Home::module},  {TEST, Home::executable},
};

// The entry of `name`, or nullptr for a name not in the table (compared exactly).
constexpr const CommandName* find_command(std::string_view name) {
  for (const CommandName& entry : COMMAND_TABLE) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace vorlane::commands
