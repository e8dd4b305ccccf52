// SPDX-License-Identifier: GPL-2.0-or-later
#include "document_file.h"

#include "vorlane/error.h"
#include "text/paths.h"

namespace vorlane {

platform::InputFile open_document_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  platform::ReadRules rules;
  rules.max_bytes = max_bytes;
  try {
    return platform::InputFile(path, rules, "PDF document");
  } catch (const platform::FileAccessError& error) {
    throw Error(error.what());
  }
}

}  // namespace vorlane
