// SPDX-License-Identifier: GPL-2.0-or-later
// The toolkit's data dictionary as static data, written at build time by make_dictionary_table.
#pragma once

#include <cstddef>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdicent.h>

namespace vorlane::dicom_io {

struct DictionaryRow {
  Uint16 group, element, upper_group, upper_element;
  DcmEVR vr;
  const char* keyword;
  int vm_min, vm_max;
  const char* standard_version;
  DcmDictRangeRestriction group_restriction, element_restriction;
  const char* private_creator;  // nullptr for a standard attribute
};

extern const DictionaryRow DICTIONARY_ROWS[];
extern const std::size_t DICTIONARY_ROW_COUNT;

}  // namespace vorlane::dicom_io
