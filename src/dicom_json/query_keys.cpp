// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_json/query_keys.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcvrsv.h>
#include <dcmtk/dcmdata/dcvruv.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dicom_json/character_set.h"
#include "dicom_io/elements.h"

namespace vorlane::dicom_json {

namespace {

// The value representations a host may name; DCMTK's internal ones ("ox", "xs", ...) are not.
constexpr std::array<std::string_view, 34> VR_NAMES = {
    "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO", "LT",
    "OB", "OD", "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ", "SS", "ST",
    "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};

constexpr std::array<std::string_view, 7> BINARY_VRS = {"OB", "OD", "OF", "OL", "OV", "OW", "UN"};

// The VRs whose text the Specific Character Set governs; all others are limited to ASCII.
constexpr std::array<std::string_view, 7> CHARSET_VRS = {"LO", "LT", "PN", "SH", "ST", "UC", "UT"};

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

[[noreturn]] void fail(std::string_view key, std::string_view what) {
  throw std::runtime_error("query key \"" + std::string(key) + "\": " + std::string(what));
}

std::optional<DcmTagKey> tag_from_hex(std::string_view key) {
  if (key.size() != 8) return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), number, 16);
  if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return DcmTagKey(static_cast<Uint16>(number >> 16), static_cast<Uint16>(number & 0xFFFF));
}

std::optional<DcmTagKey> tag_from_keyword(std::string_view key) {
  // Only plain keywords: the dictionary would also read "(0010,0010)"-like forms.
  if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      }))
    return std::nullopt;
  const DcmDataDictionary& dictionary = dcmDataDict.rdlock();
  const bool loaded = dictionary.isDictionaryLoaded();
  const DcmDictEntry* entry = loaded ? dictionary.findEntry(std::string(key).c_str()) : nullptr;
  std::optional<DcmTagKey> tag;
  if (entry != nullptr) tag = entry->getKey();
  dcmDataDict.rdunlock();
  if (!loaded) fail(key, "keywords need DCMTK's data dictionary, which is not loaded (see DCMDICTPATH)");
  return tag;
}

DcmTagKey read_tag(std::string_view key) {
  std::optional<DcmTagKey> tag = tag_from_hex(key);
  if (!tag) tag = tag_from_keyword(key);
  if (!tag) fail(key, "not a tag of eight hexadecimal digits nor a data dictionary keyword");
  // Item and delimitation tags are no attributes: as elements they would break the encoding.
  if (tag->getGroup() == 0xFFFE) fail(key, "an item or delimitation tag, not an attribute");
  // The message's command and a file's meta information are no part of an identifier: the
  // peer would read them as attributes of the query, or refuse the message.
  if (tag->getGroup() == 0x0000) fail(key, "a command element (group 0000), not an attribute of a query");
  if (tag->getGroup() == 0x0002) fail(key, "a file meta information element (group 0002), not an attribute of a query");
  return *tag;
}

std::string number_text(std::string_view key, const json::Value& number) {
  if (number.is_integer()) return number.as_integer().digits;
  const double d = number.as_double();
  if (!std::isfinite(d)) fail(key, "a value that is not a finite number");
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, result.ptr);
}

// One value component, as text in strict UTF-8.
std::string component_text(std::string_view key, const json::Value& value) {
  switch (value.type()) {
    case json::Value::Type::Null: return {};
    case json::Value::Type::String: return json::to_strict_utf8(value.as_string());
    case json::Value::Type::Integer:
    case json::Value::Type::Double: return number_text(key, value);
    default:
      fail(key, "\"value\" must be a text, a number, an array of these or null, found " +
                    std::string(json::type_name(value.type())));
  }
}

std::string value_text(std::string_view key, const json::Value& value) {
  if (!value.is_array()) return component_text(key, value);
  std::string joined;
  bool first = true;
  for (const json::Value& element : value.as_array()) {
    if (!first) joined += '\\';
    first = false;
    if (element.is_array() || element.is_object())
      fail(key, "an array in \"value\" may hold only texts, numbers and null");
    joined += component_text(key, element);
  }
  return joined;
}

std::vector<std::string> split_values(const std::string& text) {
  std::vector<std::string> values;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\\', start);
    values.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return values;
    start = end + 1;
  }
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

template <typename T>
T parse_number(std::string_view key, std::string_view vr, const std::string& text) {
  T number{};
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  const auto result = std::from_chars(begin, end, number);
  if (text.empty() || result.ec != std::errc() || result.ptr != end)
    fail(key, "\"" + text + "\" is not a valid " + std::string(vr) + " value");
  return number;
}

template <typename T>
std::vector<T> parse_numbers(std::string_view key, std::string_view vr, const std::string& text) {
  std::vector<T> numbers;
  for (const std::string& value : split_values(text)) numbers.push_back(parse_number<T>(key, vr, value));
  return numbers;
}

OFCondition put_tags(std::string_view key, DcmElement& element, const std::string& text) {
  OFCondition status = EC_Normal;
  unsigned long position = 0;
  for (const std::string& value : split_values(text)) {
    const std::optional<DcmTagKey> tag = tag_from_hex(value);
    if (!tag) fail(key, "AT value \"" + value + "\" is not a tag of eight hexadecimal digits");
    // putTagVal at a position one past the end appends.
    status = element.putTagVal(*tag, position++);
    if (status.bad()) break;
  }
  return status;
}

// Sets the element's value from its text, for every VR but SQ.
OFCondition put_value(std::string_view key, DcmElement& element, const std::string& vr, const std::string& text) {
  if (text.empty()) return EC_Normal;
  if (vr == "AT") return put_tags(key, element, text);
  if (vr == "US") {
    auto numbers = parse_numbers<Uint16>(key, vr, text);
    return element.putUint16Array(numbers.data(), numbers.size());
  }
  if (vr == "SS") {
    auto numbers = parse_numbers<Sint16>(key, vr, text);
    return element.putSint16Array(numbers.data(), numbers.size());
  }
  if (vr == "UL") {
    auto numbers = parse_numbers<Uint32>(key, vr, text);
    return element.putUint32Array(numbers.data(), numbers.size());
  }
  if (vr == "SL") {
    auto numbers = parse_numbers<Sint32>(key, vr, text);
    return element.putSint32Array(numbers.data(), numbers.size());
  }
  if (vr == "UV") {
    auto numbers = parse_numbers<Uint64>(key, vr, text);
    auto* very_long = dynamic_cast<DcmUnsigned64bitVeryLong*>(&element);
    return very_long ? very_long->putUint64Array(numbers.data(), numbers.size()) : EC_IllegalCall;
  }
  if (vr == "SV") {
    auto numbers = parse_numbers<Sint64>(key, vr, text);
    auto* very_long = dynamic_cast<DcmSigned64bitVeryLong*>(&element);
    return very_long ? very_long->putSint64Array(numbers.data(), numbers.size()) : EC_IllegalCall;
  }
  if (vr == "FL") {
    auto numbers = parse_numbers<Float32>(key, vr, text);
    return element.putFloat32Array(numbers.data(), numbers.size());
  }
  if (vr == "FD") {
    auto numbers = parse_numbers<Float64>(key, vr, text);
    return element.putFloat64Array(numbers.data(), numbers.size());
  }
  return element.putString(text.data(), static_cast<Uint32>(text.size()));
}

struct QueryKey {
  std::string key;  // as the host wrote it, for messages
  DcmTagKey tag;
  std::string vr;
  std::string text;  // strict UTF-8 until encoded
};

// Encodes the texts of the character-set-governed VRs from UTF-8 into the character set the
// host declared; other VRs, and every text when none is declared, must be ASCII.
void encode_texts(std::vector<QueryKey>& keys) {
  const QueryKey* declaration = nullptr;
  for (const QueryKey& key : keys)
    if (key.tag == DCM_SpecificCharacterSet) declaration = &key;

  std::optional<CharacterSet> character_set;
  for (QueryKey& key : keys) {
    if (is_ascii(key.text)) continue;
    if (!is_one_of(key.vr, CHARSET_VRS))
      fail(key.key, "VR " + key.vr + " holds only ASCII characters");
    if (declaration == nullptr)
      fail(key.key, "a value with non-ASCII characters needs SpecificCharacterSet (00080005) among the keys");
    if (!character_set) {
      try {
        character_set.emplace(declaration->text);
      } catch (const std::invalid_argument& error) {
        fail(declaration->key, "cannot encode into character set \"" + declaration->text + "\": " + error.what());
      }
    }
    // Each value on its own, so that no encoded byte can be mistaken for a separator.
    std::string encoded;
    bool first = true;
    for (const std::string& value : split_values(key.text)) {
      if (!first) encoded += '\\';
      first = false;
      const std::optional<std::string> converted = character_set->encode(value, key.vr == "PN" ? "^=" : "");
      if (!converted)
        fail(key.key, "\"" + value + "\" cannot be encoded in character set \"" + declaration->text + "\"");
      encoded += *converted;
    }
    key.text = std::move(encoded);
  }
}

}  // namespace

void add_query_keys(const json::Value& tags, DcmItem& identifier) {
  if (!tags.is_object())
    throw std::runtime_error("request member \"tags\" must be an object, found " +
                             std::string(json::type_name(tags.type())));

  std::vector<QueryKey> keys;
  for (const auto& [key, entry] : tags.as_object().members()) {
    QueryKey query_key{key, read_tag(key), {}, {}};
    for (const QueryKey& earlier : keys)
      if (earlier.tag == query_key.tag) fail(key, "names the same attribute as \"" + earlier.key + "\"");
    if (!entry.is_object()) fail(key, "must be an object with \"vr\" and \"value\"");
    const json::Value* vr = entry.get("vr");
    const json::Value* value = entry.get("value");
    if (vr == nullptr) fail(key, "member \"vr\" is missing");
    if (value == nullptr) fail(key, "member \"value\" is missing");
    if (!vr->is_string() || !is_one_of(vr->as_string(), VR_NAMES))
      fail(key, "\"vr\" must be the name of a DICOM value representation");
    query_key.vr = vr->as_string();
    query_key.text = value_text(key, *value);
    if (!query_key.text.empty() && (is_one_of(query_key.vr, BINARY_VRS) || query_key.vr == "SQ"))
      fail(key, "VR " + query_key.vr + " takes only an empty value");
    keys.push_back(std::move(query_key));
  }

  encode_texts(keys);

  for (const QueryKey& key : keys) {
    DcmTag tag(key.tag, DcmVR(key.vr.c_str()));
    std::unique_ptr<DcmElement> owned;
    if (key.vr == "SQ") {
      owned = std::make_unique<DcmSequenceOfItems>(tag);
    } else {
      DcmElement* element = nullptr;
      const OFCondition status = DcmItem::newDicomElementWithVR(element, tag);
      owned.reset(element);
      if (status.bad() || !owned) fail(key.key, std::string("cannot be created: ") + status.text());
      const OFCondition put = put_value(key.key, *owned, key.vr, key.text);
      if (put.bad()) fail(key.key, "value does not fit VR " + key.vr + ": " + put.text());
    }
    try {
      dicom_io::insert_owned(identifier, std::move(owned), "the element");
    } catch (const std::exception& error) {
      fail(key.key, error.what());
    }
  }
}

}  // namespace vorlane::dicom_json
