// SPDX-License-Identifier: GPL-2.0-or-later
// Requests and data sets shared by the tests of the network commands.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>

#include "json/json.h"

namespace network_fixtures {

// The status texts a host reads, written out here rather than taken from the code under test.
inline constexpr const char* ASSOCIATION_TEXT = "Association rejected, aborted or never connected";
inline constexpr const char* TIMEOUT_TEXT = "Connection timed out, was aborted or received invalid response";

inline constexpr const char* CALLING_AE = "VORLANE";
inline constexpr const char* CALLED_AE = "PEER";

// The peer record for a scripted peer on 127.0.0.1. A short time-out keeps the fault tests
// quick; the peer answers well within it when it answers at all.
inline vorlane::json::Object peer_record(int port, int timeout_seconds = 2) {
  return vorlane::json::Object{{"aec", CALLING_AE}, {"aet", CALLED_AE}, {"host", "127.0.0.1"}, {"port", port},
                      {"timeout", timeout_seconds}};
}

inline std::shared_ptr<DcmDataset> data_set(std::initializer_list<std::pair<DcmTagKey, const char*>> elements) {
  auto result = std::make_shared<DcmDataset>();
  for (const auto& [tag, value] : elements) result->putAndInsertString(DcmTag(tag), value);
  return result;
}

// A study-level match as a peer returns it.
inline std::shared_ptr<DcmDataset> study_match(const char* patient_name, const char* study_uid) {
  return data_set({{DCM_QueryRetrieveLevel, "STUDY"},
                   {DCM_StudyInstanceUID, study_uid},
                   {DCM_PatientName, patient_name},
                   {DCM_PatientID, "PID-1"},
                   {DCM_PatientSex, "F"},
                   {DCM_AccessionNumber, "ACC-1"}});
}

// Each element of an item as "(gggg,eeee) VR value", in the item's order, for comparing what
// was sent or written with what was expected.
inline std::vector<std::string> describe(DcmItem& item) {
  std::vector<std::string> lines;
  for (unsigned long i = 0; i < item.card(); ++i) {
    DcmElement* element = item.getElement(i);
    OFString value;
    element->getOFStringArray(value);
    lines.push_back(std::string(element->getTag().toString().c_str()) + " " + DcmVR(element->getVR()).getVRName() +
                    " " + value.c_str());
  }
  return lines;
}

}  // namespace network_fixtures
