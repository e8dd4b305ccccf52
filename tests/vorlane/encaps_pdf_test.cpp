// SPDX-License-Identifier: GPL-2.0-or-later
#include "vorlane/encaps_pdf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <dcmtk/dcmdata/dcdeftag.h>

#include "dicom_fixtures.h"
#include "scratch_directory.h"
#include "vorlane/vorlane.h"

namespace {

namespace fs = std::filesystem;
using test_support::Attributes;
using test_support::ScratchDirectory;
using test_support::raw_bytes;
using test_support::read_dicom;
using test_support::string_value;
using test_support::utf8_value;
using test_support::vr_of;
using test_support::write_template;

// Bytes that look like a PDF; the converter wraps any bytes unchanged, so `size` is exact.
std::string document_of_size(std::size_t size) {
  std::string bytes = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  while (bytes.size() < size) bytes.push_back(static_cast<char>('a' + bytes.size() % 26));
  bytes.resize(size);
  return bytes;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::vector<unsigned char> as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The tags and VRs of the items in order, as "gggg,eeee VR".
std::vector<std::string> layout_of(DcmItem& item) {
  std::vector<std::string> layout;
  for (unsigned long i = 0; i < item.card(); ++i) {
    DcmElement* element = item.getElement(i);
    char text[32];
    std::snprintf(text, sizeof text, "%04x,%04x %s", element->getGTag(), element->getETag(),
                  DcmVR(element->getVR()).getVRName());
    layout.emplace_back(text);
  }
  return layout;
}

const Attributes TEMPLATE = {
    {"SpecificCharacterSet", "ISO_IR 100"},
    {"PatientName", "Doe^Jane"},
    {"PatientID", "PID-0042"},
    {"PatientSex", "F"},
    {"StudyInstanceUID", "1.2.826.0.1.3680043.2.1125.1.42"},
};

TEST(EncapsPdfConverter, WritesTheEncapsulatedPdfTable) {
  ScratchDirectory dir;
  write_file(dir / "report.pdf", document_of_size(1000));
  write_template(dir / "template.dcm", TEMPLATE);
  vorlane::EncapsPdfConverter converter;
  const auto written = converter.run(dir / "report.pdf", dir / "template.dcm");
  ASSERT_EQ(written, std::vector<fs::path>{dir / "report.dcm"});

  auto file = read_dicom(written[0]);
  EXPECT_EQ(layout_of(*file->getMetaInfo()),
            (std::vector<std::string>{"0002,0000 UL", "0002,0001 OB", "0002,0002 UI", "0002,0003 UI", "0002,0010 UI",
                                      "0002,0012 UI", "0002,0013 SH"}));
  EXPECT_EQ(*raw_bytes(*file, "FileMetaInformationVersion"), (std::vector<unsigned char>{0x00, 0x01}));
  EXPECT_EQ(*string_value(*file, "MediaStorageSOPClassUID"), "1.2.840.10008.5.1.4.1.1.104.1");
  EXPECT_EQ(*string_value(*file, "MediaStorageSOPInstanceUID"), *string_value(*file, "SOPInstanceUID"));
  EXPECT_EQ(*string_value(*file, "TransferSyntaxUID"), "1.2.840.10008.1.2.1");
  EXPECT_EQ(*string_value(*file, "ImplementationClassUID"), "1.2.276.0.7230010.3.0.3.6.3");
  EXPECT_EQ(*string_value(*file, "ImplementationVersionName"), "vorlane");

  EXPECT_EQ(layout_of(*file->getDataset()),
            (std::vector<std::string>{"0008,0005 CS", "0008,0016 UI", "0008,0018 UI", "0008,0020 DA", "0008,0023 DA",
                                      "0008,002a DT", "0008,0030 TM", "0008,0033 TM", "0008,0050 SH", "0008,0060 CS",
                                      "0008,0064 CS", "0008,0070 LO", "0008,0090 PN", "0010,0010 PN", "0010,0020 LO",
                                      "0010,0030 DA", "0010,0040 CS", "0020,000d UI", "0020,000e UI", "0020,0010 SH",
                                      "0020,0011 IS", "0020,0013 IS", "0028,0301 CS", "0040,a043 SQ", "0042,0010 ST",
                                      "0042,0011 OB", "0042,0012 LO"}));
  // What a valid instance must carry beside the table: the document is its series' one
  // instance and names the patient; what the template lacks is present and empty.
  EXPECT_EQ(*string_value(*file, "SeriesNumber"), "1");
  EXPECT_EQ(*string_value(*file, "InstanceNumber"), "1");
  EXPECT_EQ(*string_value(*file, "BurnedInAnnotation"), "YES");
  for (const char* keyword : {"StudyDate", "StudyTime", "AccessionNumber", "ReferringPhysicianName", "StudyID",
                              "PatientBirthDate", "Manufacturer", "DocumentTitle", "AcquisitionDateTime"}) {
    EXPECT_EQ(*string_value(*file, keyword), "") << keyword;
  }
  EXPECT_EQ(*string_value(*file, "SpecificCharacterSet"), "ISO_IR 100");
  EXPECT_EQ(*string_value(*file, "SOPClassUID"), "1.2.840.10008.5.1.4.1.1.104.1");
  EXPECT_EQ(*string_value(*file, "Modality"), "DOC");
  EXPECT_EQ(*string_value(*file, "ConversionType"), "WSD");
  EXPECT_EQ(*string_value(*file, "PatientName"), "Doe^Jane");
  EXPECT_EQ(*string_value(*file, "PatientID"), "PID-0042");
  EXPECT_EQ(*string_value(*file, "PatientSex"), "F");
  EXPECT_EQ(*string_value(*file, "StudyInstanceUID"), "1.2.826.0.1.3680043.2.1125.1.42");
  EXPECT_EQ(*string_value(*file, "MIMETypeOfEncapsulatedDocument"), "application/pdf");
  EXPECT_EQ(*raw_bytes(*file, "EncapsulatedDocument"), as_bytes(document_of_size(1000)));
}

TEST(EncapsPdfConverter, OddLengthDocumentGetsOnePaddingByte) {
  ScratchDirectory dir;
  write_file(dir / "odd.pdf", document_of_size(1001));
  vorlane::EncapsPdfConverter converter;
  auto odd = read_dicom(converter.run(dir / "odd.pdf").at(0));
  auto expected = as_bytes(document_of_size(1001));
  expected.push_back(0x00);
  EXPECT_EQ(*raw_bytes(*odd, "EncapsulatedDocument"), expected);
}

// A PDF begins with "%PDF-", after at most a kilobyte of other bytes; anything else is refused
// before it is wrapped, and nothing is written.
TEST(EncapsPdfConverter, OnlyAFileThatStartsAsAPdfIsWrapped) {
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"empty file", "", false},
      {"text", "Befund: unauffaellig\n", false},
      {"header without its dash", "%PDF1.4\n" + std::string(2000, 'x'), false},
      {"header ending at byte 1024", std::string(1019, ' ') + "%PDF-1.7\n", true},
      {"header ending at byte 1025", std::string(1020, ' ') + "%PDF-1.7\n", false},
      {"header after 1 MB of other bytes", std::string(1 << 20, 'x') + "%PDF-1.7\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory dir;
    write_file(dir / "report.pdf", c.bytes);
    vorlane::EncapsPdfConverter converter;
    if (c.accepted) {
      auto file = read_dicom(converter.run(dir / "report.pdf").at(0));
      EXPECT_EQ(raw_bytes(*file, "EncapsulatedDocument")->size(), c.bytes.size() + c.bytes.size() % 2);
      continue;
    }
    try {
      converter.run(dir / "report.pdf");
      ADD_FAILURE() << "wrapped";
    } catch (const vorlane::Error& error) {
      EXPECT_EQ(std::string(error.what()), "cannot encapsulate " + (dir / "report.pdf").string() +
                                               ": not a PDF document (no \"%PDF-\" within its first 1024 bytes)");
    }
    EXPECT_FALSE(fs::exists(dir / "report.dcm"));
  }
}

TEST(EncapsPdfConverter, WithoutAUsableTemplateTheFileHoldsNoPatient) {
  ScratchDirectory dir;
  write_file(dir / "report.pdf", document_of_size(64));
  write_file(dir / "notes.dcm", "not a DICOM file, only named like one\n");
  vorlane::EncapsPdfConverter converter;
  for (const fs::path& template_path : {fs::path(), fs::path("."), dir / "notes.dcm"}) {
    testing::internal::CaptureStderr();
    auto file = read_dicom(converter.run(dir / "report.pdf", template_path).at(0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << template_path;
    for (const char* keyword : {"PatientName", "PatientID", "PatientSex", "StudyInstanceUID"}) {
      EXPECT_FALSE(string_value(*file, keyword).has_value()) << keyword << " with template " << template_path;
    }
    // A series of its own (a PACS refuses an instance without one), of which it is the one
    // instance.
    EXPECT_EQ(string_value(*file, "SeriesInstanceUID")->rfind("2.25.", 0), 0u);
    EXPECT_EQ(string_value(*file, "InstanceNumber"), "1");
  }
}

TEST(EncapsPdfConverter, NamesTheOutputAfterTheDocumentAndReplacesAnEarlierOne) {
  ScratchDirectory dir;
  write_file(dir / "report.v2.pdf", document_of_size(10));
  write_file(dir / ".pdf", document_of_size(10));
  write_file(dir / "report.v2.dcm", "an earlier file");
  vorlane::EncapsPdfConverter converter;
  EXPECT_EQ(converter.run(dir / "report.v2.pdf").at(0), dir / "report.v2.dcm");
  EXPECT_TRUE(vorlane::BaseConverter::check_valid_dcm(dir / "report.v2.dcm"));
  EXPECT_EQ(converter.run(dir / ".pdf", {}, "_doc.dcm").at(0), dir / ".pdf_doc.dcm");
}

TEST(EncapsPdfConverter, ADocumentNamedLikeItsOutputIsReadBeforeItIsReplaced) {
  ScratchDirectory dir;
  const std::string original = document_of_size(777);
  write_file(dir / "x.dcm", original);
  vorlane::EncapsPdfConverter converter;
  EXPECT_EQ(converter.run(dir / "x.dcm", {}, ".dcm").at(0), dir / "x.dcm");
  auto file = read_dicom(dir / "x.dcm");
  auto expected = as_bytes(original);
  expected.push_back(0x00);
  EXPECT_EQ(*raw_bytes(*file, "EncapsulatedDocument"), expected);
}

TEST(EncapsPdfConverter, UnreadableDocumentOrTemplateFailsAndWritesNothing) {
  ScratchDirectory dir;
  write_file(dir / "report.pdf", document_of_size(10));
  vorlane::EncapsPdfConverter converter;
  // The document is read first: with both missing, the failure names the document.
  try {
    converter.run(dir / "absent.pdf", dir / "absent.dcm");
    ADD_FAILURE() << "a missing document was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("absent.pdf"), std::string::npos) << error.what();
  }
  EXPECT_THROW(converter.run(dir / "report.pdf", dir / "absent.dcm"), std::runtime_error);
  fs::create_directory(dir / "folder.pdf");
  EXPECT_THROW(converter.run(dir / "folder.pdf"), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir / "report.dcm"));
  EXPECT_FALSE(fs::exists(dir / "absent.dcm"));
  EXPECT_FALSE(fs::exists(dir / "folder.dcm"));
}

// "Müller^Jürgen" in the two encodings.
const std::string MUELLER_LATIN1 = "M\xFCller^J\xFCrgen";
const std::string MUELLER_UTF8 = "M\xC3\xBCller^J\xC3\xBCrgen";
// "山田^太郎" has no place in Latin-1.
const std::string YAMADA_UTF8 = "\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E";

TEST(EncapsPdfConverter, CopiedNamesKeepTheirCharacters) {
  const struct {
    const char* case_name;
    const char* template_charset;
    std::string name_bytes;
    const char* output_charset;
    std::string output_bytes;
    std::string decoded;
  } cases[] = {
      {"latin-1 template", "ISO_IR 100", MUELLER_LATIN1, "ISO_IR 100", MUELLER_LATIN1, MUELLER_UTF8},
      {"utf-8 template, fits latin-1", "ISO_IR 192", MUELLER_UTF8, "ISO_IR 100", MUELLER_LATIN1, MUELLER_UTF8},
      {"utf-8 template, beyond latin-1", "ISO_IR 192", YAMADA_UTF8, "ISO_IR 192", YAMADA_UTF8, YAMADA_UTF8},
  };
  for (const auto& c : cases) {
    ScratchDirectory dir;
    write_file(dir / "report.pdf", document_of_size(10));
    write_template(dir / "t.dcm", {{"SpecificCharacterSet", c.template_charset},
                                   {"PatientName", c.name_bytes},
                                   {"PatientID", "1"},
                                   {"PatientSex", "M"},
                                   {"StudyInstanceUID", "1.2.3"}});
    vorlane::EncapsPdfConverter converter;
    auto file = read_dicom(converter.run(dir / "report.pdf", dir / "t.dcm").at(0));
    EXPECT_EQ(*string_value(*file, "SpecificCharacterSet"), c.output_charset) << c.case_name;
    EXPECT_EQ(*string_value(*file, "PatientName"), c.output_bytes) << c.case_name;
    EXPECT_EQ(utf8_value(*file, "PatientName"), c.decoded) << c.case_name;
  }
}

}  // namespace
