// SPDX-License-Identifier: GPL-2.0-or-later
// The check of what was opened, which InputFile makes and the lock file, opened for writing
// elsewhere in the platform unit, makes too. The rules and their reasons are in
// file_access.cpp; file_access_posix.cpp and file_access_windows.cpp say what the system
// knows of an open file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_access.h"

namespace vorlane::platform::detail {

// What the system says of an open file.
struct OpenedFile {
  enum class Type { regular, directory, other };
  Type type = Type::other;
  bool reparse_point = false;               // a link that was opened, not followed (Windows)
  std::optional<unsigned long> other_owner;  // the owner's id, when not the effective user (POSIX)
  std::uint64_t size = 0;
};

// What the system says of the open file `handle`; throws FileAccessError (of kind system)
// "cannot open <label>: <reason>" when it cannot tell.
OpenedFile describe_opened_file(std::intptr_t handle, const std::filesystem::path& path, const std::string& what);

// "cannot open <label>: <reason>" or "cannot read ...", of `kind`.
[[noreturn]] void refuse_file(FileAccessError::Kind kind, const std::string& verb, const std::string& what,
                              const std::filesystem::path& path, const std::string& reason);

// Throws FileAccessError "cannot open <label>: <reason>" unless the open file `handle` (a
// descriptor on POSIX, a HANDLE on Windows) is a regular file within the rules; returns its
// size.
std::uint64_t check_opened_file(std::intptr_t handle, const std::filesystem::path& path, const std::string& what,
                                const ReadRules& rules);

}  // namespace vorlane::platform::detail
