#include "tools/tools.h"

namespace tools {

json::Value find(const json::Value&) { return json::Object{}; }

}  // namespace tools
