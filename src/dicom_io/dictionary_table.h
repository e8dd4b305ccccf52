// SPDX-License-Identifier: GPL-2.0-or-later
// The toolkit's data dictionary as static data, written at build time by make_dictionary_table.
#pragma once

#include <cstddef>
#include <cstdint>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdicent.h>

namespace vorlane::dicom_io {

// The texts are offsets into DICTIONARY_TEXTS (NO_TEXT for none), so that the table is plain
// read-only data that the loader does not relocate.
inline constexpr std::uint32_t NO_TEXT = 0xFFFFFFFFu;

struct DictionaryRow {
  Uint16 group, element, upper_group, upper_element;
  DcmEVR vr;
  std::uint32_t keyword;
  int vm_min, vm_max;
  std::uint32_t standard_version;
  DcmDictRangeRestriction group_restriction, element_restriction;
  std::uint32_t private_creator;  // NO_TEXT for a standard attribute
};

extern const DictionaryRow DICTIONARY_ROWS[];
extern const std::size_t DICTIONARY_ROW_COUNT;
extern const char DICTIONARY_TEXTS[];

}  // namespace vorlane::dicom_io
