// SPDX-License-Identifier: GPL-2.0-or-later
#include "vorlane/warnings.h"

#include <iostream>
#include <mutex>
#include <utility>

#include "warning.h"

namespace vorlane {
namespace {

std::mutex& handler_mutex() {
  static std::mutex mutex;
  return mutex;
}

WarningHandler& current_handler() {
  static WarningHandler handler;
  return handler;
}

}  // namespace

void set_warning_handler(WarningHandler handler) {
  std::lock_guard lock(handler_mutex());
  current_handler() = std::move(handler);
}

void warn(const std::string& text) {
  // Held while the handler runs, so that the lines of warnings from several threads never mix.
  std::lock_guard lock(handler_mutex());
  if (current_handler()) {
    current_handler()(text);
  } else {
    std::cerr << text << std::endl;
  }
}

}  // namespace vorlane
