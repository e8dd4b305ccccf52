// SPDX-License-Identifier: GPL-2.0-or-later
#include "vorlane/base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <string>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "dicom_fixtures.h"
#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using test_support::Attributes;
using test_support::ScratchDirectory;
using test_support::raw_bytes;
using test_support::read_dicom;
using test_support::string_value;
using test_support::vr_of;
using test_support::write_template;

// The base is abstract; this converter only exposes it.
class PlainConverter : public vorlane::BaseConverter {
 public:
  using BaseConverter::BaseConverter;
  using BaseConverter::run;
  std::vector<fs::path> run(const fs::path&, const fs::path&, const std::string&, const OutputPath&) override {
    return {};
  }
};

std::unique_ptr<DcmFileFormat> new_body() {
  auto meta = vorlane::BaseConverter::_get_dicom_meta();
  meta->putAndInsertString(DCM_MediaStorageSOPClassUID, UID_SecondaryCaptureImageStorage);
  auto body = vorlane::BaseConverter::_get_dicom_body(std::move(meta));
  body->getDataset()->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  return body;
}

// True when `text` has the form of `pattern`, where '9' stands for any digit.
bool has_form(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

const Attributes FULL_TEMPLATE = {
    {"PatientName", "Doe^Jane"},
    {"PatientID", "PID-0042"},
    {"PatientSex", "F"},
    {"StudyInstanceUID", "1.2.826.0.1.3680043.2.1125.1.42"},
    {"AccessionNumber", "ACC7"},
};

TEST(BaseConverter, EmptyFieldListStandsForTheDefaultListMadeAnewEachTime) {
  PlainConverter first;
  const std::vector<std::string> defaults = {"PatientName", "PatientID", "PatientSex", "StudyInstanceUID"};
  EXPECT_EQ(first.repersonalisation_fields, defaults);
  first.repersonalisation_fields.push_back("AccessionNumber");
  EXPECT_EQ(PlainConverter().repersonalisation_fields, defaults);
  EXPECT_EQ(PlainConverter({"AccessionNumber"}).repersonalisation_fields, std::vector<std::string>{"AccessionNumber"});
}

TEST(BaseConverter, MetaInformationHoldsVersionTransferSyntaxAndVersionName) {
  auto meta = vorlane::BaseConverter::_get_dicom_meta();
  ASSERT_EQ(meta->card(), 3u);
  DcmElement* version = nullptr;
  ASSERT_TRUE(meta->findAndGetElement(DCM_FileMetaInformationVersion, version).good());
  EXPECT_EQ(version->getVR(), EVR_OB);
  Uint8* bytes = nullptr;
  ASSERT_TRUE(version->getUint8Array(bytes).good());
  ASSERT_EQ(version->getLength(), 2u);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x01);
  const char* value = nullptr;
  ASSERT_TRUE(meta->findAndGetString(DCM_TransferSyntaxUID, value).good());
  EXPECT_STREQ(value, "1.2.840.10008.1.2.1");
  ASSERT_TRUE(meta->findAndGetString(DCM_ImplementationVersionName, value).good());
  EXPECT_STREQ(value, "vorlane");
}

TEST(BaseConverter, SkeletonTakesOverTheMetaAndStampsOneClockReading) {
  auto meta = vorlane::BaseConverter::_get_dicom_meta();
  meta->putAndInsertString(DCM_ImplementationClassUID, "1.2.3.4");
  // Readings of the clock the stamp is taken from, to the microsecond the stamp holds: time()
  // reads a coarser clock, which may still show the last second when the stamp shows the next.
  using std::chrono::microseconds, std::chrono::system_clock;
  const auto before = std::chrono::floor<microseconds>(system_clock::now());
  auto body = vorlane::BaseConverter::_get_dicom_body(std::move(meta));
  const auto after = std::chrono::floor<microseconds>(system_clock::now());

  const char* value = nullptr;
  ASSERT_TRUE(body->getMetaInfo()->findAndGetString(DCM_ImplementationClassUID, value).good());
  EXPECT_STREQ(value, "1.2.3.4");
  EXPECT_EQ(body->getMetaInfo()->card(), 4u);

  DcmDataset* dataset = body->getDataset();
  EXPECT_EQ(dataset->card(), 5u);
  EXPECT_EQ(*string_value(*body, "Modality"), "DOC");
  EXPECT_EQ(*string_value(*body, "ConversionType"), "WSD");
  EXPECT_EQ(vr_of(*body, "SOPInstanceUID"), "UI");
  EXPECT_EQ(vr_of(*body, "ContentDate"), "DA");
  EXPECT_EQ(vr_of(*body, "ContentTime"), "TM");
  EXPECT_EQ(vr_of(*body, "Modality"), "CS");
  EXPECT_EQ(vr_of(*body, "ConversionType"), "CS");

  const std::string date = *string_value(*body, "ContentDate");
  const std::string time = *string_value(*body, "ContentTime");
  ASSERT_TRUE(has_form(date, "99999999")) << date;
  ASSERT_TRUE(has_form(time, "999999.999999")) << time;

  // The stamp is local time and lies between the readings taken around the call.
  std::tm local{};
  local.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  local.tm_mon = std::stoi(date.substr(4, 2)) - 1;
  local.tm_mday = std::stoi(date.substr(6, 2));
  local.tm_hour = std::stoi(time.substr(0, 2));
  local.tm_min = std::stoi(time.substr(2, 2));
  local.tm_sec = std::stoi(time.substr(4, 2));
  local.tm_isdst = -1;
  const auto stamped = system_clock::from_time_t(std::mktime(&local)) + microseconds(std::stol(time.substr(7, 6)));
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST(BaseConverter, StoredFileIsPart10ExplicitLittleEndianWithReconciledMeta) {
  ScratchDirectory dir;
  auto first = new_body();
  auto second = new_body();
  // Odd-length values, to see them padded.
  first->getDataset()->putAndInsertString(DCM_PatientID, "ABC");
  first->getDataset()->putAndInsertString(DCM_StudyInstanceUID, "1.2.3");
  EXPECT_EQ(vorlane::BaseConverter::_store_ds(dir / "first.dcm", *first), dir / "first.dcm");
  vorlane::BaseConverter::_store_ds(dir / "second.dcm", *second);

  const auto bytes = test_support::file_bytes(dir / "first.dcm");
  ASSERT_GT(bytes.size(), 144u);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(bytes[i], 0) << "preamble byte " << i;
  EXPECT_EQ(std::string(bytes.begin() + 128, bytes.begin() + 132), "DICM");
  // Group length first: tag (0002,0000), explicit VR "UL", length 4.
  const unsigned char group_length[] = {0x02, 0x00, 0x00, 0x00, 'U', 'L', 0x04, 0x00};
  EXPECT_TRUE(std::equal(std::begin(group_length), std::end(group_length), bytes.begin() + 132));
  const std::uint32_t meta_length = bytes[140] | bytes[141] << 8 | bytes[142] << 16 | bytes[143] << 24;
  // The data set starts right after the meta group with an explicit VR element of group 0008.
  const std::size_t data_start = 144 + meta_length;
  ASSERT_GT(bytes.size(), data_start + 6);
  EXPECT_EQ(bytes[data_start], 0x08);
  EXPECT_EQ(bytes[data_start + 1], 0x00);
  EXPECT_EQ(std::string(bytes.begin() + data_start + 4, bytes.begin() + data_start + 6), "UI");

  auto read_first = read_dicom(dir / "first.dcm");
  auto read_second = read_dicom(dir / "second.dcm");
  for (auto* file : {read_first.get(), read_second.get()}) {
    EXPECT_EQ(*string_value(*file, "MediaStorageSOPInstanceUID"), *string_value(*file, "SOPInstanceUID"));
    EXPECT_EQ(*string_value(*file, "MediaStorageSOPClassUID"), UID_SecondaryCaptureImageStorage);
    EXPECT_EQ(*string_value(*file, "TransferSyntaxUID"), "1.2.840.10008.1.2.1");
    EXPECT_EQ(*string_value(*file, "ImplementationVersionName"), "vorlane");
    EXPECT_EQ(file->getDataset()->getOriginalXfer(), EXS_LittleEndianExplicit);
  }
  EXPECT_NE(*string_value(*read_first, "SOPInstanceUID"), *string_value(*read_second, "SOPInstanceUID"));
  // The toolkit's own implementation class must not slip in: none was set here.
  EXPECT_FALSE(string_value(*read_first, "ImplementationClassUID").has_value());
  EXPECT_EQ(raw_bytes(*read_first, "PatientID")->size(), 4u);
  const auto uid_bytes = *raw_bytes(*read_first, "StudyInstanceUID");
  ASSERT_EQ(uid_bytes.size(), 6u);
  EXPECT_EQ(uid_bytes.back(), 0x00);
}

// Every file in `dir`, so that a leftover temporary file shows up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BaseConverter, StoreReplacesAnEarlierFile) {
  ScratchDirectory dir;
  write_text(dir / "out.dcm", "an earlier file");
  auto body = new_body();
  vorlane::BaseConverter::_store_ds(dir / "out.dcm", *body);
  EXPECT_TRUE(vorlane::BaseConverter::check_valid_dcm(dir / "out.dcm"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.dcm"});
}

TEST(BaseConverter, FailedStoreKeepsTheEarlierFileAndLeavesNothingBehind) {
  ScratchDirectory dir;
  const std::string earlier = "an earlier file";
  write_text(dir / "out.dcm", earlier);
  auto body = new_body();
  // A large value, so the write runs into the file size limit well past its first bytes.
  std::vector<Uint8> big(256 * 1024, 0x5A);
  body->getDataset()->putAndInsertUint8Array(DCM_PixelData, big.data(), big.size());

  // The file size limit stands in for a full disk: writes beyond it fail with EFBIG.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 64 * 1024;
  auto* previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  EXPECT_THROW(vorlane::BaseConverter::_store_ds(dir / "out.dcm", *body), std::runtime_error);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  const auto kept = test_support::file_bytes(dir / "out.dcm");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), earlier);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.dcm"});
}

TEST(BaseConverter, RunKilledWhileWritingLeavesTheEarlierFileAndNothingElse) {
  ScratchDirectory dir;
  const std::string earlier = "an earlier file";
  write_text(dir / "out.dcm", earlier);
  auto body = new_body();
  std::vector<Uint8> big(256 * 1024, 0x5A);
  body->getDataset()->putAndInsertUint8Array(DCM_PixelData, big.data(), big.size());

  // The child dies of SIGXFSZ halfway through the file, as a run killed mid-write would.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    rlimit limited{};
    getrlimit(RLIMIT_FSIZE, &limited);
    limited.rlim_cur = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &limited);
    std::signal(SIGXFSZ, SIG_DFL);
    try {
      vorlane::BaseConverter::_store_ds(dir / "out.dcm", *body);
    } catch (...) {
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the write was not interrupted";
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

  const auto kept = test_support::file_bytes(dir / "out.dcm");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), earlier);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.dcm"});
}

TEST(BaseConverter, StoreOntoADirectoryOrIntoAMissingOneFails) {
  ScratchDirectory dir;
  fs::create_directory(dir / "taken.dcm");
  write_text(dir / "taken.dcm" / "inside", "kept");
  auto body = new_body();
  EXPECT_THROW(vorlane::BaseConverter::_store_ds(dir / "taken.dcm", *body), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(dir / "taken.dcm"));
  EXPECT_TRUE(fs::exists(dir / "taken.dcm" / "inside"));
  EXPECT_THROW(vorlane::BaseConverter::_store_ds(dir / "missing" / "out.dcm", *body), std::runtime_error);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken.dcm"});
}

TEST(BaseConverter, CheckTellsDicomFromOtherFiles) {
  ScratchDirectory dir;
  write_template(dir / "template.dcm", FULL_TEMPLATE);
  write_text(dir / "text.dcm", "This is a plain text file that merely carries a DICOM name.\n");
  write_text(dir / "empty.dcm", "");
  write_text(dir / "short.dcm", "DICM");
  write_text(dir / "no-magic.dcm", std::string(128, '\0') + "DICX" + std::string(200, 'x'));
  // The reader itself takes a file that begins with its meta information, without the preamble
  // and "DICM", or with "DICM" in the preamble's place; neither is a Part 10 file.
  const auto whole = test_support::file_bytes(dir / "template.dcm");
  const std::string meta_and_data(whole.begin() + 132, whole.end());
  write_text(dir / "no-preamble.dcm", meta_and_data);
  write_text(dir / "magic-first.dcm", "DICM" + meta_and_data);
  const struct {
    const char* name;
    bool valid;
  } cases[] = {
      {"template.dcm", true},     {"text.dcm", false},        {"empty.dcm", false},       {"short.dcm", false},
      {"no-magic.dcm", false},    {"no-preamble.dcm", false}, {"magic-first.dcm", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vorlane::BaseConverter::check_valid_dcm(dir / c.name), c.valid) << c.name;
}

TEST(BaseConverter, CheckOfAFileThatCannotBeOpenedOrIsDamagedFails) {
  ScratchDirectory dir;
  EXPECT_THROW(vorlane::BaseConverter::check_valid_dcm(dir / "absent.dcm"), std::runtime_error);
  EXPECT_THROW(vorlane::BaseConverter::check_valid_dcm(dir.path()), std::runtime_error);
  // A file that says it is DICOM but breaks off is a damaged template, not a file of another
  // kind: converting without the patient's identity would hide that.
  write_template(dir / "template.dcm", FULL_TEMPLATE);
  const auto whole = test_support::file_bytes(dir / "template.dcm");
  write_text(dir / "cut.dcm", std::string(whole.begin(), whole.begin() + 150));
  EXPECT_THROW(vorlane::BaseConverter::check_valid_dcm(dir / "cut.dcm"), std::runtime_error);
}

TEST(BaseConverter, CheckReadsPastLargeValues) {
  // A template holding pixel data is checked without the value being needed in memory; the
  // check must still accept it.
  ScratchDirectory dir;
  auto body = new_body();
  std::vector<Uint8> big(2 * 1024 * 1024, 0x11);
  body->getDataset()->putAndInsertUint8Array(DCM_PixelData, big.data(), big.size());
  vorlane::BaseConverter::_store_ds(dir / "big.dcm", *body);
  EXPECT_TRUE(vorlane::BaseConverter::check_valid_dcm(dir / "big.dcm"));
}

// Personalises a fresh skeleton from `template_path` and returns it with what was warned.
struct Personalised {
  std::unique_ptr<DcmFileFormat> file;
  std::string warnings;
};

Personalised personalise(const PlainConverter& converter, const fs::path& template_path,
                         std::unique_ptr<DcmFileFormat> body = new_body()) {
  testing::internal::CaptureStderr();
  PlainConverter copy = converter;
  copy.personalize_dcm(template_path, *body);
  return {std::move(body), testing::internal::GetCapturedStderr()};
}

TEST(Personalisation, CopiesTheDefaultFieldsWithTheirVrs) {
  ScratchDirectory dir;
  write_template(dir / "t.dcm", FULL_TEMPLATE);
  const auto result = personalise(PlainConverter(), dir / "t.dcm");
  auto& file = *result.file;
  EXPECT_EQ(*string_value(file, "PatientName"), "Doe^Jane");
  EXPECT_EQ(*string_value(file, "PatientID"), "PID-0042");
  EXPECT_EQ(*string_value(file, "PatientSex"), "F");
  EXPECT_EQ(*string_value(file, "StudyInstanceUID"), "1.2.826.0.1.3680043.2.1125.1.42");
  EXPECT_EQ(vr_of(file, "PatientName"), "PN");
  EXPECT_EQ(vr_of(file, "PatientID"), "LO");
  EXPECT_EQ(vr_of(file, "PatientSex"), "CS");
  EXPECT_EQ(vr_of(file, "StudyInstanceUID"), "UI");
  EXPECT_FALSE(string_value(file, "AccessionNumber").has_value());
  EXPECT_EQ(result.warnings, "");
}

TEST(Personalisation, OnlyTheNamedFieldsAreCopied) {
  ScratchDirectory dir;
  write_template(dir / "t.dcm", FULL_TEMPLATE);
  const auto result = personalise(PlainConverter({"AccessionNumber"}), dir / "t.dcm");
  EXPECT_EQ(*string_value(*result.file, "AccessionNumber"), "ACC7");
  for (const char* keyword : {"PatientName", "PatientID", "PatientSex", "StudyInstanceUID"}) {
    EXPECT_FALSE(string_value(*result.file, keyword).has_value()) << keyword;
  }
}

TEST(Personalisation, ReplacesAnElementThatIsAlreadyThere) {
  ScratchDirectory dir;
  write_template(dir / "t.dcm", FULL_TEMPLATE);
  auto body = new_body();
  body->getDataset()->putAndInsertString(DCM_PatientID, "OLD");
  const auto result = personalise(PlainConverter(), dir / "t.dcm", std::move(body));
  EXPECT_EQ(*string_value(*result.file, "PatientID"), "PID-0042");
}

// Each personalisation (once per run, for all its pages) warns about what the template lacks;
// the next one warns again, and a field named twice is reported once.
TEST(Personalisation, MissingPlainFieldBecomesEmptyPnWithOneWarningPerRun) {
  ScratchDirectory dir;
  write_template(dir / "t.dcm", {{"PatientName", "Doe^Jane"}, {"PatientID", "1"}, {"StudyInstanceUID", "1.2.3"}});
  const std::string warning = "PatientSex not found in DICOM " + (dir / "t.dcm").string() + ",\n" +
                              std::string(20, ' ') + "leaving the field empty!\n";
  const PlainConverter converter;
  const auto first = personalise(converter, dir / "t.dcm");
  EXPECT_EQ(vr_of(*first.file, "PatientSex"), "PN");
  EXPECT_EQ(*string_value(*first.file, "PatientSex"), "");
  EXPECT_EQ(first.warnings, warning);
  EXPECT_EQ(personalise(converter, dir / "t.dcm").warnings, warning);
  EXPECT_EQ(personalise(PlainConverter({"PatientSex", "PatientName", "PatientSex"}), dir / "t.dcm").warnings, warning);
}

TEST(Personalisation, MissingUidFieldGetsANewUidAndAWarning) {
  ScratchDirectory dir;
  write_template(dir / "t.dcm", {{"PatientName", "Doe^Jane"}, {"PatientID", "1"}, {"PatientSex", "M"}});
  const auto first = personalise(PlainConverter(), dir / "t.dcm");
  const auto second = personalise(PlainConverter(), dir / "t.dcm");
  EXPECT_EQ(vr_of(*first.file, "StudyInstanceUID"), "UI");
  const std::string uid = *string_value(*first.file, "StudyInstanceUID");
  EXPECT_EQ(uid.rfind("2.25.", 0), 0u) << uid;
  EXPECT_GT(uid.size(), 5u) << uid;
  EXPECT_NE(uid, *string_value(*second.file, "StudyInstanceUID"));
  EXPECT_EQ(first.warnings, "StudyInstanceUID not found in DICOM " + (dir / "t.dcm").string() + ",\n" +
                                std::string(20, ' ') + "using randomly generated values!\n");
  EXPECT_EQ(second.warnings, first.warnings);
}

TEST(Personalisation, KeywordsAnyCaseOfUidDecidesTheSubstitute) {
  // Only a capital "UID" asks for a generated value; every other missing keyword gets PN.
  ScratchDirectory dir;
  write_template(dir / "t.dcm", {{"PatientName", "Doe^Jane"}});
  const auto result = personalise(PlainConverter({"SeriesInstanceUID", "PatientID", "AccessionNumber"}), dir / "t.dcm");
  EXPECT_EQ(vr_of(*result.file, "SeriesInstanceUID"), "UI");
  EXPECT_EQ(vr_of(*result.file, "PatientID"), "PN");
  EXPECT_EQ(vr_of(*result.file, "AccessionNumber"), "PN");
}

TEST(Personalisation, PresentButEmptyValueIsCopiedWithoutWarning) {
  ScratchDirectory dir;
  Attributes attributes = FULL_TEMPLATE;
  attributes[0] = {"PatientName", ""};
  write_template(dir / "t.dcm", attributes);
  const auto result = personalise(PlainConverter(), dir / "t.dcm");
  EXPECT_EQ(vr_of(*result.file, "PatientName"), "PN");
  EXPECT_EQ(*string_value(*result.file, "PatientName"), "");
  EXPECT_EQ(result.warnings, "");
}

TEST(Personalisation, WarningNamesTheTemplateInNormalForm) {
  ScratchDirectory dir;
  fs::create_directory(dir / "job");
  write_template(dir / "job" / "t.dcm", {{"PatientName", "Doe^Jane"}});
  const fs::path roundabout = dir.path().string() + "/./job//t.dcm";
  const auto result = personalise(PlainConverter({"PatientID"}), roundabout);
  EXPECT_EQ(result.warnings, "PatientID not found in DICOM " + (dir / "job" / "t.dcm").string() + ",\n" +
                                 std::string(20, ' ') + "leaving the field empty!\n");
}

TEST(Personalisation, UnknownKeywordAndUnreadableTemplateFail) {
  ScratchDirectory dir;
  write_template(dir / "t.dcm", FULL_TEMPLATE);
  auto body = new_body();
  PlainConverter unknown({"PatientsShoeSize"});
  try {
    unknown.personalize_dcm(dir / "t.dcm", *body);
    ADD_FAILURE() << "an unknown keyword was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("PatientsShoeSize"), std::string::npos) << error.what();
  }
  PlainConverter converter;
  EXPECT_THROW(converter.personalize_dcm(dir / "absent.dcm", *body), std::runtime_error);
}

// An output that declares no character set (as the Secondary Capture output) takes the
// template's as soon as a copied value needs it.
TEST(Personalisation, OutputWithoutCharacterSetTakesTheTemplatesWhenTextNeedsIt) {
  const std::string latin1 = "M\xFCller^J\xFCrgen";
  const std::string utf8 = "M\xC3\xBCller^J\xC3\xBCrgen";
  const struct {
    const char* template_charset;
    std::string name_bytes;
    std::optional<std::string> output_charset;
  } cases[] = {
      {"ISO_IR 100", latin1, "ISO_IR 100"},
      {"ISO_IR 192", utf8, "ISO_IR 192"},
      {"ISO_IR 192", "Doe^Jane", std::nullopt},
  };
  for (const auto& c : cases) {
    ScratchDirectory dir;
    write_template(dir / "t.dcm", {{"SpecificCharacterSet", c.template_charset},
                                   {"PatientName", c.name_bytes},
                                   {"PatientID", "1"},
                                   {"PatientSex", "M"},
                                   {"StudyInstanceUID", "1.2.3"}});
    auto body = personalise(PlainConverter(), dir / "t.dcm").file;
    vorlane::BaseConverter::_store_ds(dir / "out.dcm", *body);
    auto file = read_dicom(dir / "out.dcm");
    EXPECT_EQ(string_value(*file, "SpecificCharacterSet"), c.output_charset) << c.template_charset;
    EXPECT_EQ(*string_value(*file, "PatientName"), c.name_bytes) << c.template_charset;
    EXPECT_EQ(test_support::utf8_value(*file, "PatientName"), c.name_bytes == latin1 ? utf8 : c.name_bytes);
  }
}

// The fields copied when present come along as the template holds them, an empty value
// included; those it lacks stay out, without a warning, while the default fields still warn.
// A field of both lists goes by the first, and the character set follows every copied value.
TEST(Personalisation, FieldsWhenPresentAreCopiedOnlyFromATemplateThatHoldsThem) {
  ScratchDirectory dir;
  write_template(dir / "t.dcm", {{"SpecificCharacterSet", "ISO_IR 100"},
                                 {"PatientName", "Doe^Jane"},
                                 {"PatientID", "PID-1"},
                                 {"StudyInstanceUID", "1.2.3"},
                                 {"AccessionNumber", ""},
                                 {"ReferringPhysicianName", "Gr\xFC\xDF" "er^Hans"}});
  const std::vector<std::string> when_present = {"AccessionNumber", "ReferringPhysicianName", "StudyDate",
                                                 "PatientSex"};
  auto body = new_body();
  testing::internal::CaptureStderr();
  PlainConverter().personalize_dcm(dir / "t.dcm", *body, when_present);
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warnings, "PatientSex not found in DICOM " + (dir / "t.dcm").string() + ",\n" + std::string(20, ' ') +
                          "leaving the field empty!\n");
  vorlane::BaseConverter::_store_ds(dir / "out.dcm", *body);
  auto file = read_dicom(dir / "out.dcm");
  EXPECT_EQ(string_value(*file, "AccessionNumber"), "");
  EXPECT_EQ(vr_of(*file, "AccessionNumber"), "SH");
  EXPECT_EQ(test_support::utf8_value(*file, "ReferringPhysicianName"), "Gr\u00fc\u00dfer^Hans");
  EXPECT_EQ(string_value(*file, "SpecificCharacterSet"), "ISO_IR 100") << "only a field copied when present needs it";
  EXPECT_FALSE(string_value(*file, "StudyDate").has_value());
  EXPECT_EQ(vr_of(*file, "PatientSex"), "PN");

  PlainConverter converter;
  auto untouched = new_body();
  EXPECT_THROW(converter.personalize_dcm(dir / "t.dcm", *untouched, {"PatientsShoeSize"}), std::runtime_error);
}

}  // namespace
