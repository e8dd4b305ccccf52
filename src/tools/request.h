// Reading members of the request data, with errors that name what is wrong.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace tools {

// The request data as an object; throws when it is another JSON type.
const json::Object& request_object(const json::Value& data);

// The member `key` of the object; throws "request member \"key\" is missing" when absent.
const json::Value& require_member(const json::Value& data, std::string_view key);

// The member `key` as text (strict UTF-8); throws when it is missing or not a string.
std::string require_text(const json::Value& data, std::string_view key);

}  // namespace tools
