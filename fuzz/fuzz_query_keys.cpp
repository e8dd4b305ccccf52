// SPDX-License-Identifier: GPL-2.0-or-later
// A host's "tags" member of arbitrary JSON turned into a C-FIND identifier. Whatever the text,
// the builder either gives an identifier that the toolkit can encode for the wire, or fails
// with a std::runtime_error; nothing else may happen.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/oflog/oflog.h>

#include "json/json.h"
#include "dicom_json/query_keys.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorlane::json::Value tags;
  try {
    tags = vorlane::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vorlane::json::ParseError&) {
    return 0;
  }
  DcmDataset identifier;
  try {
    vorlane::dicom_json::add_query_keys(tags, identifier);
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (E_TransferSyntax syntax : {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit}) {
    std::vector<char> buffer(identifier.calcElementLength(syntax, EET_ExplicitLength) + 1024);
    DcmOutputBufferStream out(buffer.data(), buffer.size());
    identifier.transferInit();
    const OFCondition status = identifier.write(out, syntax, EET_ExplicitLength, nullptr);
    identifier.transferEnd();
    if (status.bad()) std::abort();
  }
  return 0;
}
