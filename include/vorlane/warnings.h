// SPDX-License-Identifier: GPL-2.0-or-later
// Where the library's warnings go: a template that lacks an attribute, a page the renderer
// found fault with. The conversion goes on; the caller decides who reads about it.
#pragma once

#include <functional>
#include <string>

#include "vorlane/export.h"

namespace vorlane {

// Receives the text of one warning. It may be called from several threads at once.
using WarningHandler = std::function<void(const std::string& text)>;

// Replaces the handler for the rest of the process; an empty handler restores the default,
// which writes each warning as a line to standard error.
VORLANE_EXPORT void set_warning_handler(WarningHandler handler);

}  // namespace vorlane
