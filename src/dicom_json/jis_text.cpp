#include "dicom_json/jis_text.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/ofchrenc.h>

namespace dicom_json {

namespace {

constexpr char ESC = '\x1B';
constexpr std::string_view TO_ASCII = "\x1B(B";
constexpr std::string_view TO_JIS_X0208 = "\x1B$B";
constexpr std::string_view TO_JIS_X0212 = "\x1B$(D";

std::string_view trimmed(std::string_view term) {
  while (!term.empty() && term.front() == ' ') term.remove_prefix(1);
  while (!term.empty() && term.back() == ' ') term.remove_suffix(1);
  return term;
}

template <typename Visit>
void for_each_term(std::string_view declared, Visit visit) {
  for (;;) {
    const std::size_t end = declared.find('\\');
    visit(trimmed(declared.substr(0, end)));
    if (end == std::string_view::npos) return;
    declared.remove_prefix(end + 1);
  }
}

std::unique_ptr<OFCharacterEncoding> encoding(const char* from, const char* to) {
  auto converter = std::make_unique<OFCharacterEncoding>();
  if (converter->selectEncoding(from, to).bad()) return nullptr;
  return converter;
}

}  // namespace

bool JisText::covers(std::string_view declared) {
  bool jis = false;
  bool other = false;
  for_each_term(declared, [&](std::string_view term) {
    if (term == "ISO 2022 IR 87" || term == "ISO 2022 IR 159") jis = true;
    else if (!term.empty() && term != "ISO 2022 IR 6") other = true;
  });
  return jis && !other;
}

JisText::JisText(std::string_view declared)
    : decoder_(encoding("ISO-2022-JP-2", "UTF-8")), encoder_(encoding("UTF-8", "ISO-2022-JP-2")) {
  for_each_term(declared, [&](std::string_view term) {
    if (term == "ISO 2022 IR 87") jis_x0208_ = true;
    if (term == "ISO 2022 IR 159") jis_x0212_ = true;
  });
}

JisText::~JisText() = default;

bool JisText::usable() const { return decoder_ && encoder_; }

std::optional<std::string> JisText::decode(std::string_view raw) const {
  if (!decoder_) return std::nullopt;
  OFString converted;
  if (decoder_->convertString(raw.data(), raw.size(), converted).bad()) return std::nullopt;
  return std::string(converted.c_str(), converted.length());
}

std::optional<std::string> JisText::encode(std::string_view utf8) const {
  if (!encoder_) return std::nullopt;
  OFString converted;
  if (encoder_->convertString(utf8.data(), utf8.size(), converted).bad()) return std::nullopt;
  std::string encoded(converted.c_str(), converted.length());
  // A value must end in ASCII, whether or not the library closes the last run itself.
  const std::size_t last_escape = encoded.rfind(ESC);
  if (last_escape != std::string::npos && encoded.compare(last_escape, TO_ASCII.size(), TO_ASCII) != 0)
    encoded += TO_ASCII;
  if (!escapes_are_declared(encoded)) return std::nullopt;
  return encoded;
}

// ISO-2022-JP-2 reaches further than the declared sets (Latin-1, Greek, Chinese, Korean, JIS
// Roman): text that needed any of those cannot go out under the declaration.
bool JisText::escapes_are_declared(std::string_view encoded) const {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\x0E' || c == '\x0F') return false;
    if (c != ESC) continue;
    const std::string_view rest = encoded.substr(i);
    if (rest.substr(0, TO_ASCII.size()) == TO_ASCII) continue;
    if (jis_x0208_ && rest.substr(0, TO_JIS_X0208.size()) == TO_JIS_X0208) continue;
    if (jis_x0212_ && rest.substr(0, TO_JIS_X0212.size()) == TO_JIS_X0212) continue;
    return false;
  }
  return true;
}

}  // namespace dicom_json
