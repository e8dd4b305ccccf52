// SPDX-License-Identifier: GPL-2.0-or-later
// The check of what was opened, which InputFile makes and the lock file, opened for writing
// elsewhere in the platform unit, makes too. Implemented in file_access_posix.cpp and
// file_access_windows.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/file_access.h"

namespace vorlane::platform::detail {

// Throws FileAccessError "cannot open <label>: <reason>" unless the open file `handle` (a
// descriptor on POSIX, a HANDLE on Windows) is a regular file within the rules; returns its
// size.
std::uint64_t check_opened_file(std::intptr_t handle, const std::filesystem::path& path, const std::string& what,
                                const ReadRules& rules);

}  // namespace vorlane::platform::detail
