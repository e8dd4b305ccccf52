// SPDX-License-Identifier: GPL-2.0-or-later
// Reading members of the request data, with errors that name what is wrong.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace vorlane::commands {

// The request data as an object; throws when it is another JSON type.
const json::Object& request_object(const json::Value& data);

// The member `key` of the object; throws "request member \"key\" is missing" when absent.
const json::Value& require_member(const json::Value& data, std::string_view key);

// The member `key` as text (strict UTF-8); throws when it is missing or not a string.
std::string require_text(const json::Value& data, std::string_view key);

// The member `key` as a path: text without a NUL, at which the system would cut the path
// short, and without a lone surrogate, which would become U+FFFD: either would name another
// file than the request does.
std::string require_path_text(const json::Value& data, std::string_view key);

// The same for a path that is a value within a member (an element of an array, say), named
// `label` in messages ("paths[2]").
std::string path_text(const json::Value& value, std::string_view label);

// The member "uid" as the study key that becomes part of file names: it must stay one name
// inside the job directory, so "/", "\", NUL, "." and ".." are refused, and a lone surrogate
// as in a path.
std::string require_study_key(const json::Value& data);

}  // namespace vorlane::commands
