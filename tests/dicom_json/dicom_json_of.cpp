// SPDX-License-Identifier: GPL-2.0-or-later
// dicom-json-of FILE...: each DICOM file's data set in the DICOM JSON Model, as "find" gives a
// match, one line per file (for the comparison with pydicom).
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <cstdio>
#include <iostream>

#include "dicom_json/dicom_json.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    DcmFileFormat file;
    if (file.loadFile(argv[i]).bad()) {
      std::cerr << "cannot read " << argv[i] << '\n';
      return 1;
    }
    std::cout << vorlane::json::serialize(vorlane::dicom_json::dataset_to_json(*file.getDataset())) << '\n';
  }
  return 0;
}
