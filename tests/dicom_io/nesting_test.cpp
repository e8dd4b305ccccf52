// SPDX-License-Identifier: GPL-2.0-or-later
// Deep nesting found without recursion: the limit holds in every encoding, a depth real data
// uses passes, and a template file nested deeper fails "convert" cleanly instead of crashing it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "deep_nesting.h"
#include "dicom_io/nesting.h"
#include "json/json.h"
#include "pdf_writer.h"
#include "scratch_directory.h"
#include "vorlane/base.h"
#include "vorlane/encaps_pdf.h"
#include "vorlane/error.h"
#include "worker_process.h"

namespace {

namespace fs = std::filesystem;
using vorlane::dicom_io::check_sequence_nesting;
using vorlane::dicom_io::MAX_SEQUENCE_DEPTH;
using vorlane::dicom_io::NestingError;
using test_support::Nesting;
using test_support::nested_sequences;

TEST(SequenceNesting, TheLimitHoldsInEveryEncoding) {
  struct Case {
    unsigned depth;
    bool refused;
  };
  for (const bool explicit_vr : {true, false}) {
    for (const bool defined_lengths : {false, true}) {
      for (const Case c : {Case{1, false}, Case{MAX_SEQUENCE_DEPTH, false}, Case{MAX_SEQUENCE_DEPTH + 1, true},
                           Case{20000, true}}) {
        SCOPED_TRACE(std::to_string(c.depth) + (explicit_vr ? " explicit" : " implicit") +
                     (defined_lengths ? " defined" : " undefined"));
        const std::string bytes = nested_sequences(Nesting{c.depth, explicit_vr, defined_lengths});
        const E_TransferSyntax syntax = explicit_vr ? EXS_LittleEndianExplicit : EXS_LittleEndianImplicit;
        if (c.refused) {
          EXPECT_THROW(check_sequence_nesting(bytes.data(), bytes.size(), syntax), NestingError);
        } else {
          EXPECT_NO_THROW(check_sequence_nesting(bytes.data(), bytes.size(), syntax));
        }
      }
    }
  }
}

// A data set as the toolkit writes it, with sequences a few levels deep, elements after them,
// encapsulated pixel data and an unknown element of undefined length, passes in each syntax.
TEST(SequenceNesting, DataAsTheToolkitWritesItPasses) {
  DcmDataset dataset;
  dataset.putAndInsertString(DCM_PatientName, "DOE^JANE");
  DcmItem* item = nullptr;
  ASSERT_TRUE(dataset.findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, item).good());
  for (int level = 0; level < 5; ++level) {
    item->putAndInsertString(DCM_SeriesInstanceUID, "1.2.3");
    DcmItem* inner = nullptr;
    ASSERT_TRUE(item->findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, inner).good());
    item = inner;
  }
  dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.3.4");
  for (const E_TransferSyntax syntax : {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit, EXS_BigEndianExplicit,
                                        EXS_DeflatedLittleEndianExplicit}) {
    for (const E_EncodingType lengths : {EET_UndefinedLength, EET_ExplicitLength}) {
      SCOPED_TRACE(DcmXfer(syntax).getXferName());
      std::string bytes(1 << 16, '\0');
      DcmOutputBufferStream out(bytes.data(), bytes.size());
      if (DcmXfer(syntax).getStreamCompression() != ESC_none) {
        ASSERT_TRUE(out.installCompressionFilter(DcmXfer(syntax).getStreamCompression()).good());
      }
      dataset.transferInit();
      ASSERT_TRUE(dataset.write(out, syntax, lengths, nullptr).good());
      dataset.transferEnd();
      out.flush();
      void* buffer = nullptr;
      offile_off_t length = 0;
      out.flushBuffer(buffer, length);
      EXPECT_NO_THROW(check_sequence_nesting(bytes.data(), static_cast<std::size_t>(length), syntax));
      EXPECT_THROW(check_sequence_nesting(bytes.data(), static_cast<std::size_t>(length), syntax, 5), NestingError);
    }
  }
}

// A template file whose data set ends in `depth` nested sequences.
fs::path deep_template(const fs::path& directory, unsigned depth) {
  DcmFileFormat file;
  file.getDataset()->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  file.getDataset()->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.10.999.5.1");
  const fs::path path = directory / "template,1.2.3.dcm";
  EXPECT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
  // (0008,1115) sorts after every element above, so the data set stays in tag order.
  std::ofstream(path, std::ios::binary | std::ios::app) << nested_sequences(Nesting{depth, true, false});
  return path;
}

TEST(SequenceNesting, ADeeplyNestedTemplateFileFailsCleanly) {
  const test_support::ScratchDirectory directory;
  const fs::path shallow = deep_template(directory.path(), 3);
  EXPECT_TRUE(vorlane::BaseConverter::check_valid_dcm(shallow));
  const fs::path deep = deep_template(directory.path(), 20000);
  // A library user catches it as the library's own error, which says why.
  const auto expect_nesting_failure = [](const auto& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const vorlane::Error& error) {
      EXPECT_NE(std::string(error.what()).find("nests sequences deeper than 100 levels"), std::string::npos)
          << error.what();
    }
  };
  expect_nesting_failure([&] { vorlane::BaseConverter::check_valid_dcm(deep); });
  vorlane::EncapsPdfConverter converter;
  auto page = vorlane::BaseConverter::_get_dicom_body(converter._get_dicom_meta());
  expect_nesting_failure([&] { converter.personalize_dcm(deep, *page); });

  // The whole "convert" job: a failed run with its message, no crash.
  const fs::path pdf = directory.path() / "report.pdf";
  test_support::write_pdf(pdf, test_support::PdfDocument{{test_support::PdfPage{}}});
  const std::string prefix = directory.path().string() + "/";
  const vorlane::json::Object request{{"documentPath", pdf.string()}, {"path", prefix}, {"uid", "1.2.3"}};
  const auto run = test_support::run_worker("convert", vorlane::json::serialize(request));
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_FALSE(run.result());
  EXPECT_NE(run.err.find("nests sequences deeper than 100 levels"), std::string::npos) << run.err;
}

}  // namespace

namespace {

// Values of the fixed-size VRs whose length is no whole number of their values, in explicit VR
// (the VR as written) and in implicit VR (the VR the dictionary names), at the top and inside a
// sequence of either length form; the right lengths and the VRs of variable length pass.
TEST(ValueLengths, AValueThatIsNoWholeNumberOfItsValuesIsNamed) {
  auto put16 = [](std::string& out, unsigned value) { out += {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)}; };
  auto put32 = [&](std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
  };
  // (gggg,eeee) with its value, in explicit VR or implicit VR.
  auto element = [&](bool explicit_vr, unsigned group, unsigned number, const char* vr, const std::string& value) {
    std::string out;
    put16(out, group);
    put16(out, number);
    if (explicit_vr && std::string(vr) == "OW") {
      out += std::string("OW\0\0", 4);
      put32(out, static_cast<std::uint32_t>(value.size()));
    } else if (explicit_vr) {
      out += std::string(vr, 2);
      put16(out, static_cast<unsigned>(value.size()));
    } else {
      put32(out, static_cast<std::uint32_t>(value.size()));
    }
    return out + value;
  };
  // (0008,1115) holding one item with `content`, of defined or undefined lengths.
  auto sequence = [&](bool explicit_vr, bool defined, const std::string& content) {
    std::string item;
    put16(item, 0xFFFE);
    put16(item, 0xE000);
    put32(item, defined ? static_cast<std::uint32_t>(content.size()) : 0xFFFFFFFF);
    item += content;
    if (!defined) item += std::string("\xfe\xff\x0d\xe0\x00\x00\x00\x00", 8);
    std::string out;
    put16(out, 0x0008);
    put16(out, 0x1115);
    if (explicit_vr) out += std::string("SQ\0\0", 4);
    put32(out, defined ? static_cast<std::uint32_t>(item.size()) : 0xFFFFFFFF);
    out += item;
    if (!defined) out += std::string("\xfe\xff\xdd\xe0\x00\x00\x00\x00", 8);
    return out;
  };
  struct Case {
    const char* name;
    std::string value;        // the element: US (0028,0010), AT (0028,0009), FD (0018,9087), OW (0028,1201)
    const char* named;        // what the error names; nullptr when the value fits
  };
  for (const bool explicit_vr : {true, false}) {
    SCOPED_TRACE(explicit_vr ? "explicit VR" : "implicit VR");
    const std::vector<Case> cases = {
        {"US of 3 bytes", element(explicit_vr, 0x0028, 0x0010, "US", "\x01\x02\x03"), "(0028,0010) US of 3 bytes"},
        {"AT of 2 bytes", element(explicit_vr, 0x0028, 0x0009, "AT", std::string("\x28\x00", 2)), "(0028,0009) AT of 2 bytes"},
        {"FD of 12 bytes", element(explicit_vr, 0x0018, 0x9087, "FD", std::string(12, '\0')), "FD of 12 bytes"},
        {"OW of 5 bytes", element(explicit_vr, 0x0028, 0x1201, "OW", std::string(5, '\0')), "OW of 5 bytes"},
        {"US of 3 bytes in a sequence of defined length",
         sequence(explicit_vr, true, element(explicit_vr, 0x0028, 0x0010, "US", "\x01\x02\x03")), "(0028,0010) US"},
        {"US of 3 bytes in a sequence of undefined length",
         sequence(explicit_vr, false, element(explicit_vr, 0x0028, 0x0010, "US", "\x01\x02\x03")), "(0028,0010) US"},
        {"the right lengths", element(explicit_vr, 0x0028, 0x0010, "US", "\x01\x02\x03\x04") +
                                  element(explicit_vr, 0x0028, 0x0009, "AT", std::string("\x28\x00\x10\x00", 4)) +
                                  sequence(explicit_vr, false, element(explicit_vr, 0x0018, 0x9087, "FD", std::string(16, '\0'))),
         nullptr},
        {"text of odd length", element(explicit_vr, 0x0010, 0x0010, "PN", "DOE"), nullptr},
    };
    const E_TransferSyntax syntax = explicit_vr ? EXS_LittleEndianExplicit : EXS_LittleEndianImplicit;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.named == nullptr) {
        EXPECT_NO_THROW(vorlane::dicom_io::check_value_lengths(c.value.data(), c.value.size(), syntax));
        continue;
      }
      try {
        vorlane::dicom_io::check_value_lengths(c.value.data(), c.value.size(), syntax);
        ADD_FAILURE() << "not refused";
      } catch (const vorlane::dicom_io::ValueLengthError& error) {
        EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
      }
    }
  }
}

}  // namespace

namespace {

using vorlane::dicom_io::check_value_lengths;
using vorlane::dicom_io::DatasetSizeError;
using vorlane::dicom_io::ReceivedDatasetStream;
using vorlane::dicom_io::ValueLengthError;

void put16(std::string& out, unsigned value) { out += {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)}; }

// (gggg,eeee) with its value, in explicit VR (short or long length form, as the VR has it) or
// implicit VR.
std::string element(bool explicit_vr, unsigned group, unsigned number, const char* vr, const std::string& value) {
  std::string out;
  put16(out, group);
  put16(out, number);
  const std::string name(vr, 2);
  if (explicit_vr && (name == "UT" || name == "OB" || name == "UN")) {
    out += name + std::string(2, '\0');
    put16(out, value.size() & 0xFFFF);
    put16(out, static_cast<unsigned>(value.size() >> 16));
  } else if (explicit_vr) {
    out += name;
    put16(out, static_cast<unsigned>(value.size()));
  } else {
    put16(out, value.size() & 0xFFFF);
    put16(out, static_cast<unsigned>(value.size() >> 16));
  }
  return out + value;
}

std::string repeated(const std::string& part, std::size_t count, const std::string& between = "") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i > 0 ? between : "") + part;
  return out;
}

// Each text value is held to its VR's longest: in bytes for the VRs of the default repertoire,
// in characters of up to four bytes for those whose set the data set chooses, per value of a
// multi-valued element and per component group of a person name.
TEST(ValueLengths, ATextValueLongerThanItsVrAllowsIsNamed) {
  const std::string clef = "\xF0\x9D\x84\x9E";  // one character, four bytes in UTF-8
  struct Case {
    const char* name;
    bool explicit_vr;
    std::string value;
    const char* named;  // nullptr when it fits
  };
  const std::vector<Case> cases = {
      {"LO of 64 characters", true, element(true, 0x0010, 0x0020, "LO", std::string(64, 'A')), nullptr},
      {"LO of 64 four-byte characters", true, element(true, 0x0010, 0x0020, "LO", repeated(clef, 64)), nullptr},
      {"LO of 257 bytes", true, element(true, 0x0010, 0x0020, "LO", std::string(257, 'A') + " "),
       "(0010,0020) LO with a value of more than 256 bytes"},
      {"LO of three values of 200 bytes", true,
       element(true, 0x0010, 0x1000, "LO", repeated(std::string(200, 'A'), 3, "\\") + " "), nullptr},
      {"LO of 300 bytes in implicit VR", false, element(false, 0x0010, 0x0020, "LO", std::string(300, 'A')),
       "(0010,0020) LO"},
      {"UI of 66 bytes", true, element(true, 0x0020, 0x000D, "UI", "1." + std::string(64, '2')), "(0020,000d) UI"},
      {"UI of 64 bytes", true, element(true, 0x0020, 0x000D, "UI", "1." + std::string(62, '2')), nullptr},
      {"CS of 18 bytes", true, element(true, 0x0008, 0x0060, "CS", std::string(18, 'A')), "(0008,0060) CS"},
      {"character sets", true, element(true, 0x0008, 0x0005, "CS", "ISO 2022 IR 6\\ISO 2022 IR 87"), nullptr},
      {"DA range as a query has it", true, element(true, 0x0008, 0x0020, "DA", "20200101-20201231 "), nullptr},
      {"PN of three groups of 200 bytes", true,
       element(true, 0x0010, 0x0010, "PN", repeated(std::string(200, 'A'), 3, "=")), nullptr},
      {"PN of one group of 300 bytes", true, element(true, 0x0010, 0x0010, "PN", std::string(300, 'A')),
       "(0010,0010) PN"},
      {"ST of 5000 bytes, backslashes and all", true,
       element(true, 0x0008, 0x0081, "ST", repeated(std::string(99, 'A'), 50, "\\")), "(0008,0081) ST"},
      {"UT of 100000 bytes", true, element(true, 0x0040, 0xA160, "UT", std::string(100000, 'A')), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const E_TransferSyntax syntax = c.explicit_vr ? EXS_LittleEndianExplicit : EXS_LittleEndianImplicit;
    if (c.named == nullptr) {
      EXPECT_NO_THROW(check_value_lengths(c.value.data(), c.value.size(), syntax));
      continue;
    }
    try {
      check_value_lengths(c.value.data(), c.value.size(), syntax);
      ADD_FAILURE() << "not refused";
    } catch (const ValueLengthError& error) {
      EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
    }
  }
}

// A data set that arrives in pieces of any size is checked as the whole would be; the first
// fault stops the stream at once (it takes nothing more and says so once), and a data set
// larger than the stream's ceiling is refused before more than the ceiling is kept.
TEST(ReceivedDataset, PiecesAreCheckedAsTheyComeAndTheFirstFaultStopsTheStream) {
  const std::string good = element(true, 0x0008, 0x0052, "CS", "STUDY ") +
                           element(true, 0x0010, 0x0010, "PN", "DOE^JANE") +
                           element(true, 0x0042, 0x0011, "OB", std::string(3000, '\x01'));
  const std::string too_long = element(true, 0x0008, 0x0052, "CS", "STUDY ") +
                               element(true, 0x0010, 0x0020, "LO", std::string(4000, 'A'));
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t ceiling;
    bool fits;
  };
  for (const Case& c : {Case{"a data set that fits", good, 1 << 20, true},
                        Case{"a value too long", too_long, 1 << 20, false},
                        Case{"larger than the ceiling", good, 2000, false},
                        Case{"cut short in a value", good.substr(0, good.size() - 10), 1 << 20, false}}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      int refusals = 0;
      ReceivedDatasetStream stream(EXS_LittleEndianExplicit, [&refusals] { ++refusals; }, c.ceiling);
      std::size_t taken = 0;
      for (std::size_t at = 0; at < c.bytes.size() && stream.good(); at += piece) {
        const std::size_t size = std::min(piece, c.bytes.size() - at);
        if (stream.write(c.bytes.data() + at, static_cast<offile_off_t>(size)) == static_cast<offile_off_t>(size)) {
          taken += size;
        }
      }
      if (c.fits) {
        EXPECT_EQ(stream.finish(), c.bytes);
        EXPECT_EQ(refusals, 0);
        continue;
      }
      EXPECT_THROW(stream.finish(), vorlane::dicom_io::Error);
      if (std::string(c.name) == "cut short in a value") continue;  // found only at the end
      EXPECT_FALSE(stream.good());
      EXPECT_TRUE(stream.refused());
      EXPECT_EQ(refusals, 1);
      EXPECT_LE(taken, c.ceiling == 2000 ? std::size_t{2000} : std::size_t{300}) << "stopped at the first fault";
      if (c.ceiling == 2000) {
        EXPECT_THROW(stream.finish(), DatasetSizeError);
      }
    }
  }
}

}  // namespace
