// SPDX-License-Identifier: GPL-2.0-or-later
// How the Windows half of the platform unit names files to the system. Internal to the unit;
// on Windows only.
#pragma once

#include <filesystem>
#include <string>

namespace vorlane::platform {

// The name of `path` that a Windows file function takes whatever its length and whatever the
// registry says about long paths: its full form, normalised as Windows normalises a name it
// is given (separators, "." and "..", a relative path made absolute against the current
// directory, trailing dots and spaces of the last component dropped), behind "\\?\" ("\\?\UNC\"
// for a share). A name already in that form stays as it is; one in the device namespace (a
// device, "\\.\...") is handed on as Windows reads it, without the prefix.
std::wstring extended_path(const std::filesystem::path& path);

}  // namespace vorlane::platform
