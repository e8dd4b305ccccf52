// SPDX-License-Identifier: GPL-2.0-or-later
#include "commands/commands.h"

namespace vorlane::commands {

json::Value test(const json::Value& data) {
  return json::Object{{"status", "success"}, {"message", "Hello " + json::serialize(data)}};
}

}  // namespace vorlane::commands
