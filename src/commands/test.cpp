#include "commands/commands.h"

namespace commands {

json::Value test(const json::Value& data) {
  return json::Object{{"status", "success"}, {"message", "Hello " + json::serialize(data)}};
}

}  // namespace commands
