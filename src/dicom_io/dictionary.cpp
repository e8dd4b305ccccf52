// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_io/dictionary.h"

#include <optional>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>

#include "platform/os.h"

#if VORLANE_DICTIONARY_TABLE
#include "dictionary_table.h"
#endif

namespace vorlane::dicom_io {
namespace {

#if VORLANE_DICTIONARY_TABLE
void fill_from_table(const std::optional<std::string>& previous) {
  // The toolkit makes its dictionary on first use and then reads the files DCMDICTPATH names,
  // or its default files when that is unset or empty. A list of empty names reads none; the
  // variable is gone again before anything the run starts could inherit it.
  platform::set_environment_variable(DCM_DICT_ENVIRONMENT_VARIABLE, std::string(1, ENVIRONMENT_PATH_SEPARATOR));
  DcmDataDictionary& dictionary = dcmDataDict.wrlock();
  if (previous) {
    platform::set_environment_variable(DCM_DICT_ENVIRONMENT_VARIABLE, *previous);
  } else {
    platform::remove_environment_variable(DCM_DICT_ENVIRONMENT_VARIABLE);
  }
  auto text = [](std::uint32_t offset) { return offset == NO_TEXT ? nullptr : DICTIONARY_TEXTS + offset; };
  if (dictionary.numberOfEntries() == 0) {
    for (std::size_t i = 0; i < DICTIONARY_ROW_COUNT; ++i) {
      const DictionaryRow& row = DICTIONARY_ROWS[i];
      // The dictionary takes ownership of the entry; the texts stay in the table.
      auto* entry = new DcmDictEntry(row.group, row.element, row.upper_group, row.upper_element, DcmVR(row.vr),
                                     text(row.keyword), row.vm_min, row.vm_max, text(row.standard_version), OFFalse,
                                     text(row.private_creator));
      entry->setGroupRangeRestriction(row.group_restriction);
      entry->setElementRangeRestriction(row.element_restriction);
      dictionary.addEntry(entry);
    }
  }
  dcmDataDict.wrunlock();
}
#endif

}  // namespace

void load_data_dictionary() {
  static const bool loaded = [] {
#if VORLANE_DICTIONARY_TABLE
    const std::optional<std::string> named = platform::environment_variable(DCM_DICT_ENVIRONMENT_VARIABLE);
    if (!named || named->empty()) {
      fill_from_table(named);
      return true;
    }
#endif
    dcmDataDict.rdlock();
    dcmDataDict.rdunlock();
    return true;
  }();
  (void)loaded;
}

}  // namespace vorlane::dicom_io
