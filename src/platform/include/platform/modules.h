// SPDX-License-Identifier: GPL-2.0-or-later
// The worker's modules, the shared libraries it loads only when a job needs what they hold:
// where they lie, the check of such a file before it is used, and loading it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os.h"

namespace vorlane::platform {

// A module's file as checked_module() found and checked it.
struct CheckedModule {
  std::filesystem::path path;
};

// The file of the module `base_name` (without the system's suffix), found where modules lie:
// beside the program (the build tree, a Windows installation) or, in an installed POSIX tree,
// in the worker's own library directory at its place relative to the program, so that the tree
// can be moved. Throws "the installation is broken: ..." naming both places when it is in
// neither; `kind` says what the module is ("commands module", "TLS module").
CheckedModule checked_module(std::string_view base_name, std::string_view kind);

// A module found and checked as checked_module does, then loaded. It stays loaded for the rest
// of the process: objects it made may outlive this.
class Module {
 public:
  // Throws "the installation is broken: ..." saying why the module cannot be used.
  Module(std::string_view base_name, std::string_view kind);
  // The module that checked_module() has already found and checked in this run, loaded
  // without looking for it again.
  Module(const CheckedModule& checked, std::string_view kind);

  // The address of the exported function `name`; throws when the module has none.
  void* entry_point(const char* name) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::string kind_;
  std::filesystem::path path_;
  SharedLibrary library_;
};

}  // namespace vorlane::platform
