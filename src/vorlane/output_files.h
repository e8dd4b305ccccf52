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
#include "platform/publication.h"
#include "vorlane/error.h"

namespace vorlane {

// Taken before the first output is written and held until the last is published. Runs whose
// outputs share names (whatever their documents, directories or studies, and whatever case
// their names are in, for file systems that ignore case) take turns; others do not wait.
std::unique_ptr<platform::NamedLock> lock_outputs(const std::filesystem::path& first_output);

// The outputs of one run, named on construction: written under the lock
// of their names, each closed under a hidden name as soon as it is complete (whatever the
// number of pages, a run keeps only the files it is writing open), and published together or
// not at all. What a run for the same names left half published when it died is undone first.
class RunOutputs {
 public:
  // The run's `index`th output (counting from 0), empty past the last it may have.
  using OutputNames = platform::Publication::TargetNames;
  // Outputs named by `names`, all in one directory; one whose names are those of an earlier
  // run's (from whatever working directory) undoes what that run left half done.
  explicit RunOutputs(OutputNames names);
  // A run with one output.
  explicit RunOutputs(const std::filesystem::path& only_output);

  // A new file for the output `target`, to be added when complete.
  platform::PendingFile create(const std::filesystem::path& target) const;
  // The complete file of the output at `index`, counting from 0; from any thread.
  void add(std::size_t index, platform::PendingFile&& file);
  // Gives every file its name, in order; returns the names. When a target cannot take its new
  // file (a directory, a page another program holds open) every target keeps its old one.
  std::vector<std::filesystem::path> publish();

 private:
  std::unique_ptr<platform::NamedLock> lock_;
  std::unique_ptr<platform::Publication> publication_;
};

// Adds what every instance of a patient's study carries and a personalised output lacks: the
// patient's and study's Type 2 attributes, empty, and a new StudyInstanceUID when the output has
// none. Nothing comes from the template beyond what personalisation copied.
void complete_identity(DcmDataset& output);

// Inserts an empty element for each of `keys` that `output` lacks.
void add_empty_attributes(DcmDataset& output, const std::vector<DcmTagKey>& keys);

}  // namespace vorlane

namespace vorlane {

// Runs `work`, giving a failure of the platform, the DICOM door or the standard library (whose
// exceptions say what failed in the same words) as the library's own error.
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
