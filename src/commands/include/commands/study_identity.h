// SPDX-License-Identifier: GPL-2.0-or-later
// What of a study's identity the template carries beyond the converter's default fields.
#pragma once

#include <string>
#include <vector>

namespace vorlane::commands {

// The other attributes of the patient and the study that every instance of the study carries
// (Type 2, present even when empty), by data dictionary keyword: "template" asks the peer for
// each, and "convert" copies onto the pages those the template file holds. A template written
// before the query asked for them lacks some; the pages then carry those empty.
inline const std::vector<std::string> STUDY_IDENTITY_FIELDS = {
    "AccessionNumber", "PatientBirthDate", "StudyDate", "StudyTime", "ReferringPhysicianName", "StudyID"};

}  // namespace vorlane::commands
