// SPDX-License-Identifier: GPL-2.0-or-later
// Many jobs at once against one local Orthanc, as a busy host starts them: "template",
// "convert", "find" and "upload" for different studies side by side, all conversions of one
// report. Every answer must be right, no study may receive another's identity, and nothing
// stray or partial may be left in any directory.

#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dicom_fixtures.h"
#include "json/json.h"
#include "orthanc_server.h"
#include "pdf_writer.h"
#include "scratch_directory.h"
#include "worker_process.h"

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// Jobs of each command in one round; four commands make the 32 runs at once.
constexpr int JOBS_PER_COMMAND = 8;
constexpr int ROUNDS = 2;
constexpr int PAGES = 2;

struct Study {
  std::string uid;
  std::string patient_id;
  std::string patient_name;
};

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

std::string text_member(const vorlane::json::Value& value, std::string_view key) {
  const vorlane::json::Value* member = value.get(key);
  return member != nullptr && member->is_string() ? member->as_string() : "<missing>";
}

// The first value of an attribute of a DICOM JSON match, as text.
std::string match_value(const vorlane::json::Value& match, const char* tag) {
  const vorlane::json::Value* attribute = match.get(tag);
  if (attribute == nullptr || attribute->get("Value") == nullptr) return "<none>";
  const vorlane::json::Value& first = attribute->get("Value")->as_array().at(0);
  if (first.is_object()) return text_member(first, "Alphabetic");
  return first.is_string() ? first.as_string() : vorlane::json::serialize(first);
}

class Load : public testing::Test {
 protected:
  // Studies by purpose: templates fetched during the round, conversions, queries, uploads.
  Study study(int group, int index) const {
    const std::string n = std::to_string(group * 100 + index);
    return {"1.2.826.0.1.3680043.10.1234." + n, "LOAD-" + n, "LOAD^PATIENT" + n};
  }

  vorlane::json::Object peer() const { return orthanc_.peer("VORLANE", 20); }

  // Runs the jobs all at once and gives their runs in the same order.
  static std::vector<WorkerRun> run_at_once(const std::vector<std::pair<std::string, std::string>>& jobs) {
    std::vector<WorkerRun> runs(jobs.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      threads.emplace_back([&runs, &jobs, i] { runs[i] = run_worker(jobs[i].first, jobs[i].second); });
    }
    for (std::thread& thread : threads) thread.join();
    return runs;
  }

  std::string job_prefix(const std::string& study_uid) const { return (scratch_.path() / study_uid).string() + "/"; }

  OrthancServer orthanc_;
  ScratchDirectory scratch_;
};

TEST_F(Load, MixedJobsAtOnceKeepEveryStudyApart) {
  enum Group { TEMPLATE = 1, CONVERT = 2, FIND = 3, UPLOAD = 4 };
  // Every study is in the PACS; the conversion studies have their templates already, and
  // the upload studies a converted page each.
  const fs::path documents = scratch_.path() / "in";
  fs::create_directories(documents);
  PdfDocument report;
  for (int page = 1; page <= PAGES; ++page) report.pages.push_back(report_page(page, 300, 400));
  const fs::path document = documents / "report.pdf";
  write_pdf(document, report);

  for (const Group group : {TEMPLATE, CONVERT, FIND, UPLOAD}) {
    for (int i = 0; i < JOBS_PER_COMMAND; ++i) {
      const Study s = study(group, i);
      fs::create_directories(job_prefix(s.uid));
      const fs::path instance = scratch_.path() / ("instance " + s.uid + ".dcm");
      write_study_instance(instance, {"", s.patient_name, s.patient_id, "O", s.uid, "", "20261224", ""});
      orthanc_.store(instance);
      fs::remove(instance);
      if (group == CONVERT || group == UPLOAD) {
        write_template(job_prefix(s.uid) + "template," + s.uid + ".dcm",
                       {{"PatientName", s.patient_name}, {"PatientID", s.patient_id}, {"PatientSex", "O"},
                        {"StudyInstanceUID", s.uid}});
      }
    }
  }
  std::vector<std::string> upload_files;
  for (int i = 0; i < JOBS_PER_COMMAND; ++i) {
    const Study s = study(UPLOAD, i);
    const vorlane::json::Object request{{"documentPath", document.string()}, {"path", job_prefix(s.uid)}, {"uid", s.uid}};
    const WorkerRun run = run_worker("convert", vorlane::json::serialize(request));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    upload_files.push_back(run.result()->get("path")->as_array().at(0).as_string());
  }

  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::pair<std::string, std::string>> jobs;
    for (int i = 0; i < JOBS_PER_COMMAND; ++i) {
      const Study t = study(TEMPLATE, i), c = study(CONVERT, i), f = study(FIND, i);
      jobs.emplace_back("template", vorlane::json::serialize(vorlane::json::Object{{"uid", t.uid}, {"path", job_prefix(t.uid)}, {"peer", peer()}}));
      jobs.emplace_back("convert", vorlane::json::serialize(vorlane::json::Object{
                                       {"documentPath", document.string()}, {"path", job_prefix(c.uid)}, {"uid", c.uid}}));
      jobs.emplace_back("find", vorlane::json::serialize(vorlane::json::Object{
                                    {"tags", vorlane::json::Object{{"00100020", vorlane::json::Object{{"vr", "LO"}, {"value", f.patient_id}}},
                                                          {"00100010", vorlane::json::Object{{"vr", "PN"}, {"value", ""}}},
                                                          {"0020000D", vorlane::json::Object{{"vr", "UI"}, {"value", ""}}}}},
                                    {"peer", peer()}}));
      jobs.emplace_back("upload", vorlane::json::serialize(vorlane::json::Object{{"path", upload_files[i]}, {"peer", peer()}}));
    }
    const std::vector<WorkerRun> runs = run_at_once(jobs);

    for (int i = 0; i < JOBS_PER_COMMAND; ++i) {
      const Study t = study(TEMPLATE, i), c = study(CONVERT, i), f = study(FIND, i), u = study(UPLOAD, i);
      for (int k = 0; k < 4; ++k) {
        const WorkerRun& run = runs[4 * i + k];
        SCOPED_TRACE(jobs[4 * i + k].first + " " + std::to_string(i));
        EXPECT_EQ(run.signal, 0);
        EXPECT_FALSE(run.timed_out);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        ASSERT_TRUE(run.result()) << run.out;
      }
      // template: the study's own identity in its own job directory.
      const vorlane::json::Value fetched = *runs[4 * i].result();
      const std::string template_file = job_prefix(t.uid) + "template," + t.uid + ".dcm";
      EXPECT_EQ(fetched, vorlane::json::Value(vorlane::json::Object{{"status", "success"}, {"path", template_file}}));
      const auto template_data = read_dicom(template_file);
      EXPECT_EQ(string_value(*template_data, "PatientID"), t.patient_id);
      EXPECT_EQ(string_value(*template_data, "StudyInstanceUID"), t.uid);

      // convert: every page carries its own study.
      const vorlane::json::Value converted = *runs[4 * i + 1].result();
      EXPECT_EQ(text_member(converted, "status"), "");
      const vorlane::json::Array& pages = converted.get("path")->as_array();
      ASSERT_EQ(pages.size(), static_cast<std::size_t>(PAGES));
      for (int page = 0; page < PAGES; ++page) {
        EXPECT_EQ(pages[page].as_string(),
                  job_prefix(c.uid) + "converted," + c.uid + ",report_" + std::to_string(page + 1) + ".dcm");
        const auto file = read_dicom(pages[page].as_string());
        EXPECT_EQ(string_value(*file, "PatientID"), c.patient_id);
        EXPECT_EQ(string_value(*file, "StudyInstanceUID"), c.uid);
        EXPECT_EQ(string_value(*file, "InstanceNumber"), std::to_string(page + 1));
      }

      // find: the one study of that patient.
      const vorlane::json::Value found = *runs[4 * i + 2].result();
      EXPECT_EQ(text_member(found, "status"), "success");
      const vorlane::json::Array& studies = found.get("studies")->as_array();
      ASSERT_EQ(studies.size(), 1u) << vorlane::json::serialize(found);
      EXPECT_EQ(match_value(studies[0], "00100020"), f.patient_id);
      EXPECT_EQ(match_value(studies[0], "00100010"), f.patient_name);
      EXPECT_EQ(match_value(studies[0], "0020000D"), f.uid);

      // upload: stored, and in the PACS under its own study and patient.
      const vorlane::json::Value uploaded = *runs[4 * i + 3].result();
      EXPECT_EQ(uploaded, vorlane::json::Value(vorlane::json::Object{{"status", "0x0000"}, {"studies", vorlane::json::Array{}}}));
      const std::vector<std::string> in_pacs = orthanc_.lookup(u.uid, "Study");
      ASSERT_EQ(in_pacs.size(), 1u);
      const vorlane::json::Value pacs_study = orthanc_.get_json("/studies/" + in_pacs[0]);
      EXPECT_EQ(text_member(*pacs_study.get("PatientMainDicomTags"), "PatientID"), u.patient_id);
      // The study's first instance and the uploaded page, however often it was sent.
      EXPECT_EQ(orthanc_.get_json("/studies/" + in_pacs[0] + "/instances").as_array().size(), 2u);

      // Nothing stray or partial in any job directory.
      EXPECT_EQ(names_in(job_prefix(t.uid)), (std::set<std::string>{"template," + t.uid + ".dcm"}));
      std::set<std::string> convert_names{"template," + c.uid + ".dcm"};
      for (int page = 1; page <= PAGES; ++page) {
        convert_names.insert("converted," + c.uid + ",report_" + std::to_string(page) + ".dcm");
      }
      EXPECT_EQ(names_in(job_prefix(c.uid)), convert_names);
      EXPECT_TRUE(names_in(job_prefix(f.uid)).empty());
      std::set<std::string> upload_names{"template," + u.uid + ".dcm"};
      for (int page = 1; page <= PAGES; ++page) {
        upload_names.insert("converted," + u.uid + ",report_" + std::to_string(page) + ".dcm");
      }
      EXPECT_EQ(names_in(job_prefix(u.uid)), upload_names);
    }
    EXPECT_EQ(names_in(documents), std::set<std::string>{"report.pdf"});
  }
}

}  // namespace
