// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_json/dicom_json.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base64/base64.h"
#include "dicom_json/character_set.h"
#include "text/utf8.h"
#include "platform/console.h"

namespace vorlane::dicom_json {

namespace {

// For text whose character set is unknown: the ASCII characters as they are, every other
// byte as U+FFFD.
std::string ascii_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80) out += c;
    else out.append(text::REPLACEMENT_CHARACTER);
  }
  return out;
}

bool is_plain_ascii(std::string_view text) {
  // ESC starts an ISO 2022 code extension.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != '\x1B';
  });
}

// Decodes the texts of one item (and of the items nested in it that do not declare their own
// character set) into UTF-8.
class TextDecoder {
 public:
  explicit TextDecoder(DcmItem& item) {
    OFString declared;
    item.findAndGetOFStringArray(DCM_SpecificCharacterSet, declared);
    try {
      character_set_.emplace(std::string_view(declared.c_str(), declared.length()));
    } catch (const std::invalid_argument& error) {
      platform::write_warning_line("warning: a match declares the character set \"" + std::string(declared.c_str()) +
                                   "\", which cannot be decoded (" + error.what() +
                                   "); its non-ASCII characters are replaced");
    }
  }

  std::string decode(std::string_view raw, const char* delimiters) const {
    if (is_plain_ascii(raw)) return std::string(raw);
    if (!character_set_) return ascii_only(raw);
    return character_set_->decode(raw, delimiters);
  }

 private:
  std::optional<CharacterSet> character_set_;
};

std::string tag_text(const DcmTagKey& tag) {
  char buffer[9];
  std::snprintf(buffer, sizeof buffer, "%04X%04X", static_cast<unsigned>(tag.getGroup()),
                static_cast<unsigned>(tag.getElement()));
  return buffer;
}

bool is_text_vr(DcmEVR vr) {
  switch (vr) {
    case EVR_AE: case EVR_AS: case EVR_CS: case EVR_DA: case EVR_DS: case EVR_DT: case EVR_IS:
    case EVR_LO: case EVR_LT: case EVR_PN: case EVR_SH: case EVR_ST: case EVR_TM: case EVR_UC:
    case EVR_UI: case EVR_UR: case EVR_UT:
      return true;
    default:
      return false;
  }
}

// A backslash is an ordinary character in these and never separates values.
bool is_single_valued(DcmEVR vr) { return vr == EVR_LT || vr == EVR_ST || vr == EVR_UT || vr == EVR_UR; }

// Leading spaces carry no meaning in these.
bool ignores_leading_spaces(DcmEVR vr) {
  return vr == EVR_AE || vr == EVR_CS || vr == EVR_DS || vr == EVR_IS || vr == EVR_LO || vr == EVR_SH;
}

std::string_view trim(std::string_view text, bool leading) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  if (leading)
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// Digits as json::Integer keeps them: no sign but '-', no leading zeros, never "-0".
json::Integer integer_from(std::string_view sign_and_digits) {
  bool negative = false;
  if (!sign_and_digits.empty() && (sign_and_digits.front() == '+' || sign_and_digits.front() == '-')) {
    negative = sign_and_digits.front() == '-';
    sign_and_digits.remove_prefix(1);
  }
  while (sign_and_digits.size() > 1 && sign_and_digits.front() == '0') sign_and_digits.remove_prefix(1);
  if (sign_and_digits == "0") negative = false;
  std::string digits = negative ? "-" : "";
  digits += sign_and_digits;
  return json::Integer{std::move(digits)};
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view without_sign(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return text;
}

json::Value integer_string_value(std::string_view text) {
  if (all_digits(without_sign(text))) return integer_from(text);
  return std::string(text);
}

// A decimal string: an integer when written as one (all digits kept), otherwise a double;
// anything that is no finite decimal number stays text.
json::Value decimal_string_value(std::string_view text) {
  std::string_view rest = without_sign(text);
  if (all_digits(rest)) return integer_from(text);
  const std::size_t exponent = rest.find_first_of("eE");
  const std::string_view mantissa = rest.substr(0, exponent);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  bool valid = (whole.empty() || all_digits(whole)) && (fraction.empty() || all_digits(fraction)) &&
               !(whole.empty() && fraction.empty());
  if (valid && exponent != std::string_view::npos) valid = all_digits(without_sign(rest.substr(exponent + 1)));
  if (!valid) return std::string(text);
  // from_chars takes no '+'.
  const std::string_view parsed = text.front() == '+' ? text.substr(1) : text;
  double number = 0;
  const auto result = std::from_chars(parsed.data(), parsed.data() + parsed.size(), number);
  if (result.ec != std::errc() || result.ptr != parsed.data() + parsed.size() || !std::isfinite(number))
    return std::string(text);
  return number;
}

json::Value person_name_value(std::string_view text) {
  static constexpr std::string_view GROUPS[] = {"Alphabetic", "Ideographic", "Phonetic"};
  json::Object name;
  for (std::size_t group = 0; group < 3; ++group) {
    // A malformed name with more than three groups keeps the surplus in the last one.
    const std::size_t end = group < 2 ? text.find('=') : std::string_view::npos;
    const std::string_view part = trim(text.substr(0, end), false);
    if (!part.empty()) name.set(std::string(GROUPS[group]), std::string(part));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (name.empty()) return nullptr;
  return name;
}

json::Value text_value(std::string_view text, DcmEVR vr) {
  switch (vr) {
    case EVR_PN: return person_name_value(text);
    case EVR_IS: return integer_string_value(text);
    case EVR_DS: return decimal_string_value(text);
    default: return std::string(text);
  }
}

std::string raw_string(DcmElement& element) {
  char* data = nullptr;
  Uint32 length = 0;
  if (element.getString(data, length).bad() || data == nullptr) return {};
  return std::string(data, length);
}

// The values of a text element; an empty array when it has none.
json::Array text_values(DcmElement& element, DcmEVR vr, const TextDecoder& decoder) {
  const std::string raw = raw_string(element);
  const std::string decoded = decoder.decode(raw, vr == EVR_PN ? "\\^=" : is_single_valued(vr) ? "" : "\\");
  const bool leading = ignores_leading_spaces(vr);
  json::Array values;
  if (is_single_valued(vr)) {
    const std::string_view text = trim(decoded, leading);
    if (!text.empty()) values.push_back(std::string(text));
    return values;
  }
  std::string_view rest = decoded;
  for (;;) {
    const std::size_t end = rest.find('\\');
    const std::string_view text = trim(rest.substr(0, end), leading);
    if (text.empty()) values.emplace_back();  // null
    else values.push_back(text_value(text, vr));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // One empty value is no value at all.
  if (values.size() == 1 && values.front().is_null()) values.clear();
  return values;
}

double float_value(Float32 number) {
  if (!std::isfinite(number)) return number;
  // Through the float's shortest text, so that 0.1f comes out as 0.1.
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, number);
  double widened = number;
  std::from_chars(buffer, written.ptr, widened);
  return widened;
}

json::Array numeric_values(DcmElement& element, DcmEVR vr) {
  json::Array values;
  const unsigned long count = element.getVM();
  for (unsigned long i = 0; i < count; ++i) {
    OFCondition status = EC_Normal;
    switch (vr) {
      case EVR_US: { Uint16 v = 0; status = element.getUint16(v, i); if (status.good()) values.emplace_back(static_cast<unsigned>(v)); break; }
      case EVR_SS: { Sint16 v = 0; status = element.getSint16(v, i); if (status.good()) values.emplace_back(static_cast<int>(v)); break; }
      case EVR_UL: { Uint32 v = 0; status = element.getUint32(v, i); if (status.good()) values.emplace_back(static_cast<unsigned long long>(v)); break; }
      case EVR_SL: { Sint32 v = 0; status = element.getSint32(v, i); if (status.good()) values.emplace_back(static_cast<long long>(v)); break; }
      case EVR_UV: { Uint64 v = 0; status = element.getUint64(v, i); if (status.good()) values.emplace_back(static_cast<unsigned long long>(v)); break; }
      case EVR_SV: { Sint64 v = 0; status = element.getSint64(v, i); if (status.good()) values.emplace_back(static_cast<long long>(v)); break; }
      case EVR_FL: { Float32 v = 0; status = element.getFloat32(v, i); if (status.good()) values.emplace_back(float_value(v)); break; }
      case EVR_FD: { Float64 v = 0; status = element.getFloat64(v, i); if (status.good()) values.emplace_back(static_cast<double>(v)); break; }
      default: status = EC_IllegalCall;
    }
    if (status.bad()) break;
  }
  return values;
}

json::Array tag_values(DcmElement& element) {
  json::Array values;
  const unsigned long count = element.getVM();
  for (unsigned long i = 0; i < count; ++i) {
    DcmTagKey tag;
    if (element.getTagVal(tag, i).bad()) break;
    values.emplace_back(tag_text(tag));
  }
  return values;
}

bool is_numeric_vr(DcmEVR vr) {
  switch (vr) {
    case EVR_US: case EVR_SS: case EVR_UL: case EVR_SL: case EVR_UV: case EVR_SV: case EVR_FL: case EVR_FD:
      return true;
    default:
      return false;
  }
}

json::Object item_to_json(DcmItem& item, const TextDecoder* inherited);

json::Object attribute_to_json(DcmElement& element, const TextDecoder& decoder) {
  const DcmVR vr(element.getVR());
  const DcmEVR evr = vr.getValidEVR();
  json::Object attribute;
  attribute.set("vr", vr.getValidVRName());

  if (auto* sequence = dynamic_cast<DcmSequenceOfItems*>(&element)) {
    json::Array items;
    for (DcmObject* object = sequence->nextInContainer(nullptr); object != nullptr;
         object = sequence->nextInContainer(object)) {
      if (auto* nested = dynamic_cast<DcmItem*>(object)) items.emplace_back(item_to_json(*nested, &decoder));
    }
    if (!items.empty()) attribute.set("Value", std::move(items));
    return attribute;
  }

  const Uint32 length = element.getLength();
  if (length == 0) {
    // Only encapsulated pixel data comes this way: fragments, no value of its own.
    if (element.getLengthField() == DCM_UndefinedLength)
      platform::write_warning_line("warning: the encapsulated value of " + tag_text(element.getTag()) +
                                   " in a match is left out");
    return attribute;
  }

  json::Array values;
  if (is_text_vr(evr)) {
    values = text_values(element, evr, decoder);
  } else if (is_numeric_vr(evr)) {
    values = numeric_values(element, evr);
  } else if (evr == EVR_AT) {
    values = tag_values(element);
  } else {
    // OB, OW, OF, OD, OL, OV, UN and whatever else carries bytes: inline, little endian.
    std::string bytes(length, '\0');
    if (element.getPartialValue(bytes.data(), 0, length, nullptr, EBO_LittleEndian).good()) {
      attribute.set("InlineBinary", base64::encode(bytes));
    } else {
      platform::write_warning_line("warning: the value of " + tag_text(element.getTag()) + " in a match cannot be read");
    }
    return attribute;
  }
  if (!values.empty()) attribute.set("Value", std::move(values));
  return attribute;
}

json::Object item_to_json(DcmItem& item, const TextDecoder* inherited) {
  // An item that declares its own character set decodes with it, others with their parent's.
  std::unique_ptr<TextDecoder> own;
  if (inherited == nullptr || item.tagExists(DCM_SpecificCharacterSet)) own = std::make_unique<TextDecoder>(item);
  const TextDecoder& decoder = own ? *own : *inherited;

  std::vector<std::pair<DcmTagKey, json::Object>> attributes;
  for (DcmObject* object = item.nextInContainer(nullptr); object != nullptr; object = item.nextInContainer(object)) {
    if (auto* element = dynamic_cast<DcmElement*>(object))
      attributes.emplace_back(element->getTag(), attribute_to_json(*element, decoder));
  }
  // The item keeps its elements in tag order already; this only guards the output's promise.
  std::stable_sort(attributes.begin(), attributes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  json::Object match;
  for (auto& [tag, attribute] : attributes) match.set(tag_text(tag), std::move(attribute));
  return match;
}

}  // namespace

json::Value dataset_to_json(DcmItem& item) { return item_to_json(item, nullptr); }

}  // namespace vorlane::dicom_json
