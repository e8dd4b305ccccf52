#include "tools/tools.h"

namespace tools {

json::Value template_(const json::Value&) { return json::Object{}; }

}  // namespace tools
