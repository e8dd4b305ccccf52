// SPDX-License-Identifier: GPL-2.0-or-later
// The host's query keys of a "find" request, turned into the elements of a C-FIND identifier.
#pragma once

#include "json/json.h"

class DcmItem;

namespace vorlane::dicom_json {

// Adds one element to `identifier` per member of `tags`, in the host's order.
//
// Each key is a tag as eight hexadecimal digits (group, then element) or a data dictionary
// keyword; each value an object with `vr` (a DICOM VR name) and `value`: a text (a backslash
// separates several values, an empty text asks only for the attribute to be returned), a
// number (its decimal text), an array (its elements joined by backslashes) or null (empty).
// Binary VRs and SQ take only an empty value. When (0008,0005) is among the keys, text values
// are encoded in the character set it names; without it, only ASCII text is accepted.
//
// Throws std::runtime_error naming the key for anything it cannot turn into an element.
void add_query_keys(const json::Value& tags, DcmItem& identifier);

}  // namespace vorlane::dicom_json
