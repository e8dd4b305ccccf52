// SPDX-License-Identifier: GPL-2.0-or-later
// The status of a "template" run, from what its C-FIND came to, whether the template file was
// written, and whether anything is at the template path afterwards.
#pragma once

#include <string>

#include "net/outcome.h"

namespace vorlane::commands {

inline constexpr const char* COULD_NOT_SAVE_STATUS = "Couldn't save template";
inline constexpr const char* NOT_DOWNLOADED_STATUS = "File not downloaded";

// What became of the write of the template file.
enum class TemplateWrite {
  NotTried,  // no answer to write, or the query was refused
  Written,
  Failed,
};

// Whether an answer the query kept becomes the template file: not when the peer refused the
// query after all.
bool writes_template(const net::FindOutcome& find);

// The query's status (net::job_status); a failed write makes it "Couldn't save template"
// unless the exchange broke off, which keeps its own text; and when nothing is at the template
// path afterwards, "File not downloaded", unless the peer refused the query, whose status says
// more than that nothing came.
std::string template_status(const net::FindOutcome& find, TemplateWrite write, bool file_exists);

}  // namespace vorlane::commands
