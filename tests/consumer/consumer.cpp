// SPDX-License-Identifier: GPL-2.0-or-later
// Converts one PDF with both of the library's converters and reads every file written back:
//   vorlane_consumer REPORT.pdf
// Prints the library's version, then one line per file: its path, SOP class and size in pixels
// (0x0 for an Encapsulated PDF). Exits 1 with the error on standard error when anything fails,
// naming vorlane::Error when the library threw one.
#include <vorlane/version.h>
#include <vorlane/vorlane.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void describe(const std::filesystem::path& path) {
  DcmFileFormat file;
  if (file.loadFile(path.c_str()).bad()) throw std::runtime_error("cannot read back " + path.string());
  OFString sop_class;
  Uint16 rows = 0;
  Uint16 columns = 0;
  file.getDataset()->findAndGetOFString(DCM_SOPClassUID, sop_class);
  file.getDataset()->findAndGetUint16(DCM_Rows, rows);
  file.getDataset()->findAndGetUint16(DCM_Columns, columns);
  std::printf("%s %s %ux%u\n", path.string().c_str(), sop_class.c_str(), static_cast<unsigned>(columns),
              static_cast<unsigned>(rows));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorlane_consumer REPORT.pdf\n");
    return 2;
  }
  try {
    const std::filesystem::path pdf = argv[1];
    std::printf("vorlane %s\n", vorlane::VERSION);
    std::vector<std::filesystem::path> written = vorlane::RgbScConverter(72).run(pdf);
    for (const auto& path : vorlane::EncapsPdfConverter().run(pdf, {}, "_document.dcm")) written.push_back(path);
    for (const auto& path : written) describe(path);
    return 0;
  } catch (const vorlane::Error& error) {
    // Caught by its own type: the library's exceptions keep their type across the shared
    // library's boundary.
    std::fprintf(stderr, "vorlane_consumer: vorlane::Error: %s\n", error.what());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vorlane_consumer: %s\n", error.what());
    return 1;
  }
}
