// SPDX-License-Identifier: GPL-2.0-or-later
// The JSON reader and writer: whatever the reader accepts, the writer writes as text that
// reads back to the same value and is written again byte for byte the same.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

namespace {

// Value equality with NaN equal to itself, which is what a round trip must keep.
bool same(const vorlane::json::Value& a, const vorlane::json::Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case vorlane::json::Value::Type::Double: {
      const double x = a.as_double();
      const double y = b.as_double();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case vorlane::json::Value::Type::Array: {
      const vorlane::json::Array& x = a.as_array();
      const vorlane::json::Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case vorlane::json::Value::Type::Object: {
      const auto& x = a.as_object().members();
      const auto& y = b.as_object().members();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first || !same(x[i].second, y[i].second)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorlane::json::Value value;
  try {
    value = vorlane::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vorlane::json::ParseError&) {
    return 0;
  }
  const std::string text = vorlane::json::serialize(value);
  vorlane::json::Value again;
  try {
    again = vorlane::json::parse(text);
  } catch (const vorlane::json::ParseError&) {
    std::abort();  // we wrote something we cannot read
  }
  if (!same(value, again)) std::abort();
  if (vorlane::json::serialize(again) != text) std::abort();
  return 0;
}
