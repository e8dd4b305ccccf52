// SPDX-License-Identifier: GPL-2.0-or-later
// The door's writer makes Part 10 files its own reader takes back, whatever was read before.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "dicom_io/files.h"
#include "platform/os.h"
#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;

// A file whose meta information holds an element of group 0000 among its own: the toolkit's
// reader keeps it there, and written as it stands it would come first after "DICM", where a
// reader takes it for the start of a data set without meta information.
TEST(DicomFiles, AMetaElementOutsideGroup0002IsRefusedRatherThanWritten) {
  const test_support::ScratchDirectory directory;
  DcmFileFormat original;
  original.getDataset()->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  original.getDataset()->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5");
  const fs::path damaged = directory.path() / "damaged.dcm";
  ASSERT_TRUE(original.saveFile(damaged.c_str(), EXS_LittleEndianExplicit).good());
  {
    // ImplementationVersionName (0002,0013) becomes (0000,0013).
    std::fstream bytes(damaged, std::ios::in | std::ios::out | std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(bytes)), std::istreambuf_iterator<char>());
    const std::size_t at = content.find(std::string("\x02\x00\x13\x00SH", 6));
    ASSERT_NE(at, std::string::npos);
    bytes.seekp(static_cast<std::streamoff>(at));
    bytes.write("\x00\x00", 2);
  }
  const auto file = vorlane::dicom_io::read_file(damaged, "test file");
  const fs::path target = directory.path() / "written.dcm";
  vorlane::platform::PendingFile out(target);
  try {
    vorlane::dicom_io::write_file(*file, out);
    ADD_FAILURE() << "written";
  } catch (const vorlane::dicom_io::Error& error) {
    EXPECT_NE(std::string(error.what()).find("(0000,0013)"), std::string::npos) << error.what();
  }

  // Without the stray element the same data set writes, and reads back.
  file->getMetaInfo()->findAndDeleteElement(DcmTagKey(0x0000, 0x0013));
  vorlane::platform::PendingFile again(target);
  vorlane::dicom_io::write_file(*file, again);
  again.publish();
  EXPECT_NO_THROW(vorlane::dicom_io::read_file(target, "written file"));
}

}  // namespace
