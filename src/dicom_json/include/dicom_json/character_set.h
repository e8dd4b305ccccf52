// SPDX-License-Identifier: GPL-2.0-or-later
// Text under a DICOM Specific Character Set, to and from UTF-8.
//
// Every set is decoded from tables of our own (the ISO 2022 escapes by a state machine of
// our own, G0 and G1 switched per escape sequence), so the text a peer's bytes give is the
// same whatever conversion library DCMTK was built with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::dicom_json {

struct CodeElement;

class CharacterSet {
 public:
  // A value of (0008,0005) as it stands in a data set, terms separated by backslashes
  // ("ISO_IR 100", "\ISO 2022 IR 87", "ISO 2022 IR 6\ISO 2022 IR 149", "GB18030"); empty
  // for the default repertoire. Throws std::invalid_argument naming a term it does not know.
  explicit CharacterSet(std::string_view declared);

  // A value's bytes as UTF-8. Before each of `delimiters` (and before CR, LF, FF and TAB)
  // the sets of the first term are in force again. Bytes that are no character of the sets
  // in force become U+FFFD, one for each broken sequence.
  std::string decode(std::string_view bytes, std::string_view delimiters) const;

  // UTF-8 text as a value's bytes: escapes where a character needs another declared set,
  // back to the first term's sets before each delimiter and at the end. nullopt when a
  // character lies in none of the declared sets (or the text is not strict UTF-8).
  std::optional<std::string> encode(std::string_view text, std::string_view delimiters) const;

 private:
  enum class Whole { None, Utf8, Gb18030, Gbk };  // the sets that stand alone, without escapes

  std::optional<std::string> encode_iso_2022(std::string_view text, std::string_view delimiters) const;

  Whole whole_ = Whole::None;
  const CodeElement* initial_g0_ = nullptr;
  const CodeElement* initial_g1_ = nullptr;  // nullptr: bytes from 0x80 up are no characters
  std::vector<const CodeElement*> declared_;  // in the order of the terms, for the encoder
};

}  // namespace vorlane::dicom_json
