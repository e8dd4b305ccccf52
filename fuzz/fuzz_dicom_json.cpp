// SPDX-License-Identifier: GPL-2.0-or-later
// A data set of arbitrary bytes, as a peer might send it in a C-FIND response, turned into a
// DICOM JSON match object. The first byte picks the transfer syntax the rest is read in;
// whatever data set the toolkit reads from it must convert without a crash or an exception,
// and the result must serialise.
//
// The bytes are read from a file rather than from memory: the toolkit's memory stream
// allocates a value's declared length (up to 4 GB) before it finds that the stream ends
// early, which makes each such input cost seconds; from a file it sees the end first. The
// parser is the same.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/oflog/oflog.h>

#include "json/json.h"
#include "dicom_json/dicom_json.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch_file() {
  static const fs::path path = [] {
    const char* base = std::getenv("TMPDIR");
    fs::path directory = fs::path(base != nullptr ? base : "/tmp") / ("vorlane-fuzz-json-" + std::to_string(getpid()));
    fs::create_directories(directory);
    return directory / "identifier.bin";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
  std::cerr.setstate(std::ios::failbit);  // warnings about undecodable character sets
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr E_TransferSyntax syntaxes[] = {EXS_LittleEndianImplicit, EXS_LittleEndianExplicit,
                                                  EXS_BigEndianExplicit};
  const E_TransferSyntax syntax = syntaxes[data[0] % 3];
  {
    std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  DcmDataset dataset;
  // The network layer hands on no identifier whose stream failed to parse; one that parses,
  // however odd its values, is what a match holds.
  if (dataset.loadFile(scratch_file().c_str(), syntax, EGL_noChange, DCM_MaxReadLength).bad()) return 0;
  try {
    const vorlane::json::Value match = vorlane::dicom_json::dataset_to_json(dataset);
    const std::string text = vorlane::json::serialize(match);
    if (!vorlane::json::parse(text).is_object()) std::abort();
  } catch (const std::exception&) {
    std::abort();  // the conversion promises not to throw
  }
  return 0;
}
