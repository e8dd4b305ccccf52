// SPDX-License-Identifier: GPL-2.0-or-later
#include "commands/template_status.h"

namespace vorlane::commands {

bool writes_template(const net::FindOutcome& find) { return !find.refused(); }

std::string template_status(const net::FindOutcome& find, TemplateWrite write, bool file_exists) {
  std::string status = net::job_status(find);
  if (write == TemplateWrite::Failed && !find.response_missing) status = COULD_NOT_SAVE_STATUS;
  if (!file_exists && !find.refused()) status = NOT_DOWNLOADED_STATUS;
  return status;
}

}  // namespace vorlane::commands
