// SPDX-License-Identifier: GPL-2.0-or-later
// The one way this project puts elements into DCMTK items: the item owns an element from the
// moment it is inserted, and an element the item refuses is freed, never leaked or left to
// the caller.
#pragma once

#include <memory>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>

namespace vorlane::dicom_io {

// Inserts `element` into `item`, replacing an element with the same tag. Throws
// vorlane::Error "cannot set <what>: <reason>" when the item refuses it.
void insert_owned(DcmItem& item, std::unique_ptr<DcmElement> element, const std::string& what);

// A deep copy of `element` inserted the same way.
void insert_copy(DcmItem& item, const DcmElement& element, const std::string& what);

// Moves every element of `from` into `to`, in order, leaving `from` empty.
void move_elements(DcmItem& from, DcmItem& to, const std::string& what);

}  // namespace vorlane::dicom_io
