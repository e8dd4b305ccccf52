#include "tools/module.h"

#include <string_view>

#include "tools/tools.h"

extern "C" tools::CommandHandler vorlane_worker_find_command(const char* name) {
  struct Entry {
    std::string_view name;
    tools::CommandHandler handler;
  };
  static constexpr Entry commands[] = {
      {"convert", tools::convert},
      {"find", tools::find},
      {"template", tools::template_},
      {"upload", tools::upload},
  };
  for (const Entry& entry : commands) {
    if (entry.name == name) return entry.handler;
  }
  return nullptr;
}
