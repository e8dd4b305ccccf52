// SPDX-License-Identifier: GPL-2.0-or-later
// The "convert" command, run as the host runs it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dicom_fixtures.h"
#include "json/json.h"
#include "pdf_writer.h"
#include "platform/os.h"
#include "scratch_directory.h"
#include "worker_process.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;

class ConvertCommand : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "in");
    fs::create_directories(root_ / "jobs");
  }

  ScratchDirectory scratch_;
  const fs::path root_ = scratch_.path();
};

std::string quoted(const std::string& text) { return vorlane::json::serialize(vorlane::json::Value(text)); }

std::string request(const std::string& document, const std::string& path, const std::string& uid) {
  return "{\"documentPath\": " + quoted(document) + ", \"path\": " + quoted(path) + ", \"uid\": " + quoted(uid) + "}";
}

void write_pages(const fs::path& pdf, int count) {
  PdfDocument document;
  for (int i = 0; i < count; ++i) document.pages.push_back(solid_page(40 + 10 * i, 20, pdf_red));
  write_pdf(pdf, document);
}

void write_template(const fs::path& path, const std::string& patient_id, const std::string& study_uid) {
  test_support::write_template(path, {{"PatientName", "Doe^" + patient_id},
                                      {"PatientID", patient_id},
                                      {"PatientSex", "O"},
                                      {"StudyInstanceUID", study_uid}});
}

std::string attribute(const fs::path& path, const std::string& keyword) {
  return string_value(*read_dicom(path), keyword).value_or("");
}

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

TEST_F(ConvertCommand, ConvertsIntoTheJobDirectoryUnderTheStudyKey) {
  write_pages(root_ / "in" / "report.pdf", 2);
  write_template(root_ / "jobs" / "template,1.2.3.dcm", "PID-7", "1.2.3");
  const std::string jobs = (root_ / "jobs").string() + "/";

  const WorkerRun run = run_worker("convert", request((root_ / "in" / "report.pdf").string(), jobs, "1.2.3"));

  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string first = jobs + "converted,1.2.3,report_1.dcm", second = jobs + "converted,1.2.3,report_2.dcm";
  EXPECT_EQ(run.result(), vorlane::json::Value(vorlane::json::Object{{"status", ""}, {"path", vorlane::json::Array{first, second}}}));
  EXPECT_EQ(run.diagnostic_lines(), std::vector<std::string>{"report_1.dcm"});
  EXPECT_EQ(names_in(root_ / "in"), std::set<std::string>{"report.pdf"});
  for (const std::string& file : {first, second}) {
    EXPECT_EQ(attribute(file, "PatientID"), "PID-7");
    EXPECT_EQ(attribute(file, "StudyInstanceUID"), "1.2.3");
    EXPECT_EQ(attribute(file, "SOPClassUID"), "1.2.840.10008.5.1.4.1.1.7");
  }
  EXPECT_EQ(attribute(second, "InstanceNumber"), "2");
}

// The pages carry the rest of the study's identity that the template holds, in its character
// set; a template fetched before the query asked for it (the four default fields alone) still
// converts, without a warning, its pages carrying those attributes empty.
TEST_F(ConvertCommand, PagesCarryTheStudysIdentityThatTheTemplateHolds) {
  write_pages(root_ / "in" / "report.pdf", 1);
  const std::string jobs = (root_ / "jobs").string() + "/";
  const Attributes four_fields = {
      {"PatientName", "Doe^Jane"}, {"PatientID", "PID-4"}, {"PatientSex", "F"}, {"StudyInstanceUID", "1.2.4"}};
  const Attributes whole_identity = {{"SpecificCharacterSet", "ISO_IR 192"},
                                     {"PatientName", "M\u00fcller^J\u00fcrgen"},
                                     {"PatientID", "PID-5"},
                                     {"PatientSex", "M"},
                                     {"StudyInstanceUID", "1.2.5"},
                                     {"AccessionNumber", "\u00c4-17"},
                                     {"PatientBirthDate", "19600101"},
                                     {"StudyDate", "20261201"},
                                     {"StudyTime", "101500"},
                                     {"ReferringPhysicianName", "Gr\u00fc\u00dfer^Hans"},
                                     {"StudyID", "\u00d6-1"}};
  for (const auto& [uid, attributes] : {std::pair{std::string("1.2.4"), four_fields}, {"1.2.5", whole_identity}}) {
    SCOPED_TRACE(uid);
    test_support::write_template(root_ / "jobs" / ("template," + uid + ".dcm"), attributes);
    const WorkerRun run = run_worker("convert", request((root_ / "in" / "report.pdf").string(), jobs, uid));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    auto page = read_dicom(jobs + "converted," + uid + ",report_1.dcm");
    for (const char* keyword : {"PatientName", "AccessionNumber", "PatientBirthDate", "StudyDate", "StudyTime",
                                "ReferringPhysicianName", "StudyID"}) {
      const auto held = std::find_if(attributes.begin(), attributes.end(), [&](const auto& a) { return a.first == keyword; });
      EXPECT_EQ(utf8_value(*page, keyword), held == attributes.end() ? "" : held->second) << keyword;
      EXPECT_TRUE(string_value(*page, keyword).has_value()) << keyword << " is present";
    }
    EXPECT_EQ(string_value(*page, "SpecificCharacterSet"),
              uid == "1.2.5" ? std::optional<std::string>("ISO_IR 192") : std::nullopt);
  }
}

// "transferSyntax" chooses how the pages' pixels are stored; without it, or with the default
// named, the pages are what they always were.
TEST_F(ConvertCommand, TransferSyntaxChoosesHowThePagesAreStored) {
  write_pages(root_ / "in" / "report.pdf", 2);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "1.2.840.10008.1.2.1"},
      {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2.1"},
      {"1.2.840.10008.1.2.5", "1.2.840.10008.1.2.5"},
      {"1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.80"},
  };
  std::optional<std::vector<unsigned char>> default_page;
  for (const auto& [member, syntax] : cases) {
    SCOPED_TRACE("transferSyntax " + member);
    const fs::path jobs = root_ / ("jobs-" + std::to_string(&member - &cases[0].first));
    fs::create_directories(jobs);
    write_template(jobs / "template,1.2.3.dcm", "PID-7", "1.2.3");
    std::string body = request((root_ / "in" / "report.pdf").string(), jobs.string() + "/", "1.2.3");
    if (!member.empty()) body.insert(body.size() - 1, ", \"transferSyntax\": " + quoted(member));

    const WorkerRun run = run_worker("convert", body);

    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.diagnostic_lines(), std::vector<std::string>{"report_1.dcm"});
    const vorlane::json::Array paths = run.result()->get("path")->as_array();
    ASSERT_EQ(paths.size(), 2u);
    for (const auto& path : paths) {
      auto file = read_dicom(path.as_string());
      EXPECT_EQ(string_value(*file, "TransferSyntaxUID"), syntax);
      EXPECT_EQ(string_value(*file, "PatientID"), "PID-7");
    }
    // Named or not, the default gives the same pixels as they are; compressed pages are far
    // smaller.
    const std::optional<std::vector<unsigned char>> pixels = raw_bytes(*read_dicom(paths[0].as_string()), "PixelData");
    const std::size_t bytes = file_bytes(paths[0].as_string()).size();
    if (syntax == "1.2.840.10008.1.2.1") {
      ASSERT_TRUE(pixels);
      if (default_page) {
        EXPECT_EQ(*pixels, *default_page);
      }
      default_page = pixels;
    } else {
      ASSERT_TRUE(default_page);
      EXPECT_LT(bytes * 4, default_page->size());
    }
  }
}

TEST_F(ConvertCommand, JobDirectoryIsATextPrefix) {
  write_pages(root_ / "in" / "report.pdf", 1);
  const std::string prefix = (root_ / "jobs").string();  // no trailing separator
  const std::string body = request((root_ / "in" / "report.pdf").string(), prefix, "1.2.3");

  const WorkerRun missing = run_worker("convert", body);
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_FALSE(missing.result());
  EXPECT_NE(missing.err.find("jobstemplate,1.2.3.dcm"), std::string::npos) << missing.err;
  EXPECT_EQ(names_in(root_ / "in"), std::set<std::string>{"report.pdf"});

  write_template(prefix + "template,1.2.3.dcm", "PID-1", "1.2.3");
  const WorkerRun found = run_worker("convert", body);
  ASSERT_EQ(found.exit_status, 0) << found.err;
  EXPECT_EQ(found.result(), vorlane::json::Value(vorlane::json::Object{
                                {"status", ""}, {"path", vorlane::json::Array{prefix + "converted,1.2.3,report_1.dcm"}}}));
  EXPECT_TRUE(fs::exists(root_ / "jobsconverted,1.2.3,report_1.dcm"));
}

TEST_F(ConvertCommand, SecondRunReplacesAndLeavesSurplusFiles) {
  const fs::path pdf = root_ / "in" / "report.pdf";
  const std::string jobs = (root_ / "jobs").string() + "/";
  write_template(jobs + "template,1.2.3.dcm", "PID-1", "1.2.3");
  write_pages(pdf, 3);
  ASSERT_EQ(run_worker("convert", request(pdf.string(), jobs, "1.2.3")).exit_status, 0);
  const std::string first_instance = attribute(jobs + "converted,1.2.3,report_1.dcm", "SOPInstanceUID");

  write_pages(pdf, 1);
  const WorkerRun again = run_worker("convert", request(pdf.string(), jobs, "1.2.3"));

  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(again.result()->get("path")->as_array().size(), 1u);
  EXPECT_NE(attribute(jobs + "converted,1.2.3,report_1.dcm", "SOPInstanceUID"), first_instance);
  EXPECT_EQ(names_in(root_ / "jobs"), (std::set<std::string>{"template,1.2.3.dcm", "converted,1.2.3,report_1.dcm",
                                                             "converted,1.2.3,report_2.dcm",
                                                             "converted,1.2.3,report_3.dcm"}));
}

TEST_F(ConvertCommand, MovesAcrossFileSystemsByCopying) {
  std::string pattern = "/dev/shm/convert_test.XXXXXX";
  struct stat here {}, there {};
  if (stat("/dev/shm", &there) != 0 || stat(root_.c_str(), &here) != 0 || here.st_dev == there.st_dev ||
      mkdtemp(pattern.data()) == nullptr) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path other = pattern;
  const std::string jobs = other.string() + "/";
  write_pages(root_ / "in" / "report.pdf", 2);
  write_template(jobs + "template,1.2.3.dcm", "PID-9", "1.2.3");
  const std::string body = request((root_ / "in" / "report.pdf").string(), jobs, "1.2.3");

  const WorkerRun first = run_worker("convert", body);
  const WorkerRun second = run_worker("convert", body);  // replaces across the boundary too

  for (const WorkerRun* run : {&first, &second}) {
    EXPECT_EQ(run->exit_status, 0) << run->err;
    EXPECT_EQ(run->result(), vorlane::json::Value(vorlane::json::Object{{"status", ""},
                                                      {"path", vorlane::json::Array{jobs + "converted,1.2.3,report_1.dcm",
                                                                           jobs + "converted,1.2.3,report_2.dcm"}}}));
  }
  EXPECT_EQ(names_in(root_ / "in"), std::set<std::string>{"report.pdf"});
  EXPECT_EQ(names_in(other), (std::set<std::string>{"template,1.2.3.dcm", "converted,1.2.3,report_1.dcm",
                                                    "converted,1.2.3,report_2.dcm"}));
  EXPECT_EQ(attribute(jobs + "converted,1.2.3,report_2.dcm", "PatientID"), "PID-9");
  std::error_code ignored;
  fs::remove_all(other, ignored);
}

// A template that is there but is no DICOM file ends the run before the document is even
// opened: the document here is no PDF, and the failure named is the template's.
TEST_F(ConvertCommand, TemplateIsCheckedBeforeTheDocumentIsOpened) {
  std::ofstream(root_ / "in" / "broken.pdf") << "%PDF-1.4\nnothing here\n";
  const std::string jobs = (root_ / "jobs").string() + "/";
  std::ofstream(jobs + "template,1.2.3.dcm") << "not DICOM\n";

  const WorkerRun run = run_worker("convert", request((root_ / "in" / "broken.pdf").string(), jobs, "1.2.3"));

  EXPECT_EQ(run.exit_status, 1);
  EXPECT_FALSE(run.result());
  EXPECT_NE(run.err.find("the template " + jobs + "template,1.2.3.dcm is not a DICOM file"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("broken.pdf"), std::string::npos) << run.err;
  EXPECT_EQ(names_in(root_ / "jobs"), std::set<std::string>{"template,1.2.3.dcm"});
}

// Each case ends the run with one line on standard error, no result line, nothing written.
TEST_F(ConvertCommand, FailuresEndTheRunWithoutResult) {
  const fs::path pdf = root_ / "in" / "report.pdf";
  write_pages(pdf, 1);
  write_pdf(root_ / "in" / "empty.pdf", PdfDocument{});
  std::ofstream(root_ / "in" / "broken.pdf") << "%PDF-1.4\nnothing here\n";
  const std::string jobs = (root_ / "jobs").string() + "/";
  // Templates exist for every key, so only the key check can stop the runs; "../evil" would
  // read jobs/evil.dcm through the directory "template,..".
  for (const std::string uid : {"1.2.3", "a\\b", ".", ".."}) write_template(jobs + "template," + uid + ".dcm", "P", "1.2.3");
  fs::create_directories(root_ / "jobs" / "template,..");
  write_template(root_ / "jobs" / "evil.dcm", "PID-1", "1.2.3");
  // Reading a FIFO would wait for a writer forever, /dev/zero would never end.
  ASSERT_EQ(mkfifo((root_ / "in" / "fifo.pdf").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((jobs + "template,9.9.dcm").c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::string request;
    std::string message;
  };
  std::vector<Case> cases = {
      {"no pages", request((root_ / "in" / "empty.pdf").string(), jobs, "1.2.3"), "has no pages"},
      {"not a PDF", request((root_ / "in" / "broken.pdf").string(), jobs, "1.2.3"), "broken.pdf"},
      {"missing PDF", request((root_ / "in" / "missing.pdf").string(), jobs, "1.2.3"), "missing.pdf"},
      {"uid with a slash", request(pdf.string(), jobs, "../evil"), "\"uid\""},
      {"uid with a backslash", request(pdf.string(), jobs, "a\\b"), "\"uid\""},
      {"uid with a NUL", request(pdf.string(), jobs, std::string("1.2\0.3", 6)), "\"uid\""},
      {"uid dot", request(pdf.string(), jobs, "."), "\"uid\""},
      {"uid dot dot", request(pdf.string(), jobs, ".."), "\"uid\""},
      {"path with a NUL", request(pdf.string(), jobs + std::string("\0x", 2), "1.2.3"), "\"path\""},
      {"FIFO as document", request((root_ / "in" / "fifo.pdf").string(), jobs, "1.2.3"), "not a regular file"},
      {"FIFO as template", request(pdf.string(), jobs, "9.9"), "not a regular file"},
      {"device as document", request("/dev/zero", jobs, "1.2.3"), "/dev/zero: not a regular file"},
      {"uid missing", "{\"documentPath\": " + quoted(pdf.string()) + ", \"path\": " + quoted(jobs) + "}", "uid"},
      {"uid not a string", "{\"documentPath\": " + quoted(pdf.string()) + ", \"path\": " + quoted(jobs) +
                               ", \"uid\": 123}",
       "uid"},
  };
  // An encoding the pages cannot be written in is refused before anything is drawn, with the
  // values the member takes.
  for (const std::string value : {"\"1.2.840.10008.1.2.4.50\"", "\"1.2.840.10008.1.2\"", "\"\"", "\" 1.2.840.10008.1.2.5\"",
                                  "5", "null", "[\"1.2.840.10008.1.2.5\"]"}) {
    std::string body = request(pdf.string(), jobs, "1.2.3");
    body.insert(body.size() - 1, ", \"transferSyntax\": " + value);
    cases.push_back({"transferSyntax " + value, body,
                     "request member \"transferSyntax\" must be one of \"1.2.840.10008.1.2.1\" (uncompressed, the "
                     "default), \"1.2.840.10008.1.2.5\" (RLE Lossless) and \"1.2.840.10008.1.2.4.80\" (JPEG-LS Lossless)"});
  }
  const std::set<std::string> in_before = names_in(root_ / "in"), jobs_before = names_in(root_ / "jobs");
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const WorkerRun run = run_worker("convert", test_case.request);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_FALSE(run.result());
    EXPECT_NE(run.err.find(test_case.message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.diagnostic_lines().empty());
    EXPECT_EQ(names_in(root_ / "in"), in_before);
    EXPECT_EQ(names_in(root_ / "jobs"), jobs_before);
  }
}

// What the renderer says when the data for a font's encoding is not where it looks.
bool names_missing_encoding_data(const std::string& err) {
  for (const char* mark : {"Missing language pack", "CMap", "cidToUnicode", "Unknown character collection"}) {
    if (err.find(mark) != std::string::npos) return true;
  }
  return false;
}

// A Japanese font that the document does not embed is read through a character map that only
// the renderer's data holds: Debian's poppler-data where the renderer looks by default, or the
// "poppler" directory that a package ships beside the worker, which then takes precedence.
TEST_F(ConvertCommand, FontsThatAreNotEmbeddedFindTheRenderersCharacterMaps) {
  const fs::path pdf = root_ / "in" / "japanese.pdf";
  write_pdf(pdf, PdfDocument{{japanese_text_page()}});
  const std::string jobs = (root_ / "jobs").string() + "/";
  write_template(jobs + "template,1.2.3.dcm", "PID-1", "1.2.3");

  auto packaged_worker = [&](const std::string& name) {
    const fs::path directory = root_ / name;
    fs::create_directories(directory / "poppler" / "unicodeMap");
    test_support::copy_worker_with_modules(directory);
    return directory;
  };
  const fs::path complete = packaged_worker("complete"), without_maps = packaged_worker("without-maps");
  fs::remove(complete / "poppler" / "unicodeMap");
  fs::create_directory_symlink("/usr/share/poppler/unicodeMap", complete / "poppler" / "unicodeMap");
  fs::create_directory_symlink("/usr/share/poppler/cMap", complete / "poppler" / "cMap");
  fs::create_directory_symlink("/usr/share/poppler/cidToUnicode", complete / "poppler" / "cidToUnicode");

  struct Case {
    std::string name;
    fs::path executable;  // empty: the built worker, with no data beside it
    bool maps_found;
  };
  const std::vector<Case> cases = {
      {"the renderer's own data", {}, true},
      {"the data shipped beside the worker", complete / "vorlane-worker", true},
      {"shipped data without the character maps", without_maps / "vorlane-worker", false},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    WorkerOptions options;
    options.executable = test_case.executable;
    const WorkerRun run = run_worker("convert", request(pdf.string(), jobs, "1.2.3"), options);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.result()->get("path")->as_array().size(), 1u);
    EXPECT_EQ(names_missing_encoding_data(run.err), !test_case.maps_found) << run.err;
  }
}

// Runs for several studies at once on one document: each study must get its own patient.
TEST_F(ConvertCommand, ConcurrentRunsOnOneDocumentKeepTheirStudies) {
  const fs::path pdf = root_ / "in" / "report.pdf";
  PdfDocument document;
  for (int i = 0; i < 4; ++i) document.pages.push_back(report_page(i + 1, 300, 400));
  write_pdf(pdf, document);
  const std::string jobs = (root_ / "jobs").string() + "/";
  constexpr int studies = 8;
  for (int study = 0; study < studies; ++study) {
    write_template(jobs + "template,1.2." + std::to_string(study) + ".dcm", "PID-" + std::to_string(study),
                   "1.2." + std::to_string(study));
  }

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<WorkerRun> runs(studies);
    {
      std::vector<std::jthread> threads;
      for (int study = 0; study < studies; ++study) {
        threads.emplace_back([&, study] {
          runs[study] = run_worker("convert", request(pdf.string(), jobs, "1.2." + std::to_string(study)));
        });
      }
    }
    for (int study = 0; study < studies; ++study) {
      ASSERT_EQ(runs[study].exit_status, 0) << runs[study].err;
      const std::optional<vorlane::json::Value> result = runs[study].result();
      ASSERT_TRUE(result);
      const vorlane::json::Array& paths = result->get("path")->as_array();
      ASSERT_EQ(paths.size(), 4u);
      for (const vorlane::json::Value& path : paths) {
        EXPECT_EQ(attribute(path.as_string(), "PatientID"), "PID-" + std::to_string(study)) << path.as_string();
        EXPECT_EQ(attribute(path.as_string(), "StudyInstanceUID"), "1.2." + std::to_string(study));
      }
    }
    EXPECT_EQ(names_in(root_ / "in"), std::set<std::string>{"report.pdf"});
  }
}

// The first pixel of a converted page.
std::array<int, 3> first_pixel(const std::string& path) {
  const std::optional<std::vector<unsigned char>> pixels = raw_bytes(*read_dicom(path), "PixelData");
  if (!pixels || pixels->size() < 3) return {-1, -1, -1};
  return {(*pixels)[0], (*pixels)[1], (*pixels)[2]};
}

// Documents whose stems collide ("report.pdf", "report.PDF") for different patients and
// studies, converted at the same moment into one job directory or two: every file keeps its
// own run's patient, study and pixels. Where even the output names are the same (one job
// directory, one study key), the runs take turns: the files left are one run's, whole.
TEST_F(ConvertCommand, ConcurrentRunsOfCollidingStemsKeepTheirOwnPages) {
  const int pages = 12;
  struct Document {
    fs::path pdf;
    std::array<int, 3> colour;
  };
  const Document alice_document{root_ / "in" / "report.pdf", {255, 0, 0}};
  const Document bob_document{root_ / "in" / "report.PDF", {0, 0, 255}};
  for (const auto& [document, colour] : {std::pair{alice_document.pdf, pdf_red}, std::pair{bob_document.pdf, pdf_blue}}) {
    PdfDocument pdf;
    for (int i = 0; i < pages; ++i) pdf.pages.push_back(solid_page(200, 200, colour));
    write_pdf(document, pdf);
  }
  const std::string shared = (root_ / "jobs").string() + "/";
  fs::create_directories(root_ / "jobs-a");
  fs::create_directories(root_ / "jobs-b");
  const std::string jobs_a = (root_ / "jobs-a").string() + "/", jobs_b = (root_ / "jobs-b").string() + "/";
  for (const std::string& jobs : {shared, jobs_a}) write_template(jobs + "template,1.1.dcm", "ALICE", "1.1");
  for (const std::string& jobs : {shared, jobs_b}) write_template(jobs + "template,2.2.dcm", "BOB", "2.2");

  struct Run {
    const Document* document;
    std::string jobs;
    std::string uid;
    std::string patient;
  };
  const std::vector<std::pair<std::string, std::vector<Run>>> scenarios = {
      {"two job directories", {{&alice_document, jobs_a, "1.1", "ALICE"}, {&bob_document, jobs_b, "2.2", "BOB"}}},
      {"one job directory", {{&alice_document, shared, "1.1", "ALICE"}, {&bob_document, shared, "2.2", "BOB"}}},
      {"the same names",
       {{&alice_document, shared, "1.1", "ALICE"}, {&bob_document, shared, "1.1", "ALICE"},
        {&alice_document, shared, "1.1", "ALICE"}, {&bob_document, shared, "1.1", "ALICE"}}},
  };
  for (const auto& [scenario, runs] : scenarios) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(scenario + ", round " + std::to_string(round));
      std::vector<WorkerRun> results(runs.size());
      {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < runs.size(); ++i) {
          threads.emplace_back([&, i] {
            results[i] =
                run_worker("convert", request(runs[i].document->pdf.string(), runs[i].jobs, runs[i].uid));
          });
        }
      }
      const bool same_names = std::all_of(runs.begin(), runs.end(), [&](const Run& run) {
        return run.jobs == runs[0].jobs && run.uid == runs[0].uid;
      });
      std::set<std::array<int, 3>> colours_left;
      for (std::size_t i = 0; i < runs.size(); ++i) {
        ASSERT_EQ(results[i].exit_status, 0) << results[i].err;
        const std::optional<vorlane::json::Value> result = results[i].result();
        ASSERT_TRUE(result);
        const vorlane::json::Array& paths = result->get("path")->as_array();
        ASSERT_EQ(paths.size(), static_cast<std::size_t>(pages));
        std::set<std::string> series;
        for (int page = 0; page < pages; ++page) {
          const std::string path = paths[page].as_string();
          EXPECT_EQ(path, runs[i].jobs + "converted," + runs[i].uid + ",report_" + std::to_string(page + 1) + ".dcm");
          EXPECT_EQ(attribute(path, "PatientID"), runs[i].patient) << path;
          EXPECT_EQ(attribute(path, "StudyInstanceUID"), runs[i].uid) << path;
          EXPECT_EQ(attribute(path, "InstanceNumber"), std::to_string(page + 1)) << path;
          series.insert(attribute(path, "SeriesInstanceUID"));
          colours_left.insert(first_pixel(path));
          if (!same_names) {
            EXPECT_EQ(first_pixel(path), runs[i].document->colour) << path;
          }
        }
        EXPECT_EQ(series.size(), 1u) << "pages of more than one run";
      }
      if (same_names) {
        EXPECT_EQ(colours_left.size(), 1u) << "pages of both documents under one run's names";
      }
      EXPECT_EQ(names_in(root_ / "in"), (std::set<std::string>{"report.pdf", "report.PDF"}));
    }
  }
  for (const fs::path& directory : {root_ / "jobs", root_ / "jobs-a", root_ / "jobs-b"}) {
    for (const std::string& name : names_in(directory)) {
      EXPECT_TRUE(name.rfind("template,", 0) == 0 || name.rfind("converted,", 0) == 0) << name << " left behind";
    }
  }
}

// Any name the file system takes works: 255 bytes, its limit for one name.
TEST_F(ConvertCommand, LongestNameTheFileSystemTakes) {
  const std::string prefix = "converted,1.2.3,", ending = "_1.dcm";
  const std::string stem(255 - prefix.size() - ending.size(), 'r');
  const fs::path pdf = root_ / "in" / (stem + ".pdf");
  write_pages(pdf, 2);
  const std::string jobs = (root_ / "jobs").string() + "/";
  write_template(jobs + "template,1.2.3.dcm", "PID-7", "1.2.3");

  const WorkerRun run = run_worker("convert", request(pdf.string(), jobs, "1.2.3"));

  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string first = jobs + prefix + stem + "_1.dcm", second = jobs + prefix + stem + "_2.dcm";
  ASSERT_EQ(fs::path(first).filename().string().size(), 255u);
  EXPECT_EQ(run.result(), vorlane::json::Value(vorlane::json::Object{{"status", ""}, {"path", vorlane::json::Array{first, second}}}));
  EXPECT_EQ(attribute(second, "PatientID"), "PID-7");
  EXPECT_EQ(names_in(root_ / "jobs"), (std::set<std::string>{"template,1.2.3.dcm", fs::path(first).filename().string(),
                                                             fs::path(second).filename().string()}));
}

}  // namespace

namespace {

TEST_F(ConvertCommand, OpenFilesStayFewWhateverThePageCount) {
  const fs::path pdf = root_ / "in" / "report.pdf";
  PdfDocument document;
  for (int i = 0; i < 1100; ++i) document.pages.push_back(solid_page(8, 8, pdf_red));
  write_pdf(pdf, document);
  const std::string jobs = (root_ / "jobs").string() + "/";
  write_template(jobs + "template,1.2.3.dcm", "PID-1", "1.2.3");
  WorkerOptions options;
  options.open_file_limit = 256;

  const WorkerRun run = run_worker("convert", request(pdf.string(), jobs, "1.2.3"), options);

  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.result()->get("path")->as_array().size(), 1100u);
  EXPECT_EQ(names_in(root_ / "jobs").size(), 1101u);
  EXPECT_EQ(attribute(jobs + "converted,1.2.3,report_1100.dcm", "InstanceNumber"), "1100");
}

// Keeps a file from being renamed or removed (the immutable flag, which root may set on file
// systems that have it) for its life; `set()` is false where the flag cannot be set.
class ImmutableFile {
 public:
  explicit ImmutableFile(const fs::path& path) : path_(path) { set_ = change(true); }
  ~ImmutableFile() {
    if (set_) change(false);
  }
  bool set() const { return set_; }

 private:
  bool change(bool on) {
    const int descriptor = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    int flags = 0;
    bool done = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    close(descriptor);
    return done;
  }
  fs::path path_;
  bool set_ = false;
};

// A page of the earlier set that cannot be moved, found only once pages 1 and 2 have taken their
// new files: they get their old ones back, and the run fails naming the page.
TEST_F(ConvertCommand, APageThatCannotBeReplacedPutsBackThePagesBeforeIt) {
  const fs::path pdf = root_ / "in" / "report.pdf";
  const std::string jobs = (root_ / "jobs").string() + "/";
  write_template(jobs + "template,1.2.3.dcm", "PID-1", "1.2.3");
  write_pages(pdf, 3);
  ASSERT_EQ(run_worker("convert", request(pdf.string(), jobs, "1.2.3")).exit_status, 0);
  std::vector<std::string> before;
  for (int page = 1; page <= 3; ++page) {
    std::ifstream in(jobs + "converted,1.2.3,report_" + std::to_string(page) + ".dcm", std::ios::binary);
    before.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::set<std::string> names = names_in(root_ / "jobs");
  const ImmutableFile held(jobs + "converted,1.2.3,report_3.dcm");
  if (!held.set()) GTEST_SKIP() << "files cannot be made immutable here";

  const WorkerRun run = run_worker("convert", request(pdf.string(), jobs, "1.2.3"));

  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.err.find("report_3.dcm"), std::string::npos) << run.err;
  for (int page = 1; page <= 3; ++page) {
    std::ifstream in(jobs + "converted,1.2.3,report_" + std::to_string(page) + ".dcm", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), before[page - 1])
        << "page " << page;
  }
  EXPECT_EQ(names_in(root_ / "jobs"), names);
}

bool publishing_record_in(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with(".vl-record-")) return true;
  }
  return false;
}

// The series of the set of pages in `jobs`, or "" when they are not one whole set of `pages`.
std::string series_of_whole_set(const std::string& jobs, int pages) {
  std::string series;
  for (int page = 1; page <= pages; ++page) {
    const std::string file = jobs + "converted,1.2.3,report_" + std::to_string(page) + ".dcm";
    if (!fs::exists(file) || attribute(file, "InstanceNumber") != std::to_string(page)) return "";
    const std::string own = attribute(file, "SeriesInstanceUID");
    if (page > 1 && own != series) return "";
    series = own;
  }
  return series;
}

// How the runs of a kill test name their files, each from its own working directory.
struct RunSpelling {
  fs::path working_directory;
  std::string document;
  std::string jobs;  // the job directory prefix
};

// Runs killed at random moments while their pages take their names: after the next run for
// the same pages (here one whose document cannot be opened, so that it changes nothing of its
// own), the job directory holds one whole set, old or new, of one series, and nothing else.
void expect_killed_runs_undone(const fs::path& root, const RunSpelling& killed, const RunSpelling& next_run) {
  constexpr int pages = 60;
  const fs::path pdf = root / "in" / "report.pdf";
  PdfDocument document;
  for (int i = 0; i < pages; ++i) document.pages.push_back(solid_page(8, 8, pdf_red));
  write_pdf(pdf, document);
  fs::create_directories(root / "in" / "broken");
  std::ofstream(root / "in" / "broken" / "report.pdf") << "%PDF-1.4 and nothing more\n";
  const std::string jobs = (root / "jobs").string() + "/";
  write_template(jobs + "template,1.2.3.dcm", "PID-1", "1.2.3");
  const std::string body = request(killed.document, killed.jobs, "1.2.3");
  const std::string broken = request(next_run.document, next_run.jobs, "1.2.3");
  std::set<std::string> expected_names{"template,1.2.3.dcm"};
  for (int page = 1; page <= pages; ++page) expected_names.insert("converted,1.2.3,report_" + std::to_string(page) + ".dcm");

  // How long the pages take to move, seen from outside: the record's life.
  using clock = std::chrono::steady_clock;
  clock::time_point appeared{}, gone{};
  WorkerOptions watch;
  watch.working_directory = killed.working_directory;
  watch.kill_when = [&] {
    const bool present = publishing_record_in(root / "jobs");
    if (present && appeared == clock::time_point{}) appeared = clock::now();
    if (!present && appeared != clock::time_point{} && gone == clock::time_point{}) gone = clock::now();
    return false;
  };
  ASSERT_EQ(run_worker("convert", body, watch).exit_status, 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(gone - appeared);
  std::string current = series_of_whole_set(jobs, pages);
  ASSERT_FALSE(current.empty());

  std::mt19937 random(std::random_device{}());
  int killed_while_publishing = 0;
  for (int round = 1; round <= 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<long long>(0, std::max<long long>(span.count(), 1000))(random));
    clock::time_point seen{};
    WorkerOptions options;
    options.working_directory = killed.working_directory;
    options.kill_when = [&] {
      if (seen == clock::time_point{} && publishing_record_in(root / "jobs")) seen = clock::now();
      return seen != clock::time_point{} && clock::now() - seen >= delay;
    };
    const WorkerRun run = run_worker("convert", body, options);
    const bool interrupted = run.killed && publishing_record_in(root / "jobs");
    killed_while_publishing += interrupted;

    WorkerOptions next_options;
    next_options.working_directory = next_run.working_directory;
    const WorkerRun next = run_worker("convert", broken, next_options);
    EXPECT_EQ(next.exit_status, 1) << next.err;
    EXPECT_EQ(next.err.find("interrupted run"), std::string::npos) << next.err;
    const std::string found = series_of_whole_set(jobs, pages);
    EXPECT_FALSE(found.empty()) << "a mix of sets";
    if (!run.killed) {
      EXPECT_NE(found, current) << "a run that ended by itself published its pages";
    }
    EXPECT_EQ(names_in(root / "jobs"), expected_names);
    if (!found.empty()) current = found;
  }
  EXPECT_GT(killed_while_publishing, 0) << "no run was killed while its pages moved";
}

TEST_F(ConvertCommand, ARunKilledWhilePublishingLeavesOneWholeSetAfterTheNext) {
  const RunSpelling full{{}, (root_ / "in" / "report.pdf").string(), (root_ / "jobs").string() + "/"};
  expect_killed_runs_undone(root_, full, {{}, (root_ / "in" / "broken" / "report.pdf").string(), full.jobs});
}

// The killed runs name the job directory relative to one working directory, the next run
// relative to another: the pages are put back all the same.
TEST_F(ConvertCommand, ARunKilledWhilePublishingIsUndoneFromAnotherWorkingDirectory) {
  expect_killed_runs_undone(root_, {root_ / "in", "report.pdf", "../jobs/"}, {root_, "in/broken/report.pdf", "jobs/"});
}

}  // namespace
