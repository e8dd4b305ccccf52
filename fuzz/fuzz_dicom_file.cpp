// SPDX-License-Identifier: GPL-2.0-or-later
// Files of arbitrary bytes given to the DICOM door's reader, as a template or an upload meets
// them: read in full or with large values left in the file. The reader may refuse a file with
// its error, whatever the file holds (sequences nested any depth, lengths past the end); it may
// not crash. What it reads must write as a Part 10 file that reads back.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

#include "dicom_io/files.h"
#include "scratch.h"
#include "platform/os.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() { return fuzz_support::scratch_directory("dicom-file"); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The toolkit's own warnings about damaged files would drown the fuzzer's output.
  OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path input = scratch() / "input.dcm";
  const fs::path output = scratch() / "output.dcm";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // The last byte picks the reading: every value, or values above 1024 bytes left in the file
  // (as the validity check reads a template).
  const std::uint32_t max_read_length =
      size > 0 && data[size - 1] % 2 == 0 ? vorlane::dicom_io::READ_ALL_VALUES : std::uint32_t{1024};
  std::unique_ptr<DcmFileFormat> file;
  try {
    file = vorlane::dicom_io::read_file(input, "fuzz input", max_read_length);
  } catch (const vorlane::dicom_io::Error&) {
    return 0;
  }
  try {
    vorlane::platform::PendingFile written(output);
    vorlane::dicom_io::write_file(*file, written);
    written.publish();
  } catch (const std::runtime_error&) {
    return 0;  // a data set the writer refuses (a value that does not fit its VR, say)
  }
  try {
    vorlane::dicom_io::read_file(output, "written file");
  } catch (const vorlane::dicom_io::Error&) {
    std::abort();  // we wrote a file that our own reader refuses
  }
  return 0;
}
