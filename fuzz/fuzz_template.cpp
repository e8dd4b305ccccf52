// SPDX-License-Identifier: GPL-2.0-or-later
// Template files of arbitrary bytes, as a conversion meets them: the validity check, then,
// for what passes, personalisation of a fresh data set and writing it as a Part 10 file.
// Any of these may refuse the file with an exception; none may crash, and what is written
// must read back as DICOM.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/oflog.h>

#include "vorlane/base.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

class Converter : public vorlane::BaseConverter {
 public:
  using vorlane::BaseConverter::run;
  std::vector<fs::path> run(const fs::path&, const fs::path&, const std::string&, const OutputPath&) override {
    return {};
  }
};

const fs::path& scratch() { return fuzz_support::scratch_directory("template"); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The toolkit's own warnings about damaged files would drown the fuzzer's output.
  OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
  std::cerr.setstate(std::ios::failbit);  // the personalisation warnings, likewise
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path template_path = scratch() / "template.dcm";
  const fs::path output_path = scratch() / "output.dcm";
  {
    std::ofstream out(template_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    if (!vorlane::BaseConverter::check_valid_dcm(template_path)) return 0;
    Converter converter;
    auto file = vorlane::BaseConverter::_get_dicom_body(vorlane::BaseConverter::_get_dicom_meta());
    converter.personalize_dcm(template_path, *file);
    vorlane::BaseConverter::_store_ds(output_path, *file);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (!vorlane::BaseConverter::check_valid_dcm(output_path)) std::abort();
  return 0;
}
