#include "tools/tools.h"

namespace tools {

json::Value upload(const json::Value&) { return json::Object{}; }

}  // namespace tools
