#include "tools/module.h"

#include <string_view>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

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
  // The data set reader's complaints about a damaged file would stand beside the one line
  // that describes a failed run, and that line already carries the reader's verdict.
  OFLog::getLogger("dcmtk.dcmdata").setLogLevel(OFLogger::FATAL_LOG_LEVEL);
  for (const Entry& entry : commands) {
    if (entry.name == name) return entry.handler;
  }
  return nullptr;
}
