#include "tools/tools.h"

namespace tools {

json::Value convert(const json::Value&) { return json::Object{}; }

}  // namespace tools
