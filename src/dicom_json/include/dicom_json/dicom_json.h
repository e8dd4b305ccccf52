// SPDX-License-Identifier: GPL-2.0-or-later
// A data set in the DICOM JSON Model, as "find" hands back each match.
#pragma once

#include "json/json.h"

class DcmItem;

namespace vorlane::dicom_json {

// One member per attribute, keyed by its tag as eight upper-case hexadecimal digits in
// ascending order; each an object with "vr" first, then "Value" (texts decoded into Unicode
// per the Specific Character Set, person names as objects, IS and DS as numbers, AT as text,
// sequences as arrays of such objects) or, for the binary VRs, "InlineBinary" (base64).
// An empty value has no "Value". A peer's value that is not a valid number for its VR is
// given as a string; nothing in the item makes this throw.
json::Value dataset_to_json(DcmItem& item);

}  // namespace vorlane::dicom_json
