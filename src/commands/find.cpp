// SPDX-License-Identifier: GPL-2.0-or-later
// "find": a study-level C-FIND with the host's own query keys; every match comes back in the
// DICOM JSON Model, in the order the peer sent them.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrda.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcvrdt.h>
#include <dcmtk/dcmdata/dcvrtm.h>

#include "dicom_io/elements.h"
#include "net/association.h"
#include "dicom_json/character_set.h"
#include "dicom_json/dicom_json.h"
#include "dicom_json/query_keys.h"
#include "commands/peer_record.h"
#include "commands/request.h"
#include "commands/commands.h"
#include "text/utf8.h"

namespace vorlane::commands {

namespace {

std::string key_of(const DcmElement& element) {
  char key[9];
  std::snprintf(key, sizeof key, "%04X%04X", element.getGTag(), element.getETag());
  return key;
}

// One value of a date, time or date-time key: a value of its VR, or a range of two ("A-B",
// "-B", "A-"), as range matching allows.
bool fits_with_range(const std::string& value, DcmEVR vr) {
  auto fits = [vr](const std::string& text) {
    if (text.empty()) return true;
    const OFString one(text.c_str());
    if (vr == EVR_DA) return DcmDate::checkStringValue(one, "1").good();
    if (vr == EVR_TM) return DcmTime::checkStringValue(one, "1").good();
    return DcmDateTime::checkStringValue(one, "1").good();
  };
  if (fits(value)) return true;
  // A date-time may hold a "-" of its own, in its offset from UTC: every split is tried.
  for (std::size_t dash = value.find('-'); dash != std::string::npos; dash = value.find('-', dash + 1)) {
    if (fits(value.substr(0, dash)) && fits(value.substr(dash + 1))) return true;
  }
  return false;
}

// The values of an identifier as UTF-8, decoded from its SpecificCharacterSet, so that their
// characters can be counted whatever set they are in (escape sequences count for nothing). A
// declaration the decoder does not know leaves the bytes as they are.
class IdentifierText {
 public:
  explicit IdentifierText(DcmDataset& identifier) {
    OFString declared;
    if (identifier.findAndGetOFStringArray(DCM_SpecificCharacterSet, declared).bad()) declared.clear();
    try {
      set_.emplace(declared.c_str());
    } catch (const std::invalid_argument&) {
    }
  }

  std::string utf8_of(const std::string& values, DcmEVR vr) const {
    const bool one_value = vr == EVR_LT || vr == EVR_ST || vr == EVR_UT;
    return set_ ? set_->decode(values, one_value ? "" : "\\") : values;
  }

 private:
  std::optional<dicom_json::CharacterSet> set_;
};

// The toolkit's check leaves out the longest length of several VRs.
void check_value_lengths(const std::string& values, DcmEVR vr, const std::string& label,
                         const IdentifierText& identifier_text) {
  std::size_t longest = 0;
  switch (vr) {
    case EVR_AE: case EVR_CS: case EVR_SH: case EVR_DS: longest = 16; break;
    case EVR_AS: longest = 4; break;
    case EVR_IS: longest = 12; break;
    case EVR_LO: case EVR_UI: longest = 64; break;
    case EVR_ST: longest = 1024; break;
    case EVR_LT: longest = 10240; break;
    default: return;
  }
  const std::string decoded = identifier_text.utf8_of(values, vr);
  const bool one_value = vr == EVR_LT || vr == EVR_ST;
  for (std::size_t start = 0; start <= decoded.size();) {
    const std::size_t end = one_value ? decoded.size() : std::min(decoded.find('\\', start), decoded.size());
    const std::size_t characters = text::count_characters(std::string_view(decoded).substr(start, end - start));
    if (characters > longest) {
      throw std::runtime_error(label + ": a value of " + std::to_string(characters) + " characters, more than the " +
                               std::to_string(longest) + " its VR allows");
    }
    start = end + 1;
  }
}

// Each key's value must fit its VR before anything is sent: a peer refuses or misreads a value
// too long or of the wrong form, and the fault would look like the peer's. What matching
// allows beside the VR's own form is taken: wildcards where they apply, ranges of dates and
// times, several values for list matching.
void check_query_values(DcmDataset& identifier) {
  const IdentifierText identifier_text(identifier);
  for (unsigned long i = 0; i < identifier.card(); ++i) {
    DcmElement& element = *identifier.getElement(i);
    const DcmEVR vr = element.getTag().getEVR();
    const std::string label = "query key " + key_of(element) + " (" + DcmVR(vr).getVRName() + ")";
    if (vr == EVR_DA || vr == EVR_TM || vr == EVR_DT) {
      OFString values;
      element.getOFStringArray(values);
      std::string rest = values.c_str();
      for (std::size_t start = 0;;) {
        const std::size_t end = rest.find('\\', start);
        const std::string value = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!fits_with_range(value, vr)) {
          throw std::runtime_error(label + ": \"" + value + "\" is not a value or range of its VR");
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
      continue;
    }
    const bool wildcards_apply = vr == EVR_AE || vr == EVR_CS || vr == EVR_LO || vr == EVR_LT || vr == EVR_PN ||
                                 vr == EVR_SH || vr == EVR_ST || vr == EVR_UC || vr == EVR_UR || vr == EVR_UT;
    OFString original;
    const bool is_text = element.isaString() && element.getOFStringArray(original).good();
    const std::string text = is_text ? original.c_str() : std::string();
    std::string without_wildcards;
    if (wildcards_apply) {
      for (char c : text) {
        if (c != '*' && c != '?') without_wildcards += c;
      }
    }
    const bool has_wildcards = wildcards_apply && without_wildcards.size() != text.size();
    // The value is checked where it stands, so that the key's character set counts.
    if (has_wildcards) element.putString(without_wildcards.c_str());
    const OFCondition fits = element.checkValue("1-n");
    if (has_wildcards) element.putString(original.c_str());
    if (fits.bad()) throw std::runtime_error(label + ": the value does not fit its VR: " + fits.text());
    check_value_lengths(has_wildcards ? without_wildcards : text, vr, label, identifier_text);
  }
}

// An empty PixelData asks for the attribute like any other return key. The toolkit holds it as
// pixel data without any representation, which it refuses to encode: it goes out as the plain
// empty value of its VR.
void make_pixel_data_key_sendable(DcmDataset& identifier) {
  DcmElement* pixel_data = nullptr;
  if (identifier.findAndGetElement(DCM_PixelData, pixel_data).bad() || pixel_data->getLength() != 0) return;
  const DcmTag tag(DCM_PixelData, pixel_data->getTag().getVR());
  delete identifier.remove(pixel_data);
  dicom_io::insert_owned(identifier, std::make_unique<DcmOtherByteOtherWord>(tag), "PixelData");
}

// The optional member "limit": how many matches to take before the query is cancelled.
std::size_t read_limit(const json::Value& data) {
  const json::Value* limit = request_object(data).find("limit");
  if (limit == nullptr) return 0;
  const std::optional<long long> number = limit->is_integer() ? limit->as_int64() : std::nullopt;
  if (!number || *number < 1) throw std::runtime_error("request member \"limit\" must be a positive integer");
  return static_cast<std::size_t>(*number);
}

}  // namespace

json::Value find(const json::Value& data) {
  net::enable_verbose_network_log();

  // Everything the request holds is checked before the peer is contacted.
  DcmDataset identifier;
  dicom_json::add_query_keys(require_member(data, "tags"), identifier);
  identifier.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
  make_pixel_data_key_sendable(identifier);
  check_query_values(identifier);
  const std::size_t limit = read_limit(data);
  const net::PeerRecord peer = read_peer_record(data);

  // A match already gathered is kept when a later response goes missing. Each is held as its
  // JSON text, a fraction of the size of the value itself, for queries with many matches.
  json::Array studies;
  const net::FindOutcome outcome = net::run_find(
      peer, identifier,
      [&](DcmDataset& response_identifier) {
        std::string text = json::serialize(dicom_json::dataset_to_json(response_identifier));
        text.shrink_to_fit();
        studies.push_back(json::Serialized{std::move(text)});
      },
      write_event_line, net::FindLimit{limit, net::CancelReason::RequestLimit});

  json::Object result;
  result.set("status", net::job_status(outcome));
  result.set("studies", std::move(studies));
  return result;
}

}  // namespace vorlane::commands
