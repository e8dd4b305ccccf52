#include "json/json.h"

namespace json {

Value parse(std::string_view) { throw ParseError("not yet built"); }

}  // namespace json
