// SPDX-License-Identifier: GPL-2.0-or-later
// "template" with answers in the character sets peers use: the template file keeps every
// script of the patient's name, and the conversion puts all of it on the pages.
#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <filesystem>
#include <string>

#include "dicom_fixtures.h"
#include "json/json.h"
#include "network_fixtures.h"
#include "orthanc_server.h"
#include "pdf_writer.h"
#include "scratch_directory.h"
#include "scripted_peer.h"
#include "vorlane/encaps_pdf.h"
#include "worker_process.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* STUDY_UID = "2.25.320001";
const std::string YAMADA = "Yamada^Tarou=\u5c71\u7530^\u592a\u90ce=\u3084\u307e\u3060^\u305f\u308d\u3046";
const std::string YAMADA_JIS =
    "Yamada^Tarou=\x1B$B;3ED\x1B(B^\x1B$BB@O:\x1B(B=\x1B$B$d$^$@\x1B(B^\x1B$B$?$m$&\x1B(B";

// An item's value decoded into UTF-8 by DCMTK, as the software that reads the files does.
std::string decoded_name(DcmItem& item) {
  if (item.convertToUTF8().bad()) return "<not decodable>";
  OFString value;
  item.findAndGetOFStringArray(DCM_PatientName, value);
  return value.c_str();
}

std::string decoded_name(const fs::path& path) {
  DcmFileFormat file;
  if (file.loadFile(path.c_str()).bad()) return "<unreadable " + path.string() + ">";
  return decoded_name(*file.getDataset());
}

vorlane::json::Value result_of(const test_support::WorkerRun& run) {
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return run.result().value_or(vorlane::json::Value{});
}

struct Answer {
  const char* declared;
  std::string name;      // as the peer sends it
  std::string expected;  // UTF-8
};

TEST(TemplateCharacterSet, EveryAnswerGivesATemplateWhoseNameThePagesCarryWhole) {
  const Answer answers[] = {
      {"\\ISO 2022 IR 87", YAMADA_JIS, YAMADA},
      {"ISO 2022 IR 6\\ISO 2022 IR 149", "Hong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd4\xd7",
       "Hong^Gildong=\u6d2a^\u5409\u6d1e"},
      {"GB18030", "Wang^XiaoDong=\xcd\xf5^\xd0\xa1\xb6\xab", "Wang^XiaoDong=\u738b^\u5c0f\u4e1c"},
      {"ISO 2022 IR 13", "\xd4\xcf\xc0\xde^\xc0\xdb\xb3", "\uff94\uff8f\uff80\uff9e^\uff80\uff9b\uff73"},
      {"ISO 2022 IR 144", "\xb8\xd2\xd0\xdd", "\u0418\u0432\u0430\u043d"},
  };
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.declared);
    test_support::ScratchDirectory jobs;
    auto match = network_fixtures::study_match(answer.name.c_str(), STUDY_UID);
    match->putAndInsertString(DCM_SpecificCharacterSet, answer.declared);
    test_support::ScriptedPeer peer({test_support::PeerBehaviour::AnswerFind, {match}});
    const vorlane::json::Object request{
        {"uid", STUDY_UID}, {"path", jobs.path().string() + "/"}, {"peer", network_fixtures::peer_record(peer.port())}};
    const vorlane::json::Value result = result_of(test_support::run_worker("template", vorlane::json::serialize(request)));
    ASSERT_NE(result.get("status"), nullptr);
    EXPECT_EQ(result.get("status")->as_string(), "success");
    const fs::path template_file = jobs.path() / (std::string("template,") + STUDY_UID + ".dcm");
    EXPECT_EQ(decoded_name(template_file), answer.expected);

    vorlane::EncapsPdfConverter converter;
    auto page = vorlane::BaseConverter::_get_dicom_body(converter._get_dicom_meta());
    converter.personalize_dcm(template_file, *page);
    EXPECT_EQ(decoded_name(*page->getDataset()), answer.expected);
  }
}

// A PACS answers in its own default character set, whatever the query asks for (Orthanc
// does): with UTF-8 as that default, the name arrives whole and reaches the pages.
TEST(TemplateCharacterSet, APacsAnsweringInUtf8GivesPagesWithTheWholeName) {
  test_support::OrthancOptions options;
  options.default_encoding = "Utf8";
  test_support::OrthancServer pacs(options);
  test_support::ScratchDirectory scratch;
  const fs::path jobs = scratch.path() / "jobs";
  fs::create_directories(jobs);
  const test_support::StudyIdentity study{"\\ISO 2022 IR 87", YAMADA_JIS, "PAT-J", "M", STUDY_UID, "", "", ""};
  test_support::write_study_instance(scratch.path() / "study.dcm", study);
  pacs.store(scratch.path() / "study.dcm");

  const std::string prefix = jobs.string() + "/";
  test_support::WorkerOptions worker;
  worker.working_directory = scratch.path();
  const vorlane::json::Value fetched = result_of(test_support::run_worker(
      "template",
      vorlane::json::serialize(vorlane::json::Object{{"uid", study.study_uid}, {"path", prefix}, {"peer", pacs.peer("VORLANE", 10)}}),
      worker));
  ASSERT_NE(fetched.get("status"), nullptr);
  EXPECT_EQ(fetched.get("status")->as_string(), "success");
  EXPECT_EQ(decoded_name(jobs / ("template," + study.study_uid + ".dcm")), YAMADA);

  const fs::path document = scratch.path() / "report.pdf";
  test_support::write_pdf(document, {{test_support::report_page(1)}});
  const vorlane::json::Value converted = result_of(test_support::run_worker(
      "convert",
      vorlane::json::serialize(vorlane::json::Object{{"documentPath", document.string()}, {"path", prefix}, {"uid", study.study_uid}}),
      worker));
  ASSERT_NE(converted.get("path"), nullptr);
  ASSERT_EQ(converted.get("path")->as_array().size(), 1u);
  EXPECT_EQ(decoded_name(converted.get("path")->as_array()[0].as_string()), YAMADA);
}

}  // namespace
