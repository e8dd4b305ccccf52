// SPDX-License-Identifier: GPL-2.0-or-later
// The JSON writer: pure ASCII, ", " and ": " separators, doubles in their shortest form.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <vector>

#include "json/json.h"
#include "text/utf16.h"
#include "text/utf8.h"

namespace vorlane::json {
namespace {

// The text was checked when it was read or built, so a stray byte is taken as the
// character of its own value.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  const text::Character c = text::decode_utf8(text, i, text::Surrogates::Allowed);
  if (!c.valid) return static_cast<unsigned char>(text[i++]);
  i += c.length;
  return c.code_point;
}

void append_escape(std::string& out, std::uint32_t unit) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX_DIGITS[unit >> shift & 0xF];
}

void write_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint32_t c = next_code_point(text, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char16_t units[2];
      const std::size_t count = text::encode_utf16(c, units);
      for (std::size_t k = 0; k < count; ++k) append_escape(out, units[k]);
    }
  }
  out += '"';
}

void write_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
    return;
  }
  char buffer[64];
  // The shortest digits that read back, in scientific form first to learn the exponent.
  const std::to_chars_result sci = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  const std::string scientific(buffer, sci.ptr);
  const int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
  if (exponent < -4 || exponent > 15) {
    out += scientific;
    return;
  }
  const std::to_chars_result fix = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
  const std::string fixed(buffer, fix.ptr);
  out += fixed;
  if (fixed.find('.') == std::string::npos) out += ".0";
}

void write_scalar(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: out += "null"; return;
    case Value::Type::Bool: out += value.as_bool() ? "true" : "false"; return;
    case Value::Type::Integer: out += value.as_integer().digits; return;
    case Value::Type::Double: write_double(out, value.as_double()); return;
    case Value::Type::String: write_string(out, value.as_string()); return;
    case Value::Type::Serialized: out += value.as_serialized().text; return;
    default: return;
  }
}

// Iterative, like the reader: no stack frame per level of nesting.
void write_value(std::string& out, const Value& root) {
  struct Open {
    const Value* container;
    std::size_t next;  // the element to write next
  };
  std::vector<Open> open;
  const Value* value = &root;
  for (;;) {
    if (value->is_array()) {
      out += '[';
      open.push_back({value, 0});
    } else if (value->is_object()) {
      out += '{';
      open.push_back({value, 0});
    } else {
      write_scalar(out, *value);
    }
    // Find the next element to write, closing every container that has none left.
    value = nullptr;
    while (value == nullptr) {
      if (open.empty()) return;
      Open& top = open.back();
      const bool is_object = top.container->is_object();
      const std::size_t size =
          is_object ? top.container->as_object().size() : top.container->as_array().size();
      if (top.next == size) {
        out += is_object ? '}' : ']';
        open.pop_back();
        continue;
      }
      if (top.next > 0) out += ", ";
      if (is_object) {
        const Object::Member& member = top.container->as_object().members()[top.next];
        write_string(out, member.first);
        out += ": ";
        value = &member.second;
      } else {
        value = &top.container->as_array()[top.next];
      }
      ++top.next;
    }
  }
}

constexpr std::size_t PART_SIZE = 64 * 1024;
// The levels the streaming writer takes apart itself; deeper ones go to write_value whole.
constexpr int STREAMED_LEVELS = 3;

void stream_value(std::string& out, Value& value, int level, const std::function<void(std::string_view)>& sink) {
  auto hand_on_if_full = [&] {
    if (out.size() < PART_SIZE) return;
    sink(out);
    out.clear();
  };
  if (level < STREAMED_LEVELS && value.is_array()) {
    Array& array = value.as_array();
    out += '[';
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (i > 0) out += ", ";
      stream_value(out, array[i], level + 1, sink);
      array[i] = Value();
      hand_on_if_full();
    }
    out += ']';
  } else if (level < STREAMED_LEVELS && value.is_object()) {
    Object& object = value.as_object();
    out += '{';
    for (std::size_t i = 0; i < object.size(); ++i) {
      if (i > 0) out += ", ";
      const std::string& key = object.members()[i].first;
      write_string(out, key);
      out += ": ";
      stream_value(out, *object.find(key), level + 1, sink);
      hand_on_if_full();
    }
    out += '}';
  } else {
    write_value(out, value);
  }
}

}  // namespace

std::string serialize(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

void serialize_to(Value value, const std::function<void(std::string_view)>& sink) {
  std::string out;
  out.reserve(PART_SIZE + PART_SIZE / 4);
  stream_value(out, value, 0, sink);
  if (!out.empty()) sink(out);
}

std::string to_strict_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const text::Character c = text::decode_utf8(text, i, text::Surrogates::Allowed);
    if (c.valid && text::is_surrogate(c.code_point)) out += text::REPLACEMENT_CHARACTER;
    else out.append(text.substr(i, c.length));
    i += c.length;
  }
  return out;
}

}  // namespace vorlane::json
