// SPDX-License-Identifier: GPL-2.0-or-later
// The host's whole job against a real PACS: Orthanc on loopback, studies put in over its REST
// interface, then "template", "convert", "upload" and "find" run as the host runs them, and
// the outcome checked through Orthanc's REST interface and DCMTK's own findscu.
#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base64/base64.h"
#include "dicom_fixtures.h"
#include "json/json.h"
#include "orthanc_server.h"
#include "pdf_writer.h"
#include "vorlane/encaps_pdf.h"
#include "scratch_directory.h"
#include "worker_process.h"

namespace fs = std::filesystem;
using test_support::shared_orthanc;
using test_support::write_study_instance;

namespace {

constexpr const char* SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7";
constexpr const char* ENCAPSULATED_PDF = "1.2.840.10008.5.1.4.1.1.104.1";
constexpr const char* ASSOCIATION_TEXT = "Association rejected, aborted or never connected";
const std::string MUELLER_UTF8 = "M\xc3\xbcller^J\xc3\xbcrgen";
const std::string MUELLER_LATIN1 = "M\xfcller^J\xfcrgen";

using Study = test_support::StudyIdentity;

const Study MUELLER{"ISO_IR 100", MUELLER_LATIN1, "PAT-001", "M", "2.25.310001", "ACC-1", "20261201", "Befund"};
const Study DOE{"", "DOE^JANE", "PAT-002", "F", "2.25.310002", "ACC-2", "20261115", "Chest"};

// A value of a DICOM file, decoded into UTF-8 by its Specific Character Set.
std::string decoded_value(const fs::path& path, const DcmTagKey& tag) {
  DcmFileFormat file;
  if (file.loadFile(path.c_str()).bad()) return "<unreadable " + path.string() + ">";
  DcmDataset& data = *file.getDataset();
  if (data.convertToUTF8().bad()) return "<not decodable>";
  OFString value;
  data.findAndGetOFStringArray(tag, value);
  return value.c_str();
}

const std::string& text(const vorlane::json::Value& value, std::string_view key) {
  static const std::string missing = "<missing>";
  const vorlane::json::Value* member = value.get(key);
  return member != nullptr && member->is_string() ? member->as_string() : missing;
}

// The decoded result of a run that must have ended normally.
vorlane::json::Value result_of(const test_support::WorkerRun& run) {
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_FALSE(run.timed_out);
  const std::optional<vorlane::json::Value> result = run.result();
  EXPECT_TRUE(result.has_value()) << run.out << run.err;
  return result.value_or(vorlane::json::Value{});
}

bool has_line(const test_support::WorkerRun& run, const std::string& line) {
  const std::vector<std::string> lines = run.diagnostic_lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class OrthancJob : public ::testing::Test {
 protected:
  static test_support::OrthancServer& pacs() { return shared_orthanc(); }

  void SetUp() override {
    pacs().clear();
    scratch_ = scratch_directory_.path();
    fs::create_directories(jobs());
    fs::create_directories(scratch_ / "in");
    for (const Study* study : {&MUELLER, &DOE}) {
      const fs::path file = scratch_ / ("study-" + study->patient_id + ".dcm");
      write_study_instance(file, *study);
      pacs().store(file);
    }
  }

  fs::path jobs() const { return scratch_ / "jobs"; }
  std::string job_prefix() const { return jobs().string() + "/"; }

  test_support::WorkerRun run(const std::string& command, const vorlane::json::Object& request) const {
    test_support::WorkerOptions options;
    options.working_directory = scratch_;
    return test_support::run_worker(command, vorlane::json::serialize(request), options);
  }

  vorlane::json::Object peer() const { return pacs().peer("VORLANE", 10); }

  test_support::ScratchDirectory scratch_directory_;
  fs::path scratch_;
};

TEST_F(OrthancJob, TemplateConvertUploadPutsEveryPageIntoTheStudyWithTheNameIntact) {
  const test_support::WorkerRun fetched =
      run("template", {{"uid", MUELLER.study_uid}, {"path", job_prefix()}, {"peer", peer()}});
  const vorlane::json::Value template_result = result_of(fetched);
  const fs::path template_file = jobs() / ("template," + MUELLER.study_uid + ".dcm");
  EXPECT_EQ(text(template_result, "status"), "success") << fetched.out;
  EXPECT_EQ(text(template_result, "path"), template_file.string());
  EXPECT_EQ(fetched.diagnostic_lines(),
            (std::vector<std::string>{"C-FIND query status: 0xFF00", "C-FIND query status: 0x0000"}));
  EXPECT_EQ(decoded_value(template_file, DCM_PatientName), MUELLER_UTF8);

  const fs::path document = scratch_ / "in" / "report.pdf";
  test_support::write_pdf(document, {{test_support::report_page(1), test_support::report_page(2)}});
  const test_support::WorkerRun converted =
      run("convert", {{"documentPath", document.string()}, {"path", job_prefix()}, {"uid", MUELLER.study_uid}});
  const vorlane::json::Value convert_result = result_of(converted);
  ASSERT_NE(convert_result.get("path"), nullptr) << converted.out;
  const vorlane::json::Array& pages = convert_result.get("path")->as_array();
  ASSERT_EQ(pages.size(), 2u);

  std::vector<std::string> page_uids;
  for (const vorlane::json::Value& page : pages) {
    const test_support::WorkerRun uploaded = run("upload", {{"path", page.as_string()}, {"peer", peer()}});
    const vorlane::json::Value upload_result = result_of(uploaded);
    EXPECT_EQ(text(upload_result, "status"), "0x0000") << uploaded.out << uploaded.err;
    EXPECT_EQ(*upload_result.get("studies"), vorlane::json::Value(vorlane::json::Array{}));
    EXPECT_TRUE(has_line(uploaded, "C-STORE request status: 0x0000")) << uploaded.out;
    page_uids.push_back(decoded_value(page.as_string(), DCM_SOPInstanceUID));
  }

  // Orthanc files the pages under the study it already had, with the patient it already had.
  const std::vector<std::string> studies = pacs().lookup(MUELLER.study_uid, "Study");
  ASSERT_EQ(studies.size(), 1u);
  const vorlane::json::Value study = pacs().get_json("/studies/" + studies[0]);
  EXPECT_EQ(pacs().get_json("/patients").as_array().size(), 2u);
  EXPECT_EQ(pacs().get_json("/studies/" + studies[0] + "/instances").as_array().size(), 3u);
  EXPECT_EQ(pacs().get_json("/patients/" + text(study, "ParentPatient")).get("Studies")->as_array().size(), 1u);

  std::string page_series;
  for (const std::string& sop_uid : page_uids) {
    const std::vector<std::string> instances = pacs().lookup(sop_uid, "Instance");
    ASSERT_EQ(instances.size(), 1u) << sop_uid;
    const vorlane::json::Value tags = pacs().get_json("/instances/" + instances[0] + "/simplified-tags");
    EXPECT_EQ(text(tags, "PatientName"), MUELLER_UTF8);
    EXPECT_EQ(text(tags, "PatientID"), MUELLER.patient_id);
    EXPECT_EQ(text(tags, "PatientSex"), MUELLER.patient_sex);
    EXPECT_EQ(text(tags, "StudyInstanceUID"), MUELLER.study_uid);
    EXPECT_EQ(text(tags, "SpecificCharacterSet"), "ISO_IR 100");
    EXPECT_EQ(text(tags, "SOPClassUID"), SECONDARY_CAPTURE);
    const vorlane::json::Value instance = pacs().get_json("/instances/" + instances[0]);
    const vorlane::json::Value series = pacs().get_json("/series/" + text(instance, "ParentSeries"));
    EXPECT_EQ(text(series, "ParentStudy"), studies[0]);
    if (page_series.empty()) page_series = text(instance, "ParentSeries");
    EXPECT_EQ(text(instance, "ParentSeries"), page_series) << "the pages of one report form one series";
  }
}

// A study whose accession number, referring physician and study ID need Latin-1 as much as
// the patient's name: the pages must reach the archive with the study's own values, or they
// contradict their study (and an archive that takes the study's attributes from its newest
// instance would lose them).
TEST_F(OrthancJob, UploadedPagesCarryTheStudysAccessionNumberDateAndReferringPhysician) {
  Study study{"ISO_IR 100", "Gr\xf6\xdf" "e^J\xfcrgen", "PAT-003", "M", "2.25.310003", "\xc4" "B-17", "20261203", ""};
  study.birth_date = "19581130";
  study.study_time = "093015";
  study.referring_physician = "M\xfcnster^Hans";
  study.study_id = "\xd6-42";
  write_study_instance(scratch_ / "study-PAT-003.dcm", study);
  const vorlane::json::Value original_tags =
      pacs().get_json("/instances/" + pacs().store(scratch_ / "study-PAT-003.dcm") + "/simplified-tags");
  const std::vector<std::pair<std::string, std::string>> identity = {
      {"AccessionNumber", "\u00c4" "B-17"}, {"PatientBirthDate", "19581130"},
      {"StudyDate", "20261203"},           {"StudyTime", "093015"},
      {"ReferringPhysicianName", "M\u00fcnster^Hans"}, {"StudyID", "\u00d6-42"}};

  const test_support::WorkerRun fetched =
      run("template", {{"uid", study.study_uid}, {"path", job_prefix()}, {"peer", peer()}});
  EXPECT_EQ(text(result_of(fetched), "status"), "success") << fetched.out;
  const fs::path document = scratch_ / "in" / "report.pdf";
  test_support::write_pdf(document, {{test_support::report_page(1)}});
  const test_support::WorkerRun converted =
      run("convert", {{"documentPath", document.string()}, {"path", job_prefix()}, {"uid", study.study_uid}});
  EXPECT_EQ(converted.err, "") << "the template holds every attribute the pages copy";
  const vorlane::json::Value convert_result = result_of(converted);
  ASSERT_NE(convert_result.get("path"), nullptr) << converted.out;
  const std::string page = convert_result.get("path")->as_array().at(0).as_string();
  const test_support::WorkerRun uploaded = run("upload", {{"path", page}, {"peer", peer()}});
  EXPECT_EQ(text(result_of(uploaded), "status"), "0x0000") << uploaded.out << uploaded.err;

  const std::vector<std::string> instances = pacs().lookup(decoded_value(page, DCM_SOPInstanceUID), "Instance");
  ASSERT_EQ(instances.size(), 1u);
  const vorlane::json::Value tags = pacs().get_json("/instances/" + instances[0] + "/simplified-tags");
  for (const auto& [keyword, value] : identity) {
    EXPECT_EQ(text(tags, keyword), value) << keyword;
    EXPECT_EQ(text(tags, keyword), text(original_tags, keyword)) << keyword;
  }
  EXPECT_EQ(text(tags, "PatientName"), "Gr\u00f6\u00df" "e^J\u00fcrgen");
  EXPECT_EQ(text(tags, "StudyInstanceUID"), study.study_uid);
}

TEST_F(OrthancJob, UploadStoresAnEncapsulatedPdfUnderItsOwnSopClassWithTheDocumentIntact) {
  const test_support::WorkerRun fetched =
      run("template", {{"uid", MUELLER.study_uid}, {"path", job_prefix()}, {"peer", peer()}});
  const fs::path template_file = text(result_of(fetched), "path");
  const fs::path document = scratch_ / "in" / "report.pdf";
  test_support::write_pdf(document, {{test_support::report_page(1)}});
  vorlane::EncapsPdfConverter converter;
  const std::vector<fs::path> written = converter.run(document, template_file);
  ASSERT_EQ(written.size(), 1u);
  const test_support::WorkerRun uploaded = run("upload", {{"path", written[0].string()}, {"peer", peer()}});
  EXPECT_EQ(text(result_of(uploaded), "status"), "0x0000") << uploaded.out << pacs().log_tail();

  const std::vector<std::string> instances = pacs().lookup(decoded_value(written[0], DCM_SOPInstanceUID), "Instance");
  ASSERT_EQ(instances.size(), 1u);
  const vorlane::json::Value tags = pacs().get_json("/instances/" + instances[0] + "/simplified-tags");
  EXPECT_EQ(text(tags, "SOPClassUID"), ENCAPSULATED_PDF);
  EXPECT_EQ(text(tags, "PatientName"), MUELLER_UTF8);
  EXPECT_EQ(text(tags, "StudyInstanceUID"), MUELLER.study_uid);
  std::ifstream original(document, std::ios::binary);
  const std::string original_bytes{std::istreambuf_iterator<char>(original), {}};
  EXPECT_EQ(pacs().get("/instances/" + instances[0] + "/pdf").body, original_bytes);
}

// Runs findscu with the same keys, extracting each answer to a file, and gives the files.
std::vector<fs::path> findscu_answers(const fs::path& directory, const std::vector<std::string>& keys) {
  fs::create_directories(directory);
  std::string command = "findscu -aet DCMTK -aec " + shared_orthanc().aet() + " -P -X -od '" + directory.string() + "'";
  for (const std::string& key : keys) command += " -k " + key;
  command += " 127.0.0.1 " + std::to_string(shared_orthanc().dicom_port()) + " >'" +
             (directory / "findscu.log").string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<fs::path> answers;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() == ".dcm") answers.push_back(entry.path());
  }
  return answers;
}

const vorlane::json::Value* attribute(const vorlane::json::Value& match, const char* tag) { return match.get(tag); }

std::string first_text(const vorlane::json::Value& match, const char* tag) {
  const vorlane::json::Value* element = attribute(match, tag);
  if (element == nullptr || element->get("Value") == nullptr) return {};
  const vorlane::json::Value& first = element->get("Value")->as_array().at(0);
  if (first.is_object()) return text(first, "Alphabetic");
  return first.is_string() ? first.as_string() : vorlane::json::serialize(first);
}

TEST_F(OrthancJob, FindGivesBothStudiesInTheDicomJsonModelAsFindscuSeesThem) {
  const vorlane::json::Object tags{
      {"00100010", vorlane::json::Object{{"vr", "PN"}, {"value", ""}}},
      {"00100020", vorlane::json::Object{{"vr", "LO"}, {"value", ""}}},
      {"00100040", vorlane::json::Object{{"vr", "CS"}, {"value", ""}}},
      {"0020000D", vorlane::json::Object{{"vr", "UI"}, {"value", ""}}},
      {"00080050", vorlane::json::Object{{"vr", "SH"}, {"value", ""}}},
      {"00080020", vorlane::json::Object{{"vr", "DA"}, {"value", ""}}},
      {"00081030", vorlane::json::Object{{"vr", "LO"}, {"value", ""}}},
      {"00201208", vorlane::json::Object{{"vr", "IS"}, {"value", ""}}},
  };
  const test_support::WorkerRun found = run("find", {{"tags", tags}, {"peer", peer()}});
  const vorlane::json::Value result = result_of(found);
  EXPECT_EQ(text(result, "status"), "success");
  EXPECT_EQ(found.diagnostic_lines(), (std::vector<std::string>{"C-FIND query status: 0xFF00",
                                                                 "C-FIND query status: 0xFF00",
                                                                 "C-FIND query status: 0x0000"}));
  ASSERT_NE(result.get("studies"), nullptr);
  vorlane::json::Array matches = result.get("studies")->as_array();
  ASSERT_EQ(matches.size(), 2u) << found.out;
  std::sort(matches.begin(), matches.end(), [](const vorlane::json::Value& a, const vorlane::json::Value& b) {
    return first_text(a, "0020000D") < first_text(b, "0020000D");
  });

  // Keys upper-case hexadecimal in ascending order, "vr" first.
  for (const vorlane::json::Value& match : matches) {
    std::string previous;
    for (const auto& [key, element] : match.as_object().members()) {
      EXPECT_LT(previous, key);
      EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos) << key;
      EXPECT_EQ(element.as_object().members().at(0).first, "vr") << key;
      previous = key;
    }
  }
  const vorlane::json::Value& mueller = matches[0];
  EXPECT_EQ(*attribute(mueller, "00100010"),
            vorlane::json::Value(vorlane::json::Object{{"vr", "PN"}, {"Value", vorlane::json::Array{vorlane::json::Object{{"Alphabetic", MUELLER_UTF8}}}}}));
  EXPECT_EQ(*attribute(mueller, "00080005"), vorlane::json::Value(vorlane::json::Object{{"vr", "CS"}, {"Value", vorlane::json::Array{"ISO_IR 100"}}}));
  EXPECT_EQ(*attribute(mueller, "00080052"), vorlane::json::Value(vorlane::json::Object{{"vr", "CS"}, {"Value", vorlane::json::Array{"STUDY"}}}));
  EXPECT_EQ(*attribute(mueller, "00201208"), vorlane::json::Value(vorlane::json::Object{{"vr", "IS"}, {"Value", vorlane::json::Array{1}}}));
  EXPECT_EQ(first_text(mueller, "00100020"), MUELLER.patient_id);
  EXPECT_EQ(first_text(mueller, "00100040"), MUELLER.patient_sex);
  EXPECT_EQ(first_text(mueller, "00080050"), MUELLER.accession);
  EXPECT_EQ(first_text(mueller, "00080020"), MUELLER.study_date);
  EXPECT_EQ(first_text(mueller, "00081030"), MUELLER.description);
  EXPECT_EQ(first_text(matches[1], "00100010"), DOE.patient_name);
  EXPECT_EQ(first_text(matches[1], "0020000D"), DOE.study_uid);

  // The result line carries the name as JSON escapes, as the host reads it.
  const std::string result_line = found.out_lines().back();
  ASSERT_EQ(result_line.rfind("@return:\"", 0), 0u);
  EXPECT_NE(vorlane::base64::decode(result_line.substr(9, result_line.size() - 10)).find("M\\u00fcller^J\\u00fcrgen"),
            std::string::npos);

  // DCMTK's own client, asking the same, hears the same answers.
  const std::vector<fs::path> answers = findscu_answers(
      scratch_ / "findscu", {"QueryRetrieveLevel=STUDY", "PatientName", "PatientID", "PatientSex", "StudyInstanceUID",
                             "AccessionNumber", "StudyDate", "StudyDescription", "NumberOfStudyRelatedInstances"});
  ASSERT_EQ(answers.size(), matches.size());
  std::vector<std::vector<std::string>> heard_by_findscu;
  std::vector<std::vector<std::string>> heard_by_worker;
  const std::vector<std::pair<DcmTagKey, const char*>> compared = {
      {DCM_PatientName, "00100010"},    {DCM_PatientID, "00100020"},        {DCM_PatientSex, "00100040"},
      {DCM_StudyInstanceUID, "0020000D"}, {DCM_AccessionNumber, "00080050"}, {DCM_StudyDate, "00080020"},
      {DCM_StudyDescription, "00081030"}, {DCM_NumberOfStudyRelatedInstances, "00201208"}};
  for (const fs::path& answer : answers) {
    std::vector<std::string> values;
    for (const auto& [tag, key] : compared) values.push_back(decoded_value(answer, tag));
    heard_by_findscu.push_back(values);
  }
  for (const vorlane::json::Value& match : matches) {
    std::vector<std::string> values;
    for (const auto& [tag, key] : compared) values.push_back(first_text(match, key));
    heard_by_worker.push_back(values);
  }
  std::sort(heard_by_findscu.begin(), heard_by_findscu.end(),
            [](const auto& a, const auto& b) { return a[3] < b[3]; });
  EXPECT_EQ(heard_by_worker, heard_by_findscu);
}

TEST_F(OrthancJob, FindWithLatinOneKeysByKeywordMatchesTheStudy) {
  const vorlane::json::Object tags{
      {"SpecificCharacterSet", vorlane::json::Object{{"vr", "CS"}, {"value", "ISO_IR 100"}}},
      {"PatientName", vorlane::json::Object{{"vr", "PN"}, {"value", "M\xc3\xbcller*"}}},
      {"StudyInstanceUID", vorlane::json::Object{{"vr", "UI"}, {"value", ""}}},
  };
  const test_support::WorkerRun found = run("find", {{"tags", tags}, {"peer", peer()}});
  const vorlane::json::Value result = result_of(found);
  EXPECT_EQ(text(result, "status"), "success");
  ASSERT_NE(result.get("studies"), nullptr);
  const vorlane::json::Array& matches = result.get("studies")->as_array();
  ASSERT_EQ(matches.size(), 1u) << found.out;
  EXPECT_EQ(first_text(matches[0], "0020000D"), MUELLER.study_uid);
  EXPECT_EQ(first_text(matches[0], "00100010"), MUELLER_UTF8);
}

TEST_F(OrthancJob, TemplateOfAStudyThePacsDoesNotHoldIsNotDownloaded) {
  const test_support::WorkerRun fetched =
      run("template", {{"uid", "2.25.999999"}, {"path", job_prefix()}, {"peer", peer()}});
  const vorlane::json::Value result = result_of(fetched);
  EXPECT_EQ(text(result, "status"), "File not downloaded");
  EXPECT_EQ(fetched.diagnostic_lines(), std::vector<std::string>{"C-FIND query status: 0x0000"});
  EXPECT_FALSE(fs::exists(jobs() / "template,2.25.999999.dcm"));
}

TEST_F(OrthancJob, ClosedPortAndWrongCalledAeTitleGiveTheAssociationText) {
  const fs::path study_file = scratch_ / ("study-" + DOE.patient_id + ".dcm");
  vorlane::json::Object closed_port = peer();
  closed_port.set("port", test_support::free_loopback_port());
  vorlane::json::Object wrong_called = peer();
  wrong_called.set("aet", "NOT-ORTHANC");
  vorlane::json::Object unknown_caller = peer();
  unknown_caller.set("aec", "STRANGER");

  struct Case {
    const char* what;
    vorlane::json::Object peer;
  };
  for (const Case& refusal : {Case{"closed port", closed_port}, Case{"wrong called AE title", wrong_called},
                              Case{"calling AE title Orthanc does not know", unknown_caller}}) {
    SCOPED_TRACE(refusal.what);

    // Without an earlier template file, "template" reports the missing file instead.
    const test_support::WorkerRun fetched =
        run("template", {{"uid", MUELLER.study_uid}, {"path", job_prefix()}, {"peer", refusal.peer}});
    EXPECT_EQ(text(result_of(fetched), "status"), "File not downloaded");
    EXPECT_EQ(fetched.diagnostic_lines(), std::vector<std::string>{ASSOCIATION_TEXT});

    const test_support::WorkerRun uploaded = run("upload", {{"path", study_file.string()}, {"peer", refusal.peer}});
    EXPECT_EQ(text(result_of(uploaded), "status"), ASSOCIATION_TEXT);
    EXPECT_TRUE(has_line(uploaded, ASSOCIATION_TEXT)) << uploaded.out;

    const vorlane::json::Object tags{{"00100010", vorlane::json::Object{{"vr", "PN"}, {"value", ""}}}};
    const test_support::WorkerRun found = run("find", {{"tags", tags}, {"peer", refusal.peer}});
    const vorlane::json::Value find_result = result_of(found);
    EXPECT_EQ(text(find_result, "status"), ASSOCIATION_TEXT);
    EXPECT_EQ(*find_result.get("studies"), vorlane::json::Value(vorlane::json::Array{}));
    EXPECT_EQ(found.diagnostic_lines(), std::vector<std::string>{ASSOCIATION_TEXT});
  }
}

TEST(OrthancServer, AnswersDcmtkClientsAndRefusesAWrongCalledAeTitle) {
  test_support::OrthancServer& pacs = shared_orthanc();
  pacs.clear();
  const test_support::ScratchDirectory scratch;
  const fs::path& directory = scratch.path();
  write_study_instance(directory / "study.dcm", MUELLER);
  const std::string store = "storescu -aet DCMTK -aec " + pacs.aet() + " 127.0.0.1 " +
                            std::to_string(pacs.dicom_port()) + " '" + (directory / "study.dcm").string() + "'";
  EXPECT_EQ(std::system((store + " 2>/dev/null").c_str()), 0);
  EXPECT_EQ(pacs.lookup(MUELLER.study_uid, "Study").size(), 1u);
  const std::vector<std::string> patients = pacs.lookup(MUELLER.patient_id, "Patient");
  ASSERT_EQ(patients.size(), 1u);
  const vorlane::json::Value patient = pacs.get_json("/patients/" + patients[0]);
  ASSERT_NE(patient.get("MainDicomTags"), nullptr);
  EXPECT_EQ(text(*patient.get("MainDicomTags"), "PatientName"), MUELLER_UTF8);

  const std::vector<fs::path> answers = findscu_answers(directory / "answers", {"QueryRetrieveLevel=STUDY", "PatientName"});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(decoded_value(answers[0], DCM_PatientName), MUELLER_UTF8);

  const std::string wrong_called = "findscu -aet DCMTK -aec NOT-ORTHANC -P -k QueryRetrieveLevel=STUDY 127.0.0.1 " +
                                   std::to_string(pacs.dicom_port()) + " >/dev/null 2>&1";
  EXPECT_NE(std::system(wrong_called.c_str()), 0);
}

}  // namespace
