// SPDX-License-Identifier: GPL-2.0-or-later
#include "vorlane/rgb_sc.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpls/djdecode.h>

#include "dicom_fixtures.h"
#include "pdf_writer.h"
#include "scratch_directory.h"
#include "vorlane/encaps_pdf.h"
#include "vorlane/error.h"
#include "vorlane/utils/uid.h"
#include "vorlane/warnings.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;

using TempDirectory = ScratchDirectory;

std::vector<std::string> file_names(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return {names.begin(), names.end()};
}

struct Template {
  std::string patient_name = "Doe^Jane";
  std::string patient_id = "PID-1";
  std::optional<std::string> patient_sex = "F";
  std::optional<std::string> study_uid = "1.2.826.0.1.3680043.2.1125.1";
  std::string series_uid = "1.2.826.0.1.3680043.2.1125.99";
};

void write_template(const fs::path& path, const Template& values) {
  Attributes attributes = {{"PatientName", values.patient_name},
                           {"PatientID", values.patient_id},
                           {"SeriesInstanceUID", values.series_uid}};
  if (values.patient_sex) attributes.emplace_back("PatientSex", *values.patient_sex);
  if (values.study_uid) attributes.emplace_back("StudyInstanceUID", *values.study_uid);
  test_support::write_template(path, attributes);
}

std::string text(DcmItem& item, const DcmTagKey& key) {
  OFString value;
  item.findAndGetOFStringArray(key, value);
  return value.c_str();
}

Uint16 us(DcmItem& item, const DcmTagKey& key) {
  Uint16 value = 0;
  EXPECT_TRUE(item.findAndGetUint16(key, value).good()) << DcmTag(key).getTagName();
  return value;
}

struct ElementLayout {
  DcmTagKey key;
  DcmEVR vr;
};

// The tags and VRs of an item, in stored order.
std::vector<std::pair<DcmTagKey, DcmEVR>> layout(DcmItem& item) {
  std::vector<std::pair<DcmTagKey, DcmEVR>> result;
  for (unsigned long i = 0; i < item.card(); ++i) {
    DcmElement* element = item.getElement(i);
    result.emplace_back(element->getTag().getXTag(), element->getTag().getEVR());
  }
  return result;
}

std::vector<std::pair<DcmTagKey, DcmEVR>> expected_layout(bool personalised) {
  // With a template, the study's and patient's Type 2 attributes come along (empty where the
  // template lacks them); every page carries the series' and image's Type 2 attributes.
  std::vector<std::pair<DcmTagKey, DcmEVR>> expected = {{DCM_SOPClassUID, EVR_UI}, {DCM_SOPInstanceUID, EVR_UI}};
  if (personalised) expected.insert(expected.end(), {{DCM_StudyDate, EVR_DA}});
  expected.insert(expected.end(), {{DCM_ContentDate, EVR_DA}});
  if (personalised) expected.insert(expected.end(), {{DCM_StudyTime, EVR_TM}});
  expected.insert(expected.end(), {{DCM_ContentTime, EVR_TM}});
  if (personalised) expected.insert(expected.end(), {{DCM_AccessionNumber, EVR_SH}});
  expected.insert(expected.end(), {{DCM_Modality, EVR_CS}, {DCM_ConversionType, EVR_CS}});
  if (personalised) {
    expected.insert(expected.end(), {{DCM_ReferringPhysicianName, EVR_PN},
                                     {DCM_PatientName, EVR_PN},
                                     {DCM_PatientID, EVR_LO},
                                     {DCM_PatientBirthDate, EVR_DA},
                                     {DCM_PatientSex, EVR_CS},
                                     {DCM_StudyInstanceUID, EVR_UI}});
  }
  expected.insert(expected.end(), {{DCM_SeriesInstanceUID, EVR_UI}});
  if (personalised) expected.insert(expected.end(), {{DCM_StudyID, EVR_SH}});
  expected.insert(expected.end(), {{DCM_SeriesNumber, EVR_IS},
                                   {DCM_InstanceNumber, EVR_IS},
                                   {DCM_PatientOrientation, EVR_CS},
                                   {DCM_Laterality, EVR_CS},
                                   {DCM_SamplesPerPixel, EVR_US},
                                   {DCM_PhotometricInterpretation, EVR_CS},
                                   {DcmTagKey(0x0028, 0x0006), EVR_US},
                                   {DCM_Rows, EVR_US},
                                   {DCM_Columns, EVR_US},
                                   {DCM_BitsAllocated, EVR_US},
                                   {DCM_BitsStored, EVR_US},
                                   {DCM_HighBit, EVR_US},
                                   {DCM_PixelRepresentation, EVR_US},
                                   {DCM_SmallestImagePixelValue, EVR_US},
                                   {DCM_LargestImagePixelValue, EVR_US},
                                   {DCM_PixelData, EVR_OB}});
  return expected;
}

// Checks a written Secondary Capture file element by element.
void expect_secondary_capture(DcmFileFormat& file, int instance_number, Uint16 rows, Uint16 columns,
                              bool personalised) {
  DcmMetaInfo& meta = *file.getMetaInfo();
  DcmDataset& dataset = *file.getDataset();
  const std::vector<std::pair<DcmTagKey, DcmEVR>> meta_expected = {
      {DCM_FileMetaInformationGroupLength, EVR_UL}, {DCM_FileMetaInformationVersion, EVR_OB},
      {DCM_MediaStorageSOPClassUID, EVR_UI},        {DCM_MediaStorageSOPInstanceUID, EVR_UI},
      {DCM_TransferSyntaxUID, EVR_UI},              {DCM_ImplementationClassUID, EVR_UI},
      {DCM_ImplementationVersionName, EVR_SH}};
  EXPECT_EQ(layout(meta), meta_expected);
  const Uint8* version = nullptr;
  unsigned long version_length = 0;
  ASSERT_TRUE(meta.findAndGetUint8Array(DCM_FileMetaInformationVersion, version, &version_length).good());
  ASSERT_EQ(version_length, 2u);
  EXPECT_EQ(version[0], 0);
  EXPECT_EQ(version[1], 1);
  EXPECT_EQ(text(meta, DCM_MediaStorageSOPClassUID), "1.2.840.10008.5.1.4.1.1.7");
  EXPECT_EQ(text(meta, DCM_MediaStorageSOPInstanceUID), text(dataset, DCM_SOPInstanceUID));
  EXPECT_EQ(text(meta, DCM_TransferSyntaxUID), "1.2.840.10008.1.2.1");
  EXPECT_EQ(text(meta, DCM_ImplementationClassUID), "1.2.276.0.116.1.3.4.1");
  EXPECT_EQ(text(meta, DCM_ImplementationVersionName), "vorlane");
  EXPECT_EQ(file.getDataset()->getOriginalXfer(), EXS_LittleEndianExplicit);

  EXPECT_EQ(layout(dataset), expected_layout(personalised));
  EXPECT_EQ(text(dataset, DCM_SOPClassUID), "1.2.840.10008.5.1.4.1.1.7");
  EXPECT_EQ(text(dataset, DCM_Modality), "DOC");
  EXPECT_EQ(text(dataset, DCM_ConversionType), "WSD");
  EXPECT_EQ(text(dataset, DCM_InstanceNumber), std::to_string(instance_number));
  EXPECT_EQ(text(dataset, DCM_PhotometricInterpretation), "RGB");
  EXPECT_EQ(us(dataset, DCM_SamplesPerPixel), 3);
  EXPECT_EQ(us(dataset, DcmTagKey(0x0028, 0x0006)), 0);
  EXPECT_EQ(us(dataset, DCM_Rows), rows);
  EXPECT_EQ(us(dataset, DCM_Columns), columns);
  EXPECT_EQ(us(dataset, DCM_BitsAllocated), 8);
  EXPECT_EQ(us(dataset, DCM_BitsStored), 8);
  EXPECT_EQ(us(dataset, DCM_HighBit), 7);
  EXPECT_EQ(us(dataset, DCM_PixelRepresentation), 0);
  EXPECT_EQ(us(dataset, DCM_SmallestImagePixelValue), 0);
  EXPECT_EQ(us(dataset, DCM_LargestImagePixelValue), 255);
  DcmElement* pixels = nullptr;
  ASSERT_TRUE(dataset.findAndGetElement(DCM_PixelData, pixels).good());
  const std::size_t bytes = std::size_t{rows} * columns * 3;
  EXPECT_EQ(pixels->getLength(), bytes + bytes % 2);
}

// The RGB value at (column, row) of a written file.
std::array<int, 3> pixel_at(DcmFileFormat& file, int column, int row) {
  DcmDataset& dataset = *file.getDataset();
  const Uint8* pixels = nullptr;
  unsigned long length = 0;
  EXPECT_TRUE(dataset.findAndGetUint8Array(DCM_PixelData, pixels, &length).good());
  const std::size_t offset = (std::size_t(row) * us(dataset, DCM_Columns) + column) * 3;
  if (pixels == nullptr || offset + 3 > length) return {-1, -1, -1};
  return {pixels[offset], pixels[offset + 1], pixels[offset + 2]};
}

// What a shell command writes to standard output.
std::string output_of(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run " + command;
  std::string output;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  ::pclose(pipe);
  return output;
}

PdfDocument document_of(std::vector<PdfPage> pages) {
  PdfDocument document;
  document.pages = std::move(pages);
  return document;
}

TEST(RgbScConverter, ThreePagesWithoutTemplateMakeOneSeriesInPageOrder) {
  TempDirectory directory;
  const fs::path pdf = directory / "report.pdf";
  write_pdf(pdf, document_of({solid_page(100, 50, pdf_red), solid_page(120, 60, pdf_green),
                              solid_page(80, 40, pdf_blue)}));

  vorlane::RgbScConverter converter;
  EXPECT_EQ(converter.dpi, 144);
  EXPECT_FALSE(converter.merge_pages_flag);
  const std::vector<fs::path> written = converter.run(pdf);

  ASSERT_EQ(written, (std::vector<fs::path>{directory / "report_1.dcm", directory / "report_2.dcm",
                                            directory / "report_3.dcm"}));
  const std::array<std::pair<Uint16, Uint16>, 3> sizes = {{{100, 200}, {120, 240}, {80, 160}}};
  std::set<std::string> series, instances;
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(written[i].string());
    auto file = read_dicom(written[i]);
    expect_secondary_capture(*file, static_cast<int>(i + 1), sizes[i].first, sizes[i].second, false);
    series.insert(text(*file->getDataset(), DCM_SeriesInstanceUID));
    instances.insert(text(*file->getDataset(), DCM_SOPInstanceUID));
  }
  EXPECT_EQ(series.size(), 1u);
  EXPECT_EQ(instances.size(), 3u);
  EXPECT_EQ(file_names(directory.path()), (std::vector<std::string>{"report.pdf", "report_1.dcm", "report_2.dcm",
                                                                    "report_3.dcm"}));
}

TEST(RgbScConverter, PagesKeepTheirOrderWhenRenderedInParallel) {
  TempDirectory directory;
  std::vector<PdfPage> pages;
  for (int i = 0; i < 40; ++i) pages.push_back(solid_page(10 + i, 5, pdf_blue));
  write_pdf(directory / "many.pdf", document_of(pages));

  const std::vector<fs::path> written = vorlane::RgbScConverter(72).run(directory / "many.pdf");

  ASSERT_EQ(written.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(written[i], directory / ("many_" + std::to_string(i + 1) + ".dcm"));
    auto file = read_dicom(written[i]);
    EXPECT_EQ(us(*file->getDataset(), DCM_Columns), 10 + i);
    EXPECT_EQ(text(*file->getDataset(), DCM_InstanceNumber), std::to_string(i + 1));
  }
}

TEST(RgbScConverter, PureColoursKeepTheirChannels) {
  TempDirectory directory;
  PdfPage page = solid_page(90, 30, {1, 1, 1});
  page.rectangles = {{0, 0, 30, 30, pdf_red}, {30, 0, 30, 30, pdf_green}, {60, 0, 30, 30, pdf_blue}};
  write_pdf(directory / "colours.pdf", document_of({page}));

  auto file = read_dicom(vorlane::RgbScConverter().run(directory / "colours.pdf").at(0));

  EXPECT_EQ(pixel_at(*file, 30, 30), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(pixel_at(*file, 90, 30), (std::array<int, 3>{0, 255, 0}));
  EXPECT_EQ(pixel_at(*file, 150, 30), (std::array<int, 3>{0, 0, 255}));
}

struct Ppm {
  int width = 0, height = 0;
  std::string bytes;
};

Ppm read_ppm(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::string magic;
  int max_value = 0;
  Ppm ppm;
  file >> magic >> ppm.width >> ppm.height >> max_value;
  file.get();
  if (magic != "P6" || max_value != 255) throw std::runtime_error("not an 8-bit PPM: " + path.string());
  ppm.bytes.resize(std::size_t(ppm.width) * ppm.height * 3);
  file.read(ppm.bytes.data(), static_cast<std::streamsize>(ppm.bytes.size()));
  return ppm;
}

TEST(RgbScConverter, RenderingMatchesPopplersOwnRendererOnTheCropBox) {
  TempDirectory directory;
  PdfPage page = report_page(1);
  // 1059 columns: the renderer pads such rows, which must not reach the image.
  page.crop_box = PdfBox{30, 60, 559.5, 760};
  write_pdf(directory / "report.pdf", document_of({page}));

  auto file = read_dicom(vorlane::RgbScConverter().run(directory / "report.pdf").at(0));
  const std::string command = "pdftoppm -r 144 -cropbox '" + (directory / "report.pdf").string() + "' '" +
                              (directory / "reference").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const Ppm reference = read_ppm(directory / "reference-1.ppm");

  DcmDataset& dataset = *file->getDataset();
  ASSERT_EQ(us(dataset, DCM_Columns), reference.width);
  ASSERT_EQ(us(dataset, DCM_Rows), reference.height);
  EXPECT_EQ(reference.width, 1059);
  const Uint8* pixels = nullptr;
  unsigned long length = 0;
  ASSERT_TRUE(dataset.findAndGetUint8Array(DCM_PixelData, pixels, &length).good());
  ASSERT_EQ(length, reference.bytes.size());
  std::array<double, 3> difference{};
  std::size_t not_white = 0;
  for (std::size_t i = 0; i < length; ++i) {
    difference[i % 3] += std::abs(int(pixels[i]) - int(static_cast<unsigned char>(reference.bytes[i])));
    if (pixels[i] != 255) ++not_white;
  }
  for (int channel = 0; channel < 3; ++channel) EXPECT_LT(difference[channel] / (length / 3.0), 2.0) << channel;
  EXPECT_GT(not_white, length / 20) << "the page should show its text and graphics";
}

// Every page, drawn on several threads each reusing its drawing device, is the very image
// pdftoppm draws: the same size (fractional sizes rounded up), the same bytes.
TEST(RgbScConverter, PagesAreByteForByteWhatPdftoppmDraws) {
  TempDirectory directory;
  std::vector<PdfPage> pages;
  for (int i = 0; i < 7; ++i) pages.push_back(report_page(i + 1));
  pages[2] = report_page(3, 300.3, 400.7);
  pages[4].rotate = 90;
  pages[5] = solid_page(20.2, 10.6, pdf_green);
  write_pdf(directory / "report.pdf", document_of(pages));

  const std::vector<fs::path> written = vorlane::RgbScConverter().run(directory / "report.pdf");
  const std::string command = "pdftoppm -r 144 '" + (directory / "report.pdf").string() + "' '" +
                              (directory / "reference").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  ASSERT_EQ(written.size(), pages.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    const Ppm reference = read_ppm(directory / ("reference-" + std::to_string(i + 1) + ".ppm"));
    auto file = read_dicom(written[i]);
    DcmDataset& dataset = *file->getDataset();
    EXPECT_EQ(us(dataset, DCM_Columns), reference.width);
    EXPECT_EQ(us(dataset, DCM_Rows), reference.height);
    const Uint8* pixels = nullptr;
    unsigned long length = 0;
    ASSERT_TRUE(dataset.findAndGetUint8Array(DCM_PixelData, pixels, &length).good());
    ASSERT_EQ(length, reference.bytes.size() + reference.bytes.size() % 2);
    std::size_t differing = 0;
    for (std::size_t b = 0; b < reference.bytes.size(); ++b) {
      if (static_cast<unsigned char>(reference.bytes[b]) != pixels[b]) ++differing;
    }
    EXPECT_EQ(differing, 0u) << "of " << reference.bytes.size() << " bytes";
  }
}

TEST(RgbScConverter, RotatedPageIsTurnedAndCropBoxSetsTheSize) {
  TempDirectory directory;
  PdfPage rotated = solid_page(200, 100, pdf_red);
  rotated.rectangles.push_back({0, 0, 20, 100, pdf_blue});  // a strip along the left edge
  rotated.rotate = 90;
  PdfPage cropped = solid_page(612, 792, pdf_green);
  cropped.crop_box = PdfBox{100, 100, 300, 250};
  write_pdf(directory / "turned.pdf", document_of({rotated, cropped}));

  const std::vector<fs::path> written = vorlane::RgbScConverter().run(directory / "turned.pdf");

  auto turned = read_dicom(written.at(0));
  EXPECT_EQ(us(*turned->getDataset(), DCM_Columns), 200);
  EXPECT_EQ(us(*turned->getDataset(), DCM_Rows), 400);
  // Turned clockwise: the left edge is now at the top.
  EXPECT_EQ(pixel_at(*turned, 100, 10), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(pixel_at(*turned, 100, 390), (std::array<int, 3>{255, 0, 0}));
  auto crop = read_dicom(written.at(1));
  EXPECT_EQ(us(*crop->getDataset(), DCM_Columns), 400);
  EXPECT_EQ(us(*crop->getDataset(), DCM_Rows), 300);
}

TEST(RgbScConverter, FileNamesAndSizeFollowStemAndResolution) {
  TempDirectory directory;
  write_pdf(directory / "report.v2.pdf", document_of({solid_page(612, 792, pdf_green)}));

  const std::vector<fs::path> written = vorlane::RgbScConverter(72).run(directory / "report.v2.pdf");

  ASSERT_EQ(written, std::vector<fs::path>{directory / "report.v2_1.dcm"});
  auto file = read_dicom(written[0]);
  EXPECT_EQ(us(*file->getDataset(), DCM_Columns), 612);
  EXPECT_EQ(us(*file->getDataset(), DCM_Rows), 792);
}

TEST(RgbScConverter, MergedPagesStackLeftAlignedOnBlack) {
  TempDirectory directory;
  write_pdf(directory / "report.pdf", document_of({solid_page(50, 20, pdf_red), solid_page(100, 30, pdf_green),
                                                    solid_page(25, 10, pdf_blue)}));

  const std::vector<fs::path> written = vorlane::RgbScConverter(72, true).run(directory / "report.pdf");

  ASSERT_EQ(written, std::vector<fs::path>{directory / "report_1.dcm"});
  auto file = read_dicom(written[0]);
  expect_secondary_capture(*file, 1, 60, 100, false);
  EXPECT_EQ(pixel_at(*file, 10, 10), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(pixel_at(*file, 75, 10), (std::array<int, 3>{0, 0, 0}));  // right of the narrower first page
  EXPECT_EQ(pixel_at(*file, 99, 35), (std::array<int, 3>{0, 255, 0}));
  EXPECT_EQ(pixel_at(*file, 5, 55), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(pixel_at(*file, 30, 55), (std::array<int, 3>{0, 0, 0}));
}

TEST(RgbScConverter, OddPixelDataIsPaddedToEvenLength) {
  TempDirectory directory;
  vorlane::RgbScConverter converter;
  vorlane::PageImage image{3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
  auto dataset = converter.generate_rgb_sc(*vorlane::RgbScConverter::_get_rgbsc_meta(), std::move(image), 7);
  vorlane::BaseConverter::_store_ds(directory / "tiny.dcm", *dataset);

  auto file = read_dicom(directory / "tiny.dcm");
  const Uint8* pixels = nullptr;
  unsigned long length = 0;
  ASSERT_TRUE(file->getDataset()->findAndGetUint8Array(DCM_PixelData, pixels, &length).good());
  ASSERT_EQ(length, 10u);
  EXPECT_EQ(std::vector<int>(pixels, pixels + 10), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0}));
  EXPECT_EQ(text(*file->getDataset(), DCM_InstanceNumber), "7");
  EXPECT_EQ(us(*file->getDataset(), DCM_Columns), 3);
  EXPECT_EQ(us(*file->getDataset(), DCM_Rows), 1);
}

// generate_rgb_sc, for a caller that wants a page's data set in memory, gives the PixelData
// element that run() writes for the same page, byte for byte: one writer makes both.
TEST(RgbScConverter, GeneratedPageHoldsThePixelDataThatRunWrites) {
  TempDirectory directory;
  // 3 x 3 pixels at 72 dots per inch: 27 bytes, padded to 28.
  write_pdf(directory / "report.pdf", document_of({solid_page(3, 3, pdf_red), solid_page(40, 30, pdf_green)}));
  vorlane::RgbScConverter converter(72);
  std::vector<vorlane::PageImage> images = converter.render_pages(directory / "report.pdf");
  const std::vector<fs::path> written = converter.run(directory / "report.pdf");
  ASSERT_EQ(written.size(), 2u);
  auto pixel_data_bytes = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.substr(bytes.rfind(std::string("\xE0\x7F\x10\x00OB", 6)));
  };
  for (std::size_t page = 0; page < written.size(); ++page) {
    SCOPED_TRACE(page);
    auto generated = converter.generate_rgb_sc(*vorlane::RgbScConverter::_get_rgbsc_meta(), std::move(images[page]), 1);
    const fs::path stored = directory / ("generated_" + std::to_string(page) + ".dcm");
    vorlane::BaseConverter::_store_ds(stored, *generated);
    EXPECT_EQ(pixel_data_bytes(stored), pixel_data_bytes(written[page]));
  }
}

TEST(RgbScConverter, TemplateGivesIdentityButNeverTheSeries) {
  TempDirectory directory;
  write_pdf(directory / "report.pdf", document_of({solid_page(20, 10, pdf_red), solid_page(20, 10, pdf_red)}));
  const Template values;
  write_template(directory / "template.dcm", values);

  // SeriesInstanceUID in the field list must still not reach the output.
  vorlane::RgbScConverter converter(144, false,
                                    {"PatientName", "PatientID", "PatientSex", "StudyInstanceUID", "SeriesInstanceUID"});
  const std::vector<fs::path> written = converter.run(directory / "report.pdf", directory / "template.dcm");

  ASSERT_EQ(written.size(), 2u);
  std::set<std::string> series;
  for (std::size_t i = 0; i < written.size(); ++i) {
    auto file = read_dicom(written[i]);
    expect_secondary_capture(*file, static_cast<int>(i + 1), 20, 40, true);
    DcmDataset& dataset = *file->getDataset();
    EXPECT_EQ(text(dataset, DCM_PatientName), values.patient_name);
    EXPECT_EQ(text(dataset, DCM_PatientID), values.patient_id);
    EXPECT_EQ(text(dataset, DCM_PatientSex), *values.patient_sex);
    EXPECT_EQ(text(dataset, DCM_StudyInstanceUID), *values.study_uid);
    series.insert(text(dataset, DCM_SeriesInstanceUID));
  }
  EXPECT_EQ(series.size(), 1u);
  EXPECT_NE(*series.begin(), values.series_uid);
}

TEST(RgbScConverter, TemplateLackingAttributesFillsThemInOncePerRun) {
  TempDirectory directory;
  write_pdf(directory / "report.pdf", document_of({solid_page(20, 10, pdf_red), solid_page(20, 10, pdf_red),
                                                    solid_page(20, 10, pdf_red)}));
  Template values;
  values.patient_sex.reset();
  values.study_uid.reset();
  write_template(directory / "template.dcm", values);

  const std::vector<fs::path> written =
      vorlane::RgbScConverter().run(directory / "report.pdf", directory / "template.dcm");

  ASSERT_EQ(written.size(), 3u);
  std::set<std::string> studies;
  for (const fs::path& path : written) {
    auto file = read_dicom(path);
    DcmDataset& dataset = *file->getDataset();
    DcmElement* sex = nullptr;
    ASSERT_TRUE(dataset.findAndGetElement(DCM_PatientSex, sex).good());
    EXPECT_EQ(sex->getTag().getEVR(), EVR_PN);
    EXPECT_EQ(sex->getLength(), 0u);
    DcmElement* study = nullptr;
    ASSERT_TRUE(dataset.findAndGetElement(DCM_StudyInstanceUID, study).good());
    EXPECT_EQ(study->getTag().getEVR(), EVR_UI);
    studies.insert(text(dataset, DCM_StudyInstanceUID));
  }
  // One series belongs to one study: every page of the run carries the same generated UID.
  ASSERT_EQ(studies.size(), 1u);
  EXPECT_EQ(studies.begin()->rfind("2.25.", 0), 0u);
}

// A converter copies the fields it lists and nothing else: the study's other attributes are
// present and empty whatever the template holds, and the template's study is the pages' only
// when StudyInstanceUID is listed.
TEST(RgbScConverter, OnlyTheListedFieldsComeFromTheTemplate) {
  TempDirectory directory;
  write_pdf(directory / "report.pdf", document_of({solid_page(20, 10, pdf_red), solid_page(20, 10, pdf_red)}));
  const Attributes study = {{"PatientName", "Doe^Jane"},       {"PatientID", "PID-1"},
                            {"PatientBirthDate", "19600101"},  {"PatientSex", "F"},
                            {"StudyInstanceUID", "1.2.826.0.1.3680043.2.1125.7"},
                            {"StudyDate", "20261201"},         {"StudyTime", "101500"},
                            {"AccessionNumber", "ACC-1"},      {"ReferringPhysicianName", "Who^Doctor"},
                            {"StudyID", "S1"}};
  test_support::write_template(directory / "template.dcm", study);
  const std::vector<std::string> identity = {"PatientName", "PatientID",   "PatientBirthDate",       "PatientSex",
                                             "StudyDate",   "StudyTime",   "AccessionNumber",        "ReferringPhysicianName",
                                             "StudyID"};
  struct Case {
    std::vector<std::string> fields;
    std::set<std::string> copied;  // of `identity` and StudyInstanceUID
  };
  const std::vector<Case> cases = {
      {{}, {"PatientName", "PatientID", "PatientSex", "StudyInstanceUID"}},
      {{"AccessionNumber"}, {"AccessionNumber"}},
      {{"PatientID", "StudyInstanceUID"}, {"PatientID", "StudyInstanceUID"}},
      {{"StudyDate", "PatientName"}, {"StudyDate", "PatientName"}},
  };
  for (const Case& test_case : cases) {
    std::string list;
    for (const std::string& field : test_case.fields) list += field + " ";
    SCOPED_TRACE("fields: " + list);
    std::vector<fs::path> outputs =
        vorlane::RgbScConverter(144, false, test_case.fields).run(directory / "report.pdf", directory / "template.dcm");
    ASSERT_EQ(outputs.size(), 2u);
    outputs.push_back(
        vorlane::EncapsPdfConverter(test_case.fields).run(directory / "report.pdf", directory / "template.dcm").at(0));
    std::set<std::string> page_studies;
    for (const fs::path& output : outputs) {
      SCOPED_TRACE(output.filename().string());
      auto file = read_dicom(output);
      for (const std::string& keyword : identity) {
        const auto expected = std::find_if(study.begin(), study.end(), [&](const auto& a) { return a.first == keyword; });
        EXPECT_EQ(string_value(*file, keyword), test_case.copied.count(keyword) ? expected->second : "") << keyword;
      }
      const std::string study_uid = string_value(*file, "StudyInstanceUID").value_or("");
      if (test_case.copied.count("StudyInstanceUID")) {
        EXPECT_EQ(study_uid, "1.2.826.0.1.3680043.2.1125.7");
      } else {
        EXPECT_EQ(study_uid.rfind("2.25.", 0), 0u) << study_uid;
        if (output.filename() != "report.dcm") page_studies.insert(study_uid);
      }
    }
    // The pages of one run make one series of one study, however that study came about.
    EXPECT_LE(page_studies.size(), 1u);
  }
}

TEST(RgbScConverter, TextFileNamedDcmAsTemplateConvertsWithoutIdentity) {
  TempDirectory directory;
  write_pdf(directory / "report.pdf", document_of({solid_page(20, 10, pdf_red)}));
  std::ofstream(directory / "template.dcm") << "this is not a DICOM file\n";

  testing::internal::CaptureStderr();
  const std::vector<fs::path> written =
      vorlane::RgbScConverter().run(directory / "report.pdf", directory / "template.dcm");
  const std::string warnings = testing::internal::GetCapturedStderr();

  ASSERT_EQ(written.size(), 1u);
  expect_secondary_capture(*read_dicom(written[0]), 1, 20, 40, false);
  EXPECT_EQ(warnings.find("not found"), std::string::npos) << warnings;
}

// Each case must fail and leave the directory as it was.
TEST(RgbScConverter, FailuresWriteNothing) {
  TempDirectory directory;
  write_pdf(directory / "report.pdf", document_of({solid_page(20, 10, pdf_red)}));
  // A page far wider than 65535 columns at 400 dpi, after a page that renders fine.
  write_pdf(directory / "giant.pdf", document_of({solid_page(20, 10, pdf_red), solid_page(14400, 10, pdf_red)}));
  // Five pages of 14400 points stack to 72000 rows at 72 dpi.
  std::vector<PdfPage> tall(5, solid_page(1, 14400, pdf_red));
  write_pdf(directory / "tall.pdf", document_of(tall));
  std::ofstream(directory / "broken.pdf") << "%PDF-1.4\nthis is no PDF at all\n";
  write_pdf(directory / "empty.pdf", PdfDocument{});

  struct Case {
    std::string name;
    vorlane::RgbScConverter converter;
    fs::path pdf;
    fs::path template_path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing template", vorlane::RgbScConverter(), directory / "broken.pdf", directory / "missing.dcm",
       "missing.dcm"},
      {"page too wide", vorlane::RgbScConverter(400), directory / "giant.pdf", {}, "65535"},
      {"stack too tall", vorlane::RgbScConverter(72, true), directory / "tall.pdf", {}, "65535"},
      {"not a PDF", vorlane::RgbScConverter(), directory / "broken.pdf", {}, "broken.pdf"},
      {"missing PDF", vorlane::RgbScConverter(), directory / "missing.pdf", {}, "missing.pdf"},
      {"stacking no pages", vorlane::RgbScConverter(144, true), directory / "empty.pdf", {}, "no pages"},
  };
  const std::vector<std::string> before = file_names(directory.path());
  for (Case test_case : cases) {
    SCOPED_TRACE(test_case.name);
    try {
      test_case.converter.run(test_case.pdf, test_case.template_path);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(test_case.message), std::string::npos) << error.what();
    }
    EXPECT_EQ(file_names(directory.path()), before);
  }
}

// A run publishes its pages only once all are written: a page that cannot be stored leaves
// every name as it was, the earlier file of a page that could be stored included.
TEST(RgbScConverter, FailedStoreOfOnePageWritesNoPage) {
  TempDirectory directory;
  std::vector<PdfPage> pages(6, solid_page(20, 10, pdf_red));
  write_pdf(directory / "report.pdf", document_of(pages));
  std::ofstream(directory / "report_1.dcm") << "an earlier run's page\n";
  fs::create_directory(directory / "report_2.dcm");  // no file can take this name
  const std::vector<std::string> before = file_names(directory.path());

  try {
    vorlane::RgbScConverter().run(directory / "report.pdf");
    FAIL() << "no error";
  } catch (const vorlane::Error& error) {
    EXPECT_NE(std::string(error.what()).find("report_2.dcm"), std::string::npos) << error.what();
  }
  EXPECT_EQ(file_names(directory.path()), before);
  std::ifstream earlier(directory / "report_1.dcm");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "an earlier run's page\n");
  EXPECT_TRUE(fs::is_directory(directory / "report_2.dcm"));
}

TEST(RgbScConverter, DocumentWithoutPagesWritesNothing) {
  TempDirectory directory;
  write_pdf(directory / "empty.pdf", PdfDocument{});
  EXPECT_TRUE(vorlane::RgbScConverter().run(directory / "empty.pdf").empty());
  EXPECT_EQ(file_names(directory.path()), std::vector<std::string>{"empty.pdf"});
}

TEST(RgbScConverter, PasswordProtectedDocumentFailsClearly) {
  TempDirectory directory;
  write_pdf(directory / "plain.pdf", document_of({solid_page(20, 10, pdf_red)}));
  const std::string command = "qpdf --encrypt secret owner 256 -- '" + (directory / "plain.pdf").string() + "' '" +
                              (directory / "locked.pdf").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command << " (qpdf is installed by scripts/setup)";

  try {
    vorlane::RgbScConverter().run(directory / "locked.pdf");
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("password-protected"), std::string::npos) << error.what();
  }
  EXPECT_EQ(file_names(directory.path()), (std::vector<std::string>{"locked.pdf", "plain.pdf"}));
}

// A PDF whose pages (20 x 10 points each) draw the given content streams as they stand, for
// content that the fixtures' writer of sound documents never makes.
std::string pdf_with_contents(const std::vector<std::string>& contents) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
  std::string kids;
  for (std::size_t i = 0; i < contents.size(); ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>");
  for (std::size_t i = 0; i < contents.size(); ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 20 10] /Contents " + std::to_string(4 + 2 * i) +
                      " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(contents[i].size()) + " >>\nstream\n" + contents[i] +
                      "\nendstream");
  }
  return test_support::assemble_pdf(objects);
}

// Collects the library's warnings for the length of a test.
class CollectedWarnings {
 public:
  CollectedWarnings() {
    vorlane::set_warning_handler([this](const std::string& text) {
      std::lock_guard lock(mutex_);
      texts_.push_back(text);
    });
  }
  ~CollectedWarnings() { vorlane::set_warning_handler({}); }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// What the renderer reports about a page reaches the caller: a warning naming the page when
// the page was drawn all the same, the failure of the run when nothing of it was drawn.
TEST(RgbScConverter, RendererMessagesNameThePage) {
  TempDirectory directory;
  const std::string red_box = "1 0 0 rg 0 0 20 10 re f";
  std::ofstream(directory / "damaged.pdf", std::ios::binary)
      << pdf_with_contents({red_box, red_box + " nonsense", red_box});
  std::ofstream(directory / "blank.pdf", std::ios::binary) << pdf_with_contents({red_box, "nonsense"});

  {
    CollectedWarnings warnings;
    const std::vector<fs::path> written = vorlane::RgbScConverter().run(directory / "damaged.pdf");
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(pixel_at(*read_dicom(written[1]), 5, 5), (std::array<int, 3>{255, 0, 0}));
    ASSERT_EQ(warnings.texts().size(), 1u);
    const std::string warning = warnings.texts()[0];
    EXPECT_EQ(warning.rfind("page 2 of " + (directory / "damaged.pdf").string() + ": ", 0), 0u) << warning;
    EXPECT_NE(warning.find("nonsense"), std::string::npos) << warning;
  }

  const std::vector<std::string> before = file_names(directory.path());
  CollectedWarnings warnings;
  try {
    vorlane::RgbScConverter().run(directory / "blank.pdf");
    ADD_FAILURE() << "no error";
  } catch (const vorlane::Error& error) {
    const std::string message = error.what();
    EXPECT_EQ(message.rfind("cannot render page 2 of ", 0), 0u) << message;
    EXPECT_NE(message.find("nonsense"), std::string::npos) << message;
  }
  EXPECT_EQ(file_names(directory.path()), before);
  EXPECT_TRUE(warnings.texts().empty());
}

// The pages' sizes are known once the document is parsed: a stack too tall for a DICOM image
// fails before any page is drawn. The first page would fail to draw, and the others would warn.
TEST(RgbScConverter, StackTooTallFailsBeforeAnyPageIsDrawn) {
  TempDirectory directory;
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R 5 0 R 5 0 R] /Count 3 >>"};
  for (const std::string content : {"nonsense", "1 0 0 rg 0 0 10 14400 re f nonsense"}) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 14400] /Contents " +
                      std::to_string(objects.size() + 2) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  std::ofstream(directory / "tall.pdf", std::ios::binary) << test_support::assemble_pdf(objects);
  const std::vector<std::string> before = file_names(directory.path());
  CollectedWarnings warnings;
  try {
    vorlane::RgbScConverter(144, true).run(directory / "tall.pdf");
    ADD_FAILURE() << "no error";
  } catch (const vorlane::Error& error) {
    EXPECT_EQ(std::string(error.what()), "the stacked image of 3 pages would be 20 x 86400 pixels; a DICOM image holds "
                                         "at most 65535 rows and 65535 columns");
  }
  EXPECT_TRUE(warnings.texts().empty());
  EXPECT_EQ(file_names(directory.path()), before);
}

// What the template lacks is reported once per run, for all its pages, and again by every
// later run, with either converter.
TEST(RgbScConverter, EveryRunWarnsOnceAboutWhatTheTemplateLacks) {
  TempDirectory directory;
  write_pdf(directory / "report.pdf",
            document_of({solid_page(20, 10, pdf_red), solid_page(20, 10, pdf_blue), solid_page(20, 10, pdf_red)}));
  Template lacking_sex;
  lacking_sex.patient_sex.reset();
  write_template(directory / "t.dcm", lacking_sex);
  const std::string warning = "PatientSex not found in DICOM " + (directory / "t.dcm").string() + ",\n" +
                              std::string(20, ' ') + "leaving the field empty!";
  CollectedWarnings warnings;
  EXPECT_EQ(vorlane::RgbScConverter().run(directory / "report.pdf", directory / "t.dcm").size(), 3u);
  EXPECT_EQ(warnings.texts(), std::vector<std::string>{warning});
  vorlane::RgbScConverter converter;
  converter.run(directory / "report.pdf", directory / "t.dcm");
  converter.run(directory / "report.pdf", directory / "t.dcm");
  vorlane::EncapsPdfConverter().run(directory / "report.pdf", directory / "t.dcm");
  EXPECT_EQ(warnings.texts(), std::vector<std::string>(4, warning));
}

// The caller chooses where each file goes; nothing is then written beside the document.
TEST(RgbScConverter, CallerChoosesTheOutputPaths) {
  TempDirectory directory;
  fs::create_directories(directory / "in");
  fs::create_directories(directory / "out");
  write_pdf(directory / "in" / "report.pdf", document_of({solid_page(20, 10, pdf_red), solid_page(30, 10, pdf_blue)}));
  std::vector<std::string> names;
  const std::vector<fs::path> written =
      vorlane::RgbScConverter().run(directory / "in" / "report.pdf", {}, ".dcm", [&](const std::string& name) {
        names.push_back(name);
        return directory / "out" / ("job," + name);
      });
  EXPECT_EQ(names, (std::vector<std::string>{"report_1.dcm", "report_2.dcm"}));
  EXPECT_EQ(written, (std::vector<fs::path>{directory / "out" / "job,report_1.dcm", directory / "out" / "job,report_2.dcm"}));
  EXPECT_EQ(file_names(directory / "in"), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(file_names(directory / "out"), (std::vector<std::string>{"job,report_1.dcm", "job,report_2.dcm"}));
  expect_secondary_capture(*read_dicom(written[1]), 2, 20, 60, false);
}

// An output directory that is not there is named as such, for either converter.
TEST(RgbScConverter, MissingOutputDirectoryIsNamed) {
  TempDirectory directory;
  write_pdf(directory / "report.pdf", document_of({solid_page(20, 10, pdf_red)}));
  std::ofstream(directory / "notes.txt") << "a file, not a directory\n";
  struct Case {
    std::string name;
    bool secondary_capture;
    fs::path output_directory;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing, Secondary Capture", true, directory / "absent",
       "the output directory " + (directory / "absent").string() + " does not exist"},
      {"missing, Encapsulated PDF", false, directory / "absent" / "deeper",
       "the output directory " + (directory / "absent" / "deeper").string() + " does not exist"},
      {"a file", true, directory / "notes.txt", (directory / "notes.txt").string() + " is not a directory"},
  };
  const std::vector<std::string> before = file_names(directory.path());
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const auto into = [&](const std::string& name) { return test_case.output_directory / name; };
    const std::string first_name = test_case.secondary_capture ? "report_1.dcm" : "report.dcm";
    const std::string first_output = (test_case.output_directory / first_name).string();
    try {
      if (test_case.secondary_capture) {
        vorlane::RgbScConverter().run(directory / "report.pdf", {}, ".dcm", into);
      } else {
        vorlane::EncapsPdfConverter().run(directory / "report.pdf", {}, ".dcm", into);
      }
      ADD_FAILURE() << "no error";
    } catch (const vorlane::Error& error) {
      EXPECT_EQ(std::string(error.what()), "cannot write " + first_output + ": " + test_case.reason);
    }
    EXPECT_EQ(file_names(directory.path()), before);
  }
}

// Anything but a regular file is refused before it is opened: a FIFO would keep the run
// waiting for a writer, a device might never end.
TEST(RgbScConverter, DocumentOrTemplateThatIsNoRegularFileIsRefused) {
  TempDirectory directory;
  write_pdf(directory / "report.pdf", document_of({solid_page(20, 10, pdf_red)}));
  ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);
  // Sparse: larger than the bound without taking the disk.
  std::ofstream(directory / "huge.pdf").close();
  fs::resize_file(directory / "huge.pdf", (std::uintmax_t{1} << 30) + 1);

  struct Case {
    std::string name;
    fs::path pdf;
    fs::path template_path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"FIFO as document", directory / "fifo", {}, "fifo: not a regular file"},
      {"FIFO as template", directory / "report.pdf", directory / "fifo", "fifo: not a regular file"},
      {"device as document", "/dev/zero", {}, "/dev/zero: not a regular file"},
      {"document above the bound", directory / "huge.pdf", {}, "huge.pdf: it is larger than 1024 MiB"},
  };
  const std::vector<std::string> before = file_names(directory.path());
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    try {
      vorlane::RgbScConverter().run(test_case.pdf, test_case.template_path);
      ADD_FAILURE() << "no error";
    } catch (const vorlane::Error& error) {
      EXPECT_NE(std::string(error.what()).find(test_case.message), std::string::npos) << error.what();
    }
    EXPECT_EQ(file_names(directory.path()), before);
  }
}

// Pages and the Encapsulated PDF are valid instances of their IODs, personalised or not.
TEST(RgbScConverter, OutputsPassTheValidator) {
  TempDirectory directory;
  write_pdf(directory / "report.pdf", document_of({solid_page(20, 10, pdf_red), solid_page(30, 10, pdf_blue)}));
  // A study with all its Type 2 attributes, and one with none beyond the identity.
  const Attributes full_study = {{"SpecificCharacterSet", "ISO_IR 100"},
                                 {"PatientName", "M\xfcller^J\xfcrgen"},
                                 {"PatientID", "PID-1"},
                                 {"PatientBirthDate", "19600101"},
                                 {"PatientSex", "M"},
                                 {"StudyInstanceUID", "1.2.826.0.1.3680043.2.1125.7"},
                                 {"StudyDate", "20261201"},
                                 {"StudyTime", "101500"},
                                 {"AccessionNumber", "ACC-1"},
                                 {"ReferringPhysicianName", "Who^Doctor"},
                                 {"StudyID", "S1"}};
  test_support::write_template(directory / "full.dcm", full_study);
  test_support::write_template(directory / "bare.dcm", {{"PatientName", "Doe^Jane"},
                                                        {"PatientID", "PID-2"},
                                                        {"StudyInstanceUID", "1.2.826.0.1.3680043.2.1125.8"}});
  // The study's other attributes, copied when the template holds them, or by default not at all.
  const std::vector<std::string> study_fields = {"AccessionNumber",        "StudyDate", "StudyTime",
                                                 "ReferringPhysicianName", "StudyID",   "PatientBirthDate"};
  for (const auto& [template_name, when_present] :
       {std::pair<std::string, std::vector<std::string>>{"full.dcm", {}}, {"bare.dcm", {}},
        {"full.dcm", study_fields}, {"bare.dcm", study_fields}}) {
    SCOPED_TRACE(template_name + (when_present.empty() ? "" : " with the study's other attributes"));
    CollectedWarnings warnings;  // the bare template lacks PatientSex
    const auto output_path = [&](const std::string& name) { return directory / name; };
    std::vector<fs::path> outputs =
        vorlane::RgbScConverter().run(directory / "report.pdf", directory / template_name, ".dcm", output_path,
                                      when_present);
    outputs.push_back(vorlane::EncapsPdfConverter()
                          .run(directory / "report.pdf", directory / template_name, ".dcm", output_path, when_present)
                          .at(0));
    for (const fs::path& output : outputs) {
      const std::string report = output_of("dciodvfy '" + output.string() + "' 2>&1");
      EXPECT_NE(report.find(output.filename() == "report.dcm" ? "EncapsulatedPDF" : "SCImage"), std::string::npos)
          << report << " (dciodvfy is installed by scripts/setup)";
      EXPECT_EQ(report.find("Error"), std::string::npos) << output << ":\n" << report;
    }
    // The default fields come along as they stand; the study's other attributes are there,
    // with the template's values where asked for and held, empty otherwise.
    const bool full = template_name == "full.dcm";
    for (const fs::path& output : outputs) {
      auto file = read_dicom(output);
      for (const std::string& keyword : study_fields) {
        const auto held = std::find_if(full_study.begin(), full_study.end(), [&](const auto& a) { return a.first == keyword; });
        EXPECT_EQ(string_value(*file, keyword), full && !when_present.empty() ? held->second : "") << keyword;
      }
      EXPECT_EQ(string_value(*file, "StudyInstanceUID"),
                full ? "1.2.826.0.1.3680043.2.1125.7" : "1.2.826.0.1.3680043.2.1125.8");
      if (full) {
        EXPECT_EQ(utf8_value(*file, "PatientName"), "M\u00fcller^J\u00fcrgen");
      }
    }
  }
}

TEST(RgbScConverter, PixelEncodingsAreNamedByTheirTransferSyntaxes) {
  using vorlane::PixelEncoding;
  const std::vector<std::pair<std::string, std::optional<PixelEncoding>>> cases = {
      {"1.2.840.10008.1.2.1", PixelEncoding::uncompressed},
      {"1.2.840.10008.1.2.5", PixelEncoding::rle_lossless},
      {"1.2.840.10008.1.2.4.80", PixelEncoding::jpeg_ls_lossless},
      {"1.2.840.10008.1.2", std::nullopt},       // implicit VR, not written
      {"1.2.840.10008.1.2.4.81", std::nullopt},  // JPEG-LS near-lossless: lossy
      {"1.2.840.10008.1.2.4.50", std::nullopt},  // baseline JPEG: lossy
      {"1.2.840.10008.1.2.5 ", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [uid, encoding] : cases) {
    EXPECT_EQ(vorlane::pixel_encoding_of(uid), encoding) << uid;
    if (encoding) {
      EXPECT_EQ(vorlane::transfer_syntax_uid(*encoding), uid);
    }
  }
  EXPECT_EQ(vorlane::RgbScConverter().pixel_encoding, PixelEncoding::uncompressed);
}

// The pixels of a file, decompressed by DCMTK's decoders in this process where they are
// compressed.
std::vector<Uint8> pixels_of(DcmFileFormat& file) {
  static const bool registered = [] {
    DcmRLEDecoderRegistration::registerCodecs();
    DJLSDecoderRegistration::registerCodecs();
    return true;
  }();
  (void)registered;
  DcmDataset& dataset = *file.getDataset();
  EXPECT_TRUE(dataset.chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
  const Uint8* pixels = nullptr;
  unsigned long length = 0;
  EXPECT_TRUE(dataset.findAndGetUint8Array(DCM_PixelData, pixels, &length).good());
  if (pixels == nullptr) return {};
  // The value as stored, without the padding byte of an odd length.
  const std::size_t image_bytes = std::size_t{us(dataset, DCM_Rows)} * us(dataset, DCM_Columns) * 3;
  return {pixels, pixels + std::min<std::size_t>(length, image_bytes)};
}

// Compressed pages hold the very pixels of uncompressed ones, in a file that differs only in
// its transfer syntax and its encapsulated PixelData; DCMTK's tools and pydicom read them
// back pixel for pixel, and the validator finds nothing more to say than about today's pages.
TEST(RgbScConverter, CompressedPagesHoldThePixelsOfUncompressedOnes) {
  TempDirectory directory;
  // A report page, and a page 3 pixels wide whose 189 bytes of pixels have odd length.
  write_pdf(directory / "report.pdf", document_of({report_page(1, 306, 396), solid_page(1.5, 10.5, pdf_green)}));
  test_support::write_template(directory / "template.dcm", {{"PatientName", "Doe^Jane"},
                                                            {"PatientID", "PID-2"},
                                                            {"PatientSex", "F"},
                                                            {"StudyInstanceUID", "1.2.826.0.1.3680043.2.1125.8"}});
  auto convert = [&](vorlane::PixelEncoding encoding, bool merge, const std::string& name) {
    fs::create_directories(directory / name);
    vorlane::RgbScConverter converter(144, merge, {}, encoding);
    return converter.run(directory / "report.pdf", directory / "template.dcm", ".dcm",
                         [&](const std::string& file) { return directory / name / file; });
  };
  struct Case {
    vorlane::PixelEncoding encoding;
    bool merge;
    std::string syntax;
    std::string decompressor;
  };
  const std::vector<Case> cases = {
      {vorlane::PixelEncoding::rle_lossless, false, "1.2.840.10008.1.2.5", "dcmdrle"},
      {vorlane::PixelEncoding::jpeg_ls_lossless, false, "1.2.840.10008.1.2.4.80", "dcmdjpls"},
      {vorlane::PixelEncoding::jpeg_ls_lossless, true, "1.2.840.10008.1.2.4.80", "dcmdjpls"},
  };
  for (const Case& c : cases) {
    const std::string name = c.decompressor + (c.merge ? "-merged" : "");
    SCOPED_TRACE(name);
    const std::vector<fs::path> reference = convert(vorlane::PixelEncoding::uncompressed, c.merge, name + "-reference");
    const std::vector<fs::path> compressed = convert(c.encoding, c.merge, name);
    ASSERT_EQ(compressed.size(), c.merge ? 1u : 2u);
    ASSERT_EQ(reference.size(), compressed.size());
    std::string pydicom_pairs;
    for (std::size_t i = 0; i < compressed.size(); ++i) {
      SCOPED_TRACE(compressed[i].string());
      auto expected = read_dicom(reference[i]);
      auto file = read_dicom(compressed[i]);
      EXPECT_EQ(string_value(*file, "TransferSyntaxUID"), c.syntax);
      EXPECT_EQ(file->getDataset()->getOriginalXfer(), DcmXfer(c.syntax.c_str()).getXfer());
      EXPECT_EQ(layout(*file->getMetaInfo()), layout(*expected->getMetaInfo()));
      EXPECT_EQ(layout(*file->getDataset()), expected_layout(true));
      for (const char* keyword : {"PatientID", "InstanceNumber", "Rows", "Columns", "PlanarConfiguration"}) {
        EXPECT_EQ(string_value(*file, keyword), string_value(*expected, keyword)) << keyword;
      }

      // One fragment for the one frame, after a basic offset table that points at it.
      DcmPixelData* pixel_data = nullptr;
      DcmElement* element = nullptr;
      ASSERT_TRUE(file->getDataset()->findAndGetElement(DCM_PixelData, element).good());
      pixel_data = static_cast<DcmPixelData*>(element);
      DcmPixelSequence* sequence = nullptr;
      ASSERT_TRUE(pixel_data->getEncapsulatedRepresentation(file->getDataset()->getOriginalXfer(), nullptr, sequence).good());
      ASSERT_NE(sequence, nullptr);
      ASSERT_EQ(sequence->card(), 2u);
      DcmPixelItem* offset_table = nullptr;
      ASSERT_TRUE(sequence->getItem(offset_table, 0).good());
      Uint8* offsets = nullptr;
      ASSERT_TRUE(offset_table->getUint8Array(offsets).good());
      ASSERT_EQ(offset_table->getLength(), 4u);
      EXPECT_EQ(offsets[0] | offsets[1] | offsets[2] | offsets[3], 0);
      DcmPixelItem* fragment = nullptr;
      ASSERT_TRUE(sequence->getItem(fragment, 1).good());
      EXPECT_EQ(fragment->getLength() % 2, 0u);
      if (i == 0) {  // the report page
        EXPECT_LT(fragment->getLength() * 4, pixels_of(*expected).size());
      }

      const std::vector<Uint8> expected_pixels = pixels_of(*expected);
      EXPECT_EQ(pixels_of(*file), expected_pixels);

      const fs::path decompressed = compressed[i].string() + ".decompressed";
      ASSERT_EQ(std::system((c.decompressor + " '" + compressed[i].string() + "' '" + decompressed.string() + "'").c_str()), 0);
      auto tool_output = read_dicom(decompressed);
      EXPECT_EQ(string_value(*tool_output, "TransferSyntaxUID"), "1.2.840.10008.1.2.1");
      EXPECT_EQ(pixels_of(*tool_output), expected_pixels);

      const std::string report = output_of("dciodvfy '" + compressed[i].string() + "' 2>&1");
      EXPECT_NE(report.find("SCImage"), std::string::npos) << report;
      EXPECT_EQ(report.find("Error"), std::string::npos) << report;
      EXPECT_EQ(report, output_of("dciodvfy '" + reference[i].string() + "' 2>&1"));
      pydicom_pairs += " '" + compressed[i].string() + "' '" + reference[i].string() + "'";
    }
    // pydicom decodes RLE itself and JPEG-LS through GDCM (both installed by scripts/setup).
    const std::string script =
        "import sys, pydicom\n"
        "args = sys.argv[1:]\n"
        "for compressed, reference in zip(args[::2], args[1::2]):\n"
        "    ours, theirs = pydicom.dcmread(compressed), pydicom.dcmread(reference)\n"
        "    n = theirs.Rows * theirs.Columns * 3\n"
        "    print('same' if ours.pixel_array.tobytes() == theirs.PixelData[:n] else 'differ', compressed)\n";
    const std::string verdict = output_of("/usr/bin/python3 -c \"" + script + "\"" + pydicom_pairs + " 2>&1");
    for (const fs::path& file : compressed) {
      EXPECT_NE(verdict.find("same " + file.string()), std::string::npos) << verdict;
    }
  }
}

}  // namespace
