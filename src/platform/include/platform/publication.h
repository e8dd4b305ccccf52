// SPDX-License-Identifier: GPL-2.0-or-later
// Files that take their targets' names together or not at all.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os.h"

namespace vorlane::platform {

// A set of new files for a set of targets. Each file, once complete, waits closed under a hidden
// name beside its target (so the number of open files does not grow with the set); publishing
// then moves every file that is in a target's way aside, puts each new file at its target and,
// when that is done, removes the old ones. A failure at any step puts the old files back, so
// the targets are as they were. While files move, a record lists them: a process that dies
// then leaves it, and the next publication under the same record puts the old files back
// before it starts.
//
// The record names its files by their bare names in its own directory, where they all are, so
// that a later run undoes it alike whatever its working directory; it is read only as far as
// it names the set's own targets and hidden names, and only when it is a regular file of ours.
//
// Runs that share a record must take turns (a NamedLock held for the publication's life).
class Publication {
 public:
  // The set's `index`th target (counting from 0), empty when the set has fewer; the same for
  // every run that shares the record.
  using TargetNames = std::function<std::filesystem::path(std::size_t index)>;

  // `record` is the record's name and `hidden_prefix` begins the names of the files kept
  // aside in the record's directory; both belong to this set of targets alone, and every
  // target is in that directory. Undoes what an earlier publication under `record` left half
  // done and removes the hidden files it left; refuses, changing nothing, a record that names
  // anything else than `targets` and hidden names.
  Publication(std::filesystem::path record, std::string hidden_prefix, TargetNames targets);
  // An unpublished set leaves the targets untouched and nothing of its own behind.
  ~Publication();
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  // A new file for `target`, in the record's directory, whose every name before it is
  // published is one of the set's hidden names.
  PendingFile create(const std::filesystem::path& target) const;

  // Takes the complete file of the `index`th target (counting from 0) and closes it under a
  // hidden name. Safe to call from several threads at once.
  void add(std::size_t index, PendingFile&& file);

  // Every file takes its target's name, or, when a step fails, none does; returns the
  // targets in order. Every index below the highest added must have its file. Throws "cannot write <target>: <reason>" for the target that failed.
  std::vector<std::filesystem::path> publish();

 private:
  struct Staged {
    std::filesystem::path target;
    std::filesystem::path file;  // where it waits
  };

  std::filesystem::path record_;
  std::filesystem::path directory_;
  std::string hidden_prefix_;
  std::mutex mutex_;
  std::vector<Staged> staged_;
  bool published_ = false;
};

}  // namespace vorlane::platform
