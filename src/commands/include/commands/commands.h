// SPDX-License-Identifier: GPL-2.0-or-later
// The host commands. Each takes the request data and returns its result object; a failure
// that the command does not turn into a status text is thrown as an exception.
#pragma once

#include "json/json.h"

namespace vorlane::commands {

json::Value test(const json::Value& data);
json::Value convert(const json::Value& data);
json::Value template_(const json::Value& data);
json::Value find(const json::Value& data);
json::Value upload(const json::Value& data);

}  // namespace vorlane::commands
