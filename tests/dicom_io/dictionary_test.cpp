// SPDX-License-Identifier: GPL-2.0-or-later
// The data dictionary a run gets from the built-in table holds exactly what the toolkit reads
// from its dictionary files: every entry with its VR, keyword, VM, version, ranges and private
// creator, and the entries of tag ranges in the order they are searched.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dctag.h>

#include "dicom_io/dictionary.h"
#include "platform/os.h"

namespace {

std::string describe(const DcmDictEntry& entry) {
  std::ostringstream out;
  out << std::hex << entry.getGroup() << '-' << entry.getUpperGroup() << ',' << entry.getElement() << '-'
      << entry.getUpperElement() << std::dec << ' ' << entry.getVR().getVRName() << ' ' << entry.getTagName() << ' '
      << entry.getVMMin() << '-' << entry.getVMMax() << ' ' << (entry.getStandardVersion() ? entry.getStandardVersion() : "")
      << ' ' << entry.getGroupRangeRestriction() << entry.getElementRangeRestriction() << " creator "
      << (entry.getPrivateCreator() ? entry.getPrivateCreator() : "(none)");
  return out.str();
}

// The unique entries by key and creator, then the range entries in search order.
std::vector<std::string> contents(DcmDataDictionary& dictionary) {
  std::vector<std::string> unique;
  for (DcmHashDictIterator entry = dictionary.normalBegin(); entry != dictionary.normalEnd(); ++entry) {
    unique.push_back(describe(**entry));
  }
  std::sort(unique.begin(), unique.end());
  for (DcmDictEntryListIterator entry = dictionary.repeatingBegin(); entry != dictionary.repeatingEnd(); ++entry) {
    unique.push_back("range " + describe(**entry));
  }
  return unique;
}

TEST(DataDictionary, HoldsWhatTheToolkitReadsFromItsFiles) {
  vorlane::platform::remove_environment_variable(DCM_DICT_ENVIRONMENT_VARIABLE);
  vorlane::dicom_io::load_data_dictionary();
  // The variable that kept the toolkit from reading its files is gone again.
  EXPECT_FALSE(vorlane::platform::environment_variable(DCM_DICT_ENVIRONMENT_VARIABLE));

  // What the toolkit reads from its files, the way it reads them on first use.
  DcmDataDictionary from_files(OFFalse, OFFalse);
  std::string paths = DCM_DICT_DEFAULT_PATH;
  std::size_t start = 0;
  for (std::size_t end; start <= paths.size(); start = end + 1) {
    end = paths.find(ENVIRONMENT_PATH_SEPARATOR, start);
    if (end == std::string::npos) end = paths.size();
    const std::string file = paths.substr(start, end - start);
    if (!file.empty()) {
      ASSERT_TRUE(from_files.loadDictionary(file.c_str())) << file;
    }
  }

  DcmDataDictionary& loaded = dcmDataDict.wrlock();
  const std::vector<std::string> ours = contents(loaded), theirs = contents(from_files);
  const int entries = loaded.numberOfEntries();
  dcmDataDict.wrunlock();
  EXPECT_GT(entries, 4000);
  ASSERT_EQ(ours.size(), theirs.size());
  for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], theirs[i]) << "entry " << i;

  // The lookups the commands make: a keyword, a repeating group, a private tag by its creator.
  EXPECT_EQ(DcmTag(0x0010, 0x0010).getEVR(), EVR_PN);
  EXPECT_STREQ(DcmTag(0x0010, 0x0010).getTagName(), "PatientName");
  EXPECT_EQ(DcmTag(0x6002, 0x3000).getEVR(), EVR_ox);
  EXPECT_STREQ(DcmTag(0x6002, 0x3000).getTagName(), "OverlayData");
  const DcmDictEntry* private_entry = nullptr;
  {
    const DcmDataDictionary& dictionary = dcmDataDict.rdlock();
    for (DcmHashDictIterator entry = const_cast<DcmDataDictionary&>(dictionary).normalBegin();
         entry != const_cast<DcmDataDictionary&>(dictionary).normalEnd() && private_entry == nullptr; ++entry) {
      if ((*entry)->getPrivateCreator() != nullptr) private_entry = *entry;
    }
    dcmDataDict.rdunlock();
  }
  ASSERT_NE(private_entry, nullptr);
  DcmTag private_tag(private_entry->getKey(), private_entry->getPrivateCreator());
  EXPECT_EQ(private_tag.getEVR(), private_entry->getEVR());
  EXPECT_STREQ(private_tag.getTagName(), private_entry->getTagName());
}

}  // namespace
