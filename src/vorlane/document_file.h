// SPDX-License-Identifier: GPL-2.0-or-later
// Reading the document a converter is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vorlane {

// Documents above this size are refused rather than read: a report is a few megabytes.
inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = std::uint64_t{1} << 30;

// Throws unless `path` names a regular file (a FIFO or a device is never opened, since
// reading one may wait forever or never end). `what` names the file in the message.
void require_regular_file(const std::filesystem::path& path, const std::string& what);

// The size of the document at `path`, which must be a regular file of at most `max_bytes`.
std::uint64_t document_size(const std::filesystem::path& path, std::uint64_t max_bytes = MAX_DOCUMENT_BYTES);

}  // namespace vorlane
