#include "commands/request.h"

#include <stdexcept>

namespace commands {

const json::Object& request_object(const json::Value& data) {
  if (!data.is_object()) {
    throw std::runtime_error("the request must be a JSON object, not " +
                             std::string(json::type_name(data.type())));
  }
  return data.as_object();
}

const json::Value& require_member(const json::Value& data, std::string_view key) {
  const json::Value* member = request_object(data).find(key);
  if (member == nullptr) {
    throw std::runtime_error("request member \"" + std::string(key) + "\" is missing");
  }
  return *member;
}

std::string require_text(const json::Value& data, std::string_view key) {
  const json::Value& member = require_member(data, key);
  if (!member.is_string()) {
    throw std::runtime_error("request member \"" + std::string(key) + "\" must be a string, not " +
                             std::string(json::type_name(member.type())));
  }
  return json::to_strict_utf8(member.as_string());
}

std::string require_path_text(const json::Value& data, std::string_view key) {
  std::string text = require_text(data, key);
  if (text.find('\0') != std::string::npos) {
    throw std::runtime_error("request member \"" + std::string(key) + "\" must not hold a NUL character");
  }
  return text;
}

std::string require_study_key(const json::Value& data) {
  std::string uid = require_text(data, "uid");
  if (uid == "." || uid == ".." || uid.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    throw std::runtime_error("request member \"uid\" must not hold \"/\", \"\\\" or a NUL character, nor be \".\" or "
                             "\"..\": it becomes part of file names");
  }
  return uid;
}

}  // namespace commands
