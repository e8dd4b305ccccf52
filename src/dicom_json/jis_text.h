// Japanese text under ISO 2022 escapes: ASCII beside the JIS sets "ISO 2022 IR 87" (JIS X 0208)
// and "ISO 2022 IR 159" (JIS X 0212). Not every conversion library that DCMTK builds on offers
// these sets on their own (GNU iconv has no bare JIS X 0208), while all offer ISO-2022-JP-2,
// which switches between them with the same escape sequences.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class OFCharacterEncoding;

namespace dicom_json {

class JisText {
 public:
  // True when a Specific Character Set value names nothing but ASCII and the JIS sets, and at
  // least one of the latter ("\ISO 2022 IR 87", "ISO 2022 IR 6\ISO 2022 IR 87\ISO 2022 IR 159").
  static bool covers(std::string_view declared);

  explicit JisText(std::string_view declared);
  ~JisText();
  JisText(const JisText&) = delete;
  JisText& operator=(const JisText&) = delete;

  // Whether the conversion library offers what this needs.
  bool usable() const;

  // Text with escapes to UTF-8; nullopt for bytes that are no such text.
  std::optional<std::string> decode(std::string_view raw) const;

  // UTF-8 to text with escapes that ends in ASCII; nullopt when a character lies outside the
  // declared sets.
  std::optional<std::string> encode(std::string_view utf8) const;

 private:
  bool escapes_are_declared(std::string_view encoded) const;

  bool jis_x0208_ = false;
  bool jis_x0212_ = false;
  std::unique_ptr<OFCharacterEncoding> decoder_;
  std::unique_ptr<OFCharacterEncoding> encoder_;
};

}  // namespace dicom_json
