#include "tools/tools.h"

namespace tools {

json::Value test(const json::Value& data) {
  return json::Object{{"status", "success"}, {"message", "Hello " + json::serialize(data)}};
}

}  // namespace tools
