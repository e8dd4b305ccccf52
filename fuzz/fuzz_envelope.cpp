// SPDX-License-Identifier: GPL-2.0-or-later
// The request envelope end to end: py_data text -> base64 -> JSON -> serialised result -> base64.
// A request may fail to decode or parse; it must never crash, and what comes out must be
// the pure-ASCII text that reads back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base64/base64.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view py_data(reinterpret_cast<const char*>(data), size);
  std::string request;
  try {
    request = vorlane::base64::decode(py_data);
  } catch (const vorlane::base64::DecodeError&) {
    return 0;
  }
  vorlane::json::Value value;
  try {
    value = vorlane::json::parse(request);
  } catch (const vorlane::json::ParseError&) {
    return 0;
  }
  const std::string text = vorlane::json::serialize(value);
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
  }
  const std::string encoded = vorlane::base64::encode(text);
  if (vorlane::base64::decode(encoded) != text) std::abort();
  if (vorlane::json::serialize(vorlane::json::parse(text)) != text) std::abort();
  return 0;
}
