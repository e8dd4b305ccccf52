// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_io/elements.h"

#include "dicom_io/error.h"

namespace vorlane::dicom_io {

void insert_owned(DcmItem& item, std::unique_ptr<DcmElement> element, const std::string& what) {
  const OFCondition inserted = item.insert(element.get(), OFTrue);
  if (inserted.bad()) throw Error("cannot set " + what + ": " + inserted.text());
  element.release();  // the item owns it now
}

void insert_copy(DcmItem& item, const DcmElement& element, const std::string& what) {
  insert_owned(item, std::unique_ptr<DcmElement>(static_cast<DcmElement*>(element.clone())), what);
}

void move_elements(DcmItem& from, DcmItem& to, const std::string& what) {
  while (from.card() > 0) insert_owned(to, std::unique_ptr<DcmElement>(from.remove(0UL)), what);
}

}  // namespace vorlane::dicom_io
