// SPDX-License-Identifier: GPL-2.0-or-later
#include "commands/request.h"

#include <cstdio>
#include <stdexcept>

#include "text/utf8.h"

namespace vorlane::commands {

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

namespace {

std::string text_of(const json::Value& member, std::string_view key) {
  if (!member.is_string()) {
    throw std::runtime_error("request member \"" + std::string(key) + "\" must be a string, not " +
                             std::string(json::type_name(member.type())));
  }
  return json::to_strict_utf8(member.as_string());
}

}  // namespace

std::string require_text(const json::Value& data, std::string_view key) { return text_of(require_member(data, key), key); }

namespace {

// A lone surrogate (a "\ud800" escape without its partner) is no character: in a file name
// it would become U+FFFD and name another file than the host meant.
void refuse_lone_surrogates(const json::Value& member, std::string_view key, std::string_view what_for) {
  if (!member.is_string()) return;
  const std::string& text = member.as_string();
  for (std::size_t i = 0; i < text.size();) {
    const text::Character c = text::decode_utf8(text, i, text::Surrogates::Allowed);
    if (c.valid && text::is_surrogate(c.code_point)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c.code_point));
      throw std::runtime_error("request member \"" + std::string(key) + "\" holds a lone surrogate (" + escape +
                               "), which is no character: " + std::string(what_for));
    }
    i += c.length;
  }
}

}  // namespace

std::string path_text(const json::Value& value, std::string_view label) {
  refuse_lone_surrogates(value, label, "it names a file");
  std::string text = text_of(value, label);
  if (text.find('\0') != std::string::npos) {
    throw std::runtime_error("request member \"" + std::string(label) + "\" must not hold a NUL character");
  }
  return text;
}

std::string require_path_text(const json::Value& data, std::string_view key) {
  return path_text(require_member(data, key), key);
}

std::string require_study_key(const json::Value& data) {
  refuse_lone_surrogates(require_member(data, "uid"), "uid", "it becomes part of file names");
  std::string uid = require_text(data, "uid");
  if (uid == "." || uid == ".." || uid.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    throw std::runtime_error("request member \"uid\" must not hold \"/\", \"\\\" or a NUL character, nor be \".\" or "
                             "\"..\": it becomes part of file names");
  }
  return uid;
}

}  // namespace vorlane::commands
