#include "json/json.h"

namespace json {

std::string serialize(const Value&) { return "{}"; }
std::string to_strict_utf8(std::string_view text) { return std::string(text); }

}  // namespace json
