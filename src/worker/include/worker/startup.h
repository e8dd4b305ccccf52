// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up work for the renderer that ships beside the program: the resource base directory,
// the start-up line and the search-path extension.
#pragma once

#include <string>
#include <string_view>

namespace vorlane::worker {

// The resource base directory: the executable's own directory when it holds a "poppler"
// directory (the installed layout), otherwise the working directory made absolute.
std::string resource_base_directory();

// The base directory joined with `relative_path` by the platform's joining rule: one
// separator added unless the base already ends in one; the relative part is not normalised.
std::string resource_path(std::string_view relative_path);

// Writes the start-up line (the resource path of "./poppler") and appends the renderer's
// program directory to PATH. A process without PATH gets the program directory alone.
void set_up_renderer();

}  // namespace vorlane::worker
