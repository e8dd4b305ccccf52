// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_json/character_set.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "dicom_json/character_set_tables.h"
#include "text/utf8.h"

namespace vorlane::dicom_json {

// A graphic character set as ISO 2022 designates it into G0 (the bytes 0x21 to 0x7E) or G1
// (0xA0 to 0xFF).
struct CodeElement {
  std::string_view escape;  // the sequence that designates it
  bool g0;
  int bytes_per_character;
  const std::uint16_t* table;  // nullptr: ASCII
};

namespace {

constexpr char ESC = '\x1B';

using namespace std::string_view_literals;

// JIS X 0201's Roman half differs from ASCII only in two glyphs (yen sign, overline), which
// DICOM readers (pydicom, Orthanc) show as backslash and tilde: it is read as ASCII.
constexpr CodeElement ASCII{"\x1B(B"sv, true, 1, nullptr};
constexpr CodeElement JIS_ROMAN{"\x1B(J"sv, true, 1, nullptr};
constexpr CodeElement JIS_X_0208{"\x1B$B"sv, true, 2, tables::JIS_X_0208};
constexpr CodeElement JIS_X_0212{"\x1B$(D"sv, true, 2, tables::JIS_X_0212};
constexpr CodeElement LATIN_1{"\x1B-A"sv, false, 1, tables::LATIN_1};
constexpr CodeElement LATIN_2{"\x1B-B"sv, false, 1, tables::LATIN_2};
constexpr CodeElement LATIN_3{"\x1B-C"sv, false, 1, tables::LATIN_3};
constexpr CodeElement LATIN_4{"\x1B-D"sv, false, 1, tables::LATIN_4};
constexpr CodeElement GREEK{"\x1B-F"sv, false, 1, tables::GREEK};
constexpr CodeElement ARABIC{"\x1B-G"sv, false, 1, tables::ARABIC};
constexpr CodeElement HEBREW{"\x1B-H"sv, false, 1, tables::HEBREW};
constexpr CodeElement CYRILLIC{"\x1B-L"sv, false, 1, tables::CYRILLIC};
constexpr CodeElement LATIN_5{"\x1B-M"sv, false, 1, tables::LATIN_5};
constexpr CodeElement THAI{"\x1B-T"sv, false, 1, tables::THAI};
constexpr CodeElement LATIN_9{"\x1B-b"sv, false, 1, tables::LATIN_9};
constexpr CodeElement KATAKANA{"\x1B)I"sv, false, 1, tables::KATAKANA};
constexpr CodeElement KS_X_1001{"\x1B$)C"sv, false, 2, tables::KS_X_1001};
constexpr CodeElement GB_2312{"\x1B$)A"sv, false, 2, tables::GB_2312};

constexpr std::array<const CodeElement*, 18> ALL_ELEMENTS = {
    &ASCII, &JIS_ROMAN, &JIS_X_0208, &JIS_X_0212, &LATIN_1, &LATIN_2, &LATIN_3, &LATIN_4, &GREEK,
    &ARABIC, &HEBREW, &CYRILLIC, &LATIN_5, &THAI, &LATIN_9, &KATAKANA, &KS_X_1001, &GB_2312};

struct Term {
  std::string_view number;  // "100" of "ISO_IR 100" and "ISO 2022 IR 100"
  const CodeElement* g0;
  const CodeElement* g1;
};

constexpr std::array<Term, 17> TERMS = {{
    {"6", &ASCII, nullptr},
    {"100", &ASCII, &LATIN_1},
    {"101", &ASCII, &LATIN_2},
    {"109", &ASCII, &LATIN_3},
    {"110", &ASCII, &LATIN_4},
    {"126", &ASCII, &GREEK},
    {"127", &ASCII, &ARABIC},
    {"138", &ASCII, &HEBREW},
    {"144", &ASCII, &CYRILLIC},
    {"148", &ASCII, &LATIN_5},
    {"166", &ASCII, &THAI},
    {"203", &ASCII, &LATIN_9},
    {"13", &JIS_ROMAN, &KATAKANA},
    // The multi-byte sets exist only as code extensions ("ISO 2022 IR nnn").
    {"87", &JIS_X_0208, nullptr},
    {"159", &JIS_X_0212, nullptr},
    {"149", nullptr, &KS_X_1001},
    {"58", nullptr, &GB_2312},
}};

bool is_multi_byte_term(const Term& term) {
  return (term.g0 != nullptr && term.g0->bytes_per_character == 2) ||
         (term.g1 != nullptr && term.g1->bytes_per_character == 2);
}

std::string_view trimmed(std::string_view term) {
  while (!term.empty() && (term.front() == ' ' || term.front() == '\0')) term.remove_prefix(1);
  while (!term.empty() && (term.back() == ' ' || term.back() == '\0')) term.remove_suffix(1);
  return term;
}

std::vector<std::string_view> split_terms(std::string_view declared) {
  std::vector<std::string_view> terms;
  for (;;) {
    const std::size_t end = declared.find('\\');
    terms.push_back(trimmed(declared.substr(0, end)));
    if (end == std::string_view::npos) return terms;
    declared.remove_prefix(end + 1);
  }
}

// A term, also in the misspellings that real peers send and that pydicom reads too ("ISO IR
// 100", "ISO-2022-IR-100").
const Term* find_term(std::string_view text, bool& code_extension) {
  std::string_view number;
  if (text.size() > 6 && text.substr(0, 3) == "ISO" && text[3] != '_' && text.substr(4, 2) == "IR" &&
      text[6] == ' ') {
    number = text.substr(7);
    code_extension = false;
  } else if (text.size() > 12 && text.substr(0, 3) == "ISO" && text.substr(4, 4) == "2022" &&
             text.substr(9, 2) == "IR") {
    number = text.substr(12);
    code_extension = true;
  } else if (text.substr(0, 7) == "ISO_IR ") {
    number = text.substr(7);
    code_extension = false;
  } else {
    return nullptr;
  }
  for (const Term& term : TERMS)
    if (term.number == number && (code_extension || !is_multi_byte_term(term))) return &term;
  return nullptr;
}

bool is_control_delimiter(char c) { return c == '\r' || c == '\n' || c == '\f' || c == '\t'; }

bool is_delimiter(char c, std::string_view delimiters) {
  return is_control_delimiter(c) || delimiters.find(c) != std::string_view::npos;
}

bool in_94(unsigned char b) { return b >= 0x21 && b <= 0x7E; }

// Code points of a table, to its codes: the byte (single-byte sets, 0x80 to 0xFF) or the row
// and cell in GL form (0x2121 to 0x7E7E).
using ReverseTable = std::unordered_map<std::uint32_t, std::uint16_t>;

const ReverseTable& reverse_of(const std::uint16_t* table, std::size_t size, std::uint16_t (*code_of)(std::size_t)) {
  static std::mutex mutex;
  static std::unordered_map<const std::uint16_t*, ReverseTable> built;
  const std::lock_guard<std::mutex> lock(mutex);
  auto [found, inserted] = built.try_emplace(table);
  if (inserted) {
    // The first code of a character wins, as in the tables' own encoders.
    for (std::size_t i = size; i-- > 0;)
      if (table[i] != 0) found->second[table[i]] = code_of(i);
  }
  return found->second;
}

const ReverseTable& reverse_of(const CodeElement& element) {
  if (element.bytes_per_character == 1)
    return reverse_of(element.table, 128, [](std::size_t i) { return static_cast<std::uint16_t>(0x80 + i); });
  return reverse_of(element.table, 94 * 94, [](std::size_t i) {
    return static_cast<std::uint16_t>((0x21 + i / 94) << 8 | (0x21 + i % 94));
  });
}

std::optional<std::uint16_t> code_in(const CodeElement& element, std::uint32_t code_point) {
  if (element.table == nullptr) return std::nullopt;
  const ReverseTable& reverse = reverse_of(element);
  const auto found = reverse.find(code_point);
  if (found == reverse.end()) return std::nullopt;
  return found->second;
}

// The escape sequence at `at` (an ESC): its length and the element it designates, nullptr
// for a sequence of no set we know. A lone ESC has length 1.
std::pair<std::size_t, const CodeElement*> escape_at(std::string_view bytes, std::size_t at) {
  for (const CodeElement* element : ALL_ELEMENTS)
    if (bytes.substr(at, element->escape.size()) == element->escape) return {element->escape.size(), element};
  // ISO 2022's form: intermediate bytes 0x20 to 0x2F, then one final byte 0x30 to 0x7E.
  std::size_t end = at + 1;
  while (end < bytes.size() && bytes[end] >= 0x20 && bytes[end] <= 0x2F) ++end;
  if (end > at + 1 && end < bytes.size() && bytes[end] >= 0x30 && bytes[end] <= 0x7E) return {end + 1 - at, nullptr};
  return {1, nullptr};
}

// GBK's two-byte codes: GB18030's but for the differences.
const std::vector<std::uint16_t>& gbk_two_byte() {
  static const std::vector<std::uint16_t> table = [] {
    std::vector<std::uint16_t> codes(std::begin(tables::GB18030_TWO_BYTE), std::end(tables::GB18030_TWO_BYTE));
    for (const tables::TwoByteDifference& difference : tables::GBK_DIFFERENCES)
      codes[difference.index] = difference.code_point;
    return codes;
  }();
  return table;
}

int trail_index(unsigned char trail) {
  if (trail < 0x40 || trail == 0x7F || trail == 0xFF) return -1;
  return trail < 0x7F ? trail - 0x40 : trail - 0x41;
}

constexpr std::uint32_t GB18030_SUPPLEMENTARY_BASE = 15 * 12600;  // linear index of 90 30 81 30

std::uint32_t gb18030_four_byte_code_point(std::uint32_t linear, unsigned char lead) {
  if (lead <= 0x84) {
    for (const tables::FourByteRun& run : tables::GB18030_FOUR_BYTE_RUNS)
      if (linear >= run.first_index && linear < run.first_index + run.count)
        return run.first_code_point + (linear - run.first_index);
    return 0;
  }
  if (lead >= 0x90 && linear >= GB18030_SUPPLEMENTARY_BASE && linear - GB18030_SUPPLEMENTARY_BASE <= 0xFFFFF)
    return 0x10000 + (linear - GB18030_SUPPLEMENTARY_BASE);
  return 0;
}

std::string decode_gb(std::string_view bytes, bool gb18030) {
  const std::uint16_t* two_byte = gb18030 ? tables::GB18030_TWO_BYTE : gbk_two_byte().data();
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  auto byte = [&](std::size_t k) { return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0; };
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::uint32_t code_point = 0;
    std::size_t length = 1;
    if (lead >= 0x81 && lead <= 0xFE) {
      const int trail = trail_index(byte(i + 1));
      if (trail >= 0) {
        code_point = two_byte[(lead - 0x81) * 190 + trail];
        length = 2;
      } else if (gb18030 && byte(i + 1) >= 0x30 && byte(i + 1) <= 0x39 && byte(i + 2) >= 0x81 &&
                 byte(i + 2) <= 0xFE && byte(i + 3) >= 0x30 && byte(i + 3) <= 0x39) {
        const std::uint32_t linear =
            ((lead - 0x81) * 10 + (byte(i + 1) - 0x30)) * 1260 + (byte(i + 2) - 0x81) * 10 + (byte(i + 3) - 0x30);
        code_point = gb18030_four_byte_code_point(linear, lead);
        length = 4;
      }
    }
    if (code_point != 0) text::append_utf8(out, code_point);
    else out += text::REPLACEMENT_CHARACTER;
    i += length;
  }
  return out;
}

std::optional<std::string> encode_gb(std::string_view text, bool gb18030) {
  const std::uint16_t* two_byte = gb18030 ? tables::GB18030_TWO_BYTE : gbk_two_byte().data();
  const ReverseTable& reverse = reverse_of(two_byte, 126 * 190, [](std::size_t i) {
    const std::size_t trail = i % 190;
    return static_cast<std::uint16_t>((0x81 + i / 190) << 8 | (trail < 0x3F ? 0x40 + trail : 0x41 + trail));
  });
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const text::Character c = text::decode_utf8(text, i);
    if (!c.valid) return std::nullopt;
    i += c.length;
    if (c.code_point < 0x80) {
      out += static_cast<char>(c.code_point);
      continue;
    }
    if (const auto found = reverse.find(c.code_point); found != reverse.end()) {
      out += static_cast<char>(found->second >> 8);
      out += static_cast<char>(found->second & 0xFF);
      continue;
    }
    if (!gb18030) return std::nullopt;
    std::optional<std::uint32_t> linear;
    if (c.code_point >= 0x10000) {
      linear = GB18030_SUPPLEMENTARY_BASE + (c.code_point - 0x10000);
    } else {
      for (const tables::FourByteRun& run : tables::GB18030_FOUR_BYTE_RUNS)
        if (c.code_point >= run.first_code_point && c.code_point < run.first_code_point + run.count)
          linear = run.first_index + (c.code_point - run.first_code_point);
    }
    if (!linear) return std::nullopt;
    out += static_cast<char>(0x81 + *linear / 12600);
    out += static_cast<char>(0x30 + *linear / 1260 % 10);
    out += static_cast<char>(0x81 + *linear / 10 % 126);
    out += static_cast<char>(0x30 + *linear % 10);
  }
  return out;
}

}  // namespace

CharacterSet::CharacterSet(std::string_view declared) {
  const std::vector<std::string_view> terms = split_terms(declared);
  // A set that stands alone admits no code extensions: what follows it is ignored, and it
  // is ignored where it follows another term (as pydicom reads such declarations too).
  if (terms.front() == "ISO_IR 192") whole_ = Whole::Utf8;
  else if (terms.front() == "GB18030") whole_ = Whole::Gb18030;
  else if (terms.front() == "GBK") whole_ = Whole::Gbk;
  if (whole_ != Whole::None) return;

  initial_g0_ = &ASCII;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const std::string_view text = terms[i];
    if (text.empty() && i == 0) continue;  // the default repertoire
    if (text == "ISO_IR 192" || text == "GB18030" || text == "GBK") continue;
    bool code_extension = false;
    const Term* term = find_term(text, code_extension);
    if (term == nullptr)
      throw std::invalid_argument("\"" + std::string(text) + "\" is no character set term that this worker knows");
    if (i == 0) {
      // Multi-byte G0 sets are always invoked by their escape; the first term's single-byte
      // sets are in force from the start.
      if (term->g0 != nullptr && term->g0->bytes_per_character == 1) initial_g0_ = term->g0;
      initial_g1_ = term->g1;
    }
    for (const CodeElement* element : {term->g0, term->g1})
      if (element != nullptr && element->table != nullptr &&
          std::find(declared_.begin(), declared_.end(), element) == declared_.end())
        declared_.push_back(element);
  }
}

std::string CharacterSet::decode(std::string_view bytes, std::string_view delimiters) const {
  switch (whole_) {
    case Whole::Utf8: return text::sanitize_utf8(bytes);
    case Whole::Gb18030: return decode_gb(bytes, true);
    case Whole::Gbk: return decode_gb(bytes, false);
    case Whole::None: break;
  }
  const CodeElement* g0 = initial_g0_;
  const CodeElement* g1 = initial_g1_;
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  auto byte = [&](std::size_t k) { return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0; };
  auto append = [&](std::uint32_t code_point) {
    if (code_point != 0) text::append_utf8(out, code_point);
    else out += text::REPLACEMENT_CHARACTER;
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char b = byte(i);
    if (b == ESC) {
      const auto [length, element] = escape_at(bytes, i);
      if (element == nullptr) out += text::REPLACEMENT_CHARACTER;
      else if (element->g0) g0 = element;
      else g1 = element;
      i += length;
      continue;
    }
    if (b < 0x80) {
      if (g0->bytes_per_character == 2 && in_94(b)) {
        if (!in_94(byte(i + 1))) {
          append(0);
          ++i;
          continue;
        }
        append(g0->table[(b - 0x21) * 94 + (byte(i + 1) - 0x21)]);
        i += 2;
        continue;
      }
      if (is_delimiter(static_cast<char>(b), delimiters)) {
        g0 = initial_g0_;
        g1 = initial_g1_;
      }
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (g1 == nullptr) {
      append(0);
      ++i;
    } else if (g1->bytes_per_character == 1) {
      append(g1->table[b - 0x80]);
      ++i;
    } else if (b >= 0xA1 && b <= 0xFE && byte(i + 1) >= 0xA1 && byte(i + 1) <= 0xFE) {
      append(g1->table[(b - 0xA1) * 94 + (byte(i + 1) - 0xA1)]);
      i += 2;
    } else {
      append(0);
      ++i;
    }
  }
  return out;
}

std::optional<std::string> CharacterSet::encode(std::string_view text, std::string_view delimiters) const {
  switch (whole_) {
    case Whole::Utf8:
      if (!text::is_valid_utf8(text)) return std::nullopt;
      return std::string(text);
    case Whole::Gb18030: return encode_gb(text, true);
    case Whole::Gbk: return encode_gb(text, false);
    case Whole::None: break;
  }
  return encode_iso_2022(text, delimiters);
}

std::optional<std::string> CharacterSet::encode_iso_2022(std::string_view text, std::string_view delimiters) const {
  const CodeElement* g0 = initial_g0_;
  const CodeElement* g1 = initial_g1_;
  std::string out;
  // Before a delimiter and at the end, the first term's sets are in force again: G0 by its
  // escape, G1 by its escape where the first term has one (a reader forgets another G1
  // there by itself).
  auto back_to_initial = [&] {
    if (g0 != initial_g0_) out += initial_g0_->escape;
    if (g1 != initial_g1_ && initial_g1_ != nullptr) out += initial_g1_->escape;
    g0 = initial_g0_;
    g1 = initial_g1_;
  };
  for (std::size_t i = 0; i < text.size();) {
    const text::Character c = text::decode_utf8(text, i);
    if (!c.valid) return std::nullopt;
    i += c.length;
    if (c.code_point < 0x80) {
      const char ascii = static_cast<char>(c.code_point);
      if (ascii == ESC) return std::nullopt;  // would read as an escape sequence
      if (is_delimiter(ascii, delimiters)) {
        back_to_initial();
      } else if (g0->bytes_per_character == 2) {
        out += initial_g0_->escape;
        g0 = initial_g0_;
      }
      out += ascii;
      continue;
    }
    // The sets in force first, then the declared ones in the order of the terms.
    const CodeElement* chosen = nullptr;
    std::optional<std::uint16_t> code;
    for (const CodeElement* element : {g0, g1}) {
      if (element == nullptr || chosen != nullptr) continue;
      if ((code = code_in(*element, c.code_point))) chosen = element;
    }
    for (const CodeElement* element : declared_) {
      if (chosen != nullptr) break;
      if ((code = code_in(*element, c.code_point))) chosen = element;
    }
    if (chosen == nullptr) return std::nullopt;
    if (chosen != g0 && chosen != g1) {
      out += chosen->escape;
      (chosen->g0 ? g0 : g1) = chosen;
    }
    if (chosen->bytes_per_character == 1) {
      out += static_cast<char>(*code);
    } else {
      const std::uint16_t high_bit = chosen->g0 ? 0 : 0x8080;
      out += static_cast<char>((*code | high_bit) >> 8);
      out += static_cast<char>((*code | high_bit) & 0xFF);
    }
  }
  back_to_initial();
  return out;
}

}  // namespace vorlane::dicom_json
