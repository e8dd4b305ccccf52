// SPDX-License-Identifier: GPL-2.0-or-later
// How the converters write their files: each into a file nobody sees until every file of the
// run is complete, under a lock that keeps two runs from writing the same names at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "platform/os.h"
#include "vorlane/error.h"

namespace vorlane {

// Taken before the first output is written and held until the last is published. Runs whose
// outputs share names (whatever their documents, directories or studies, and whatever case
// their names are in, for file systems that ignore case) take turns; others do not wait.
std::unique_ptr<platform::NamedLock> lock_outputs(const std::filesystem::path& first_output);

// Gives every file its name, in order, once all are written; returns the names. A target that
// is a directory fails the run before any file is published.
std::vector<std::filesystem::path> publish_all(std::vector<std::optional<platform::PendingFile>>& files);

// Adds what every instance of a patient's study carries and a personalised output lacks: the
// patient's and study's Type 2 attributes, empty, and a new StudyInstanceUID when the output has
// none. Nothing comes from the template beyond what personalisation copied.
void complete_identity(DcmDataset& output);

// Inserts an empty element for each of `keys` that `output` lacks.
void add_empty_attributes(DcmDataset& output, const std::vector<DcmTagKey>& keys);

}  // namespace vorlane

namespace vorlane {

// Runs `work`, giving a failure of the platform or the standard library (whose exceptions say
// what failed in the same words) as the library's own error.
template <class Work>
auto with_library_errors(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& failure) {
    throw Error(failure.what());
  }
}

}  // namespace vorlane
