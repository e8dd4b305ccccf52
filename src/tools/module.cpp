#include "tools/module.h"

#include <string_view>

#include "tools/association.h"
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
  // Whatever command runs, the toolkit's own log must stay off standard output.
  tools::route_toolkit_log_to_standard_error();
  for (const Entry& entry : commands) {
    if (entry.name == name) return entry.handler;
  }
  return nullptr;
}
