// SPDX-License-Identifier: GPL-2.0-or-later
// Opening the document a converter is given.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/file_access.h"

namespace vorlane {

// Documents above this size are refused rather than read: a report is a few megabytes.
inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = std::uint64_t{1} << 30;

// The PDF document at `path`, open: a regular file (a FIFO or a device is never read, since
// reading one may wait forever or never end) of at most `max_bytes`. Throws Error "cannot open
// PDF document <path>: <reason>".
platform::InputFile open_document_file(const std::filesystem::path& path, std::uint64_t max_bytes = MAX_DOCUMENT_BYTES);

}  // namespace vorlane
