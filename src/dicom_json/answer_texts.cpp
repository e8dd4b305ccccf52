// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_json/answer_texts.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dicom_json/character_set.h"
#include "text/utf8.h"
#include "platform/console.h"

namespace vorlane::dicom_json {

namespace {

struct Text {
  DcmElement* element;
  bool person_name;
  std::string utf8;
};

bool needs_decoding(std::string_view raw) {
  for (const char c : raw)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\x1B') return true;
  return false;
}

bool fits_latin_1(std::string_view utf8_text) {
  for (std::size_t i = 0; i < utf8_text.size();) {
    const text::Character c = text::decode_utf8(utf8_text, i);
    if (!c.valid || c.code_point > 0xFF) return false;
    i += c.length;
  }
  return true;
}

const char* decoding_delimiters(DcmEVR vr) {
  if (vr == EVR_PN) return "\\^=";
  if (vr == EVR_LT || vr == EVR_ST || vr == EVR_UT) return "";
  return "\\";
}

}  // namespace

void recode_answer_texts(DcmItem& root) {
  std::vector<std::unique_ptr<CharacterSet>> sets;
  std::vector<DcmItem*> declaring;
  std::vector<Text> texts;
  // Iterative: a peer's answer may nest items deeply.
  std::vector<std::pair<DcmItem*, const CharacterSet*>> pending{{&root, nullptr}};
  while (!pending.empty()) {
    auto [item, character_set] = pending.back();
    pending.pop_back();
    if (character_set == nullptr || item->tagExists(DCM_SpecificCharacterSet)) {
      OFString declared;
      item->findAndGetOFStringArray(DCM_SpecificCharacterSet, declared);
      try {
        sets.push_back(std::make_unique<CharacterSet>(std::string_view(declared.c_str(), declared.length())));
      } catch (const std::invalid_argument& error) {
        platform::write_warning_line("warning: the answer declares the character set \"" +
                                     std::string(declared.c_str()) + "\", which cannot be decoded (" + error.what() +
                                     "); its texts are kept as they are");
        return;
      }
      character_set = sets.back().get();
      if (item->tagExists(DCM_SpecificCharacterSet)) declaring.push_back(item);
    }
    for (DcmObject* object = item->nextInContainer(nullptr); object != nullptr; object = item->nextInContainer(object)) {
      if (auto* sequence = dynamic_cast<DcmSequenceOfItems*>(object)) {
        for (DcmObject* nested = sequence->nextInContainer(nullptr); nested != nullptr;
             nested = sequence->nextInContainer(nested))
          if (auto* nested_item = dynamic_cast<DcmItem*>(nested)) pending.emplace_back(nested_item, character_set);
        continue;
      }
      auto* element = dynamic_cast<DcmElement*>(object);
      if (element == nullptr || !element->isAffectedBySpecificCharacterSet()) continue;
      char* data = nullptr;
      Uint32 length = 0;
      if (element->getString(data, length).bad() || data == nullptr) continue;
      const std::string_view raw(data, length);
      if (!needs_decoding(raw)) continue;
      const DcmEVR vr = element->getVR();
      texts.push_back({element, vr == EVR_PN, character_set->decode(raw, decoding_delimiters(vr))});
    }
  }
  if (texts.empty()) return;

  bool latin_1 = true;
  for (const Text& text : texts) latin_1 = latin_1 && fits_latin_1(text.utf8);
  const char* target_name = latin_1 ? "ISO_IR 100" : "ISO_IR 192";
  const CharacterSet target(target_name);
  for (const Text& text : texts) {
    // Every decoded character fits the target, which has no escapes to go wrong.
    const std::string encoded = target.encode(text.utf8, text.person_name ? "^=" : "").value_or(text.utf8);
    text.element->putString(encoded.data(), static_cast<Uint32>(encoded.size()));
  }
  root.putAndInsertString(DCM_SpecificCharacterSet, target_name);
  for (DcmItem* item : declaring) item->putAndInsertString(DCM_SpecificCharacterSet, target_name);
}

}  // namespace vorlane::dicom_json
