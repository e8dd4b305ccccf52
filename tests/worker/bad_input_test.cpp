// SPDX-License-Identifier: GPL-2.0-or-later
// Bad input of every kind a host or a file system can hand the worker, one table per command.
// Every row must end the run cleanly: exit status 1, no signal, no hang, one line on standard
// error naming the problem, no result line, and the job directory and the document's
// directory byte for byte as they were (an earlier converted file of the same name included).
// A few rows are outcomes instead of failures, and say what they must answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dicom_fixtures.h"
#include "json/json.h"
#include "pdf_writer.h"
#include "scratch_directory.h"
#include "worker_process.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;

constexpr const char* STUDY = "1.2.826.0.1.3680043.2.1125.7";

std::string quoted(const std::string& text) { return vorlane::json::serialize(vorlane::json::Value(text)); }

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read_bytes(const fs::path& path) {
  const std::vector<unsigned char> bytes = file_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Everything under a directory: relative name -> "d" for a directory, else "f" and the bytes.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const fs::path& root) {
  Snapshot result;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    result[name] = entry.is_directory() ? std::string("d") : std::string("f").append(read_bytes(entry.path()));
  }
  return result;
}

// Names that differ between two snapshots, for a readable failure.
std::string difference(const Snapshot& before, const Snapshot& after) {
  std::string text;
  for (const auto& [name, content] : before) {
    const auto found = after.find(name);
    if (found == after.end()) text += " removed:" + name;
    else if (found->second != content) text += " changed:" + name;
  }
  for (const auto& [name, content] : after) {
    if (!before.contains(name)) text += " added:" + name;
  }
  return text;
}

// One row: the command, its request, and the words the failure line must hold.
struct Row {
  std::string name;
  std::string command;
  std::string request;
  std::vector<std::string> message;  // each must appear on the one line of standard error
};

// The files every row starts from: a job directory with the study's template and a converted
// file left by an earlier run, a document directory with PDFs good and bad, and DICOM files
// good and bad for upload.
class BadInput : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(jobs_dir());
    fs::create_directories(documents_dir());
    fs::create_directories(documents_dir() / "a directory.pdf");

    PdfDocument report;
    report.pages = {solid_page(200, 100, pdf_red), solid_page(200, 100, pdf_blue)};
    write_pdf(documents_dir() / "report.pdf", report);
    const std::string report_bytes = read_bytes(documents_dir() / "report.pdf");
    write_bytes(documents_dir() / "truncated.pdf", report_bytes.substr(0, report_bytes.size() / 2));
    write_bytes(documents_dir() / "text.pdf", "Dear colleague, this is no PDF.\n");
    write_bytes(documents_dir() / "empty file.pdf", "");
    write_pdf(documents_dir() / "no pages.pdf", PdfDocument{});
    // 40000 points at 144 dots per inch is 80000 pixels, more than Rows and Columns hold.
    PdfDocument giant;
    giant.pages = {solid_page(40000, 100, pdf_green)};
    write_pdf(documents_dir() / "giant page.pdf", giant);
    // 40000 x 24000 pixels fit Rows and Columns, but not the renderer's buffer, which would
    // give one blank pixel in their place.
    PdfDocument vast;
    vast.pages = {solid_page(20000, 12000, pdf_green)};
    write_pdf(documents_dir() / "vast page.pdf", vast);
    const std::string encrypt = "qpdf --encrypt secret owner 256 -- '" + (documents_dir() / "report.pdf").string() +
                                "' '" + (documents_dir() / "locked.pdf").string() + "'";
    ASSERT_EQ(std::system(encrypt.c_str()), 0) << encrypt;

    // Templates, each under a study key of its own; the converted file of an earlier run
    // beside each, which a failed conversion must leave alone.
    write_template(template_path(STUDY), {{"PatientName", "Doe^Jane"},
                                          {"PatientID", "PID-7"},
                                          {"PatientSex", "F"},
                                          {"StudyInstanceUID", STUDY}});
    const std::string good_template = read_bytes(template_path(STUDY));
    write_bytes(template_path("text"), "not DICOM, though the name ends in .dcm\n");
    write_bytes(template_path("empty"), "");
    write_bytes(template_path("without preamble"), good_template.substr(132));
    write_bytes(template_path("truncated"), good_template.substr(0, good_template.size() - 20));
    write_bytes(template_path("cut in the header"), good_template.substr(0, 150));
    write_bytes(template_path("damaged"), damaged_in_the_middle(good_template));
    fs::create_directories(template_path("directory"));
    for (const std::string key : {STUDY, "missing", "text", "empty", "without preamble", "truncated", "cut in the header",
                                  "damaged", "directory"}) {
      write_bytes(jobs_dir() / ("converted," + key + ",report_1.dcm"), "page 1 of an earlier run");
    }

    // Upload sources live in the job directory too, so they are covered by its snapshot.
    write_bytes(jobs_dir() / "upload text.dcm", "not DICOM\n");
    write_bytes(jobs_dir() / "upload truncated.dcm", good_template.substr(0, 140));
    write_template(jobs_dir() / "upload without class.dcm", {{"PatientID", "PID-7"}});
    write_template(jobs_dir() / "upload good.dcm",
                   {{"SOPClassUID", "1.2.840.10008.5.1.4.1.1.7"}, {"SOPInstanceUID", "1.2.826.0.1.3680043.2.1125.8"}});
    fs::create_directories(jobs_dir() / "upload directory.dcm");
  }

  // The PatientName element's length field claims far more bytes than the file holds.
  static std::string damaged_in_the_middle(std::string bytes) {
    const std::string header("\x10\x00\x10\x00PN", 6);
    const std::size_t at = bytes.find(header, 132);
    EXPECT_NE(at, std::string::npos);
    bytes[at + 6] = '\xf0';
    bytes[at + 7] = '\x7f';
    return bytes;
  }

  fs::path jobs_dir() const { return scratch_.path() / "jobs"; }
  fs::path documents_dir() const { return scratch_.path() / "in"; }
  std::string jobs_prefix() const { return jobs_dir().string() + "/"; }
  fs::path template_path(const std::string& key) const { return jobs_dir() / ("template," + key + ".dcm"); }
  std::string document(const std::string& name) const { return (documents_dir() / name).string(); }

  std::string convert_request(const std::string& document_name, const std::string& key) const {
    return "{\"documentPath\": " + quoted(document(document_name)) + ", \"path\": " + quoted(jobs_prefix()) +
           ", \"uid\": " + quoted(key) + "}";
  }

  // A peer record that nothing answers: a row that reached the network would end in the
  // association text with exit status 0, and so fail.
  static std::string closed_peer() {
    return "{\"aec\": \"VORLANE\", \"aet\": \"PEER\", \"host\": \"127.0.0.1\", \"port\": 9, \"timeout\": 2}";
  }

  void expect_clean_failure(const Row& row) {
    SCOPED_TRACE(row.command + ": " + row.name);
    const Snapshot jobs_before = snapshot(jobs_dir());
    const Snapshot documents_before = snapshot(documents_dir());
    WorkerOptions options;
    options.time_limit = std::chrono::seconds(60);
    const WorkerRun run = run_worker(row.command, row.request, options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    EXPECT_FALSE(run.result()) << run.out;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
    for (const std::string& words : row.message) EXPECT_NE(run.err.find(words), std::string::npos) << run.err;
    EXPECT_EQ(difference(jobs_before, snapshot(jobs_dir())), "");
    EXPECT_EQ(difference(documents_before, snapshot(documents_dir())), "");
  }

  void expect_clean_failures(const std::vector<Row>& rows) {
    for (const Row& row : rows) expect_clean_failure(row);
  }

  // Rows for the peer record of a network command: `request_with` builds the request around
  // the peer record text it is given (nullopt: no peer member at all).
  static std::vector<Row> peer_rows(const std::string& command,
                                    const std::function<std::string(const std::optional<std::string>&)>& request_with) {
    const auto peer = [](const std::string& aec, const std::string& aet, const std::string& host, const std::string& port,
                         const std::string& extra = "") {
      std::string text = "{";
      const auto add = [&text](const std::string& member) {
        if (member.empty()) return;
        if (text.size() > 1) text += ", ";
        text += member;
      };
      add(aec.empty() ? "" : "\"aec\": " + aec);
      add(aet.empty() ? "" : "\"aet\": " + aet);
      add(host.empty() ? "" : "\"host\": " + host);
      add(port.empty() ? "" : "\"port\": " + port);
      add(extra);
      return text + "}";
    };
    const std::string aec = "\"VORLANE\"", aet = "\"PEER\"", host = "\"127.0.0.1\"", port = "9";
    return {
        {"peer missing", command, request_with(std::nullopt), {"peer"}},
        {"peer an array", command, request_with("[]"), {"peer"}},
        {"peer a string", command, request_with("\"127.0.0.1:104\""), {"peer"}},
        {"aec missing", command, request_with(peer("", aet, host, port)), {"aec"}},
        {"aet missing", command, request_with(peer(aec, "", host, port)), {"aet"}},
        {"host missing", command, request_with(peer(aec, aet, "", port)), {"host"}},
        {"port missing", command, request_with(peer(aec, aet, host, "")), {"port"}},
        {"aec a number", command, request_with(peer("5", aet, host, port)), {"aec"}},
        {"aet null", command, request_with(peer(aec, "null", host, port)), {"aet"}},
        {"host an object", command, request_with(peer(aec, aet, "{}", port)), {"host"}},
        {"port true", command, request_with(peer(aec, aet, host, "true")), {"port"}},
        {"port a word", command, request_with(peer(aec, aet, host, "\"http\"")), {"port"}},
        {"port a fraction", command, request_with(peer(aec, aet, host, "104.5")), {"port"}},
        {"port 0", command, request_with(peer(aec, aet, host, "0")), {"port"}},
        {"port 65536", command, request_with(peer(aec, aet, host, "65536")), {"port"}},
        {"port negative", command, request_with(peer(aec, aet, host, "-104")), {"port"}},
        {"port huge", command, request_with(peer(aec, aet, host, "123456789012345678901234567890")), {"port"}},
        {"aec empty", command, request_with(peer("\"\"", aet, host, port)), {"aec"}},
        {"aec of 17 characters", command, request_with(peer("\"ABCDEFGHIJKLMNOPQ\"", aet, host, port)), {"aec"}},
        {"aet with a backslash", command, request_with(peer(aec, "\"PE\\\\ER\"", host, port)), {"aet"}},
        {"aet with a control character", command, request_with(peer(aec, "\"PE\\nER\"", host, port)), {"aet"}},
        {"host empty", command, request_with(peer(aec, aet, "\"\"", port)), {"host"}},
        {"timeout a word", command, request_with(peer(aec, aet, host, port, "\"timeout\": \"soon\"")), {"timeout"}},
        {"timeout 0", command, request_with(peer(aec, aet, host, port, "\"timeout\": 0")), {"timeout"}},
        {"timeout negative", command, request_with(peer(aec, aet, host, port, "\"timeout\": -3")), {"timeout"}},
        {"timeout NaN", command, request_with(peer(aec, aet, host, port, "\"timeout\": NaN")), {"timeout"}},
        {"timeout Infinity", command, request_with(peer(aec, aet, host, port, "\"timeout\": Infinity")), {"timeout"}},
    };
  }

  ScratchDirectory scratch_;
};

TEST_F(BadInput, RequestsThatAreNoObjectFailEveryCommand) {
  std::vector<Row> rows;
  for (const std::string command : {"convert", "template", "find", "upload"}) {
    for (const std::string request : {"[]", "\"text\"", "null", "42", "[{\"uid\": \"1.2.3\"}]"}) {
      rows.push_back({"request " + request, command, request, {"object"}});
    }
  }
  expect_clean_failures(rows);
}

TEST_F(BadInput, ConvertRequestMembers) {
  const std::string pdf = quoted(document("report.pdf")), jobs = quoted(jobs_prefix()), uid = quoted(STUDY);
  const auto request = [](const std::string& document_path, const std::string& path, const std::string& key) {
    std::string text = "{";
    if (!document_path.empty()) text += "\"documentPath\": " + document_path;
    if (!path.empty()) text += std::string(text.size() > 1 ? ", " : "") + "\"path\": " + path;
    if (!key.empty()) text += std::string(text.size() > 1 ? ", " : "") + "\"uid\": " + key;
    return text + "}";
  };
  expect_clean_failures({
      {"documentPath missing", "convert", request("", jobs, uid), {"documentPath"}},
      {"path missing", "convert", request(pdf, "", uid), {"\"path\""}},
      {"uid missing", "convert", request(pdf, jobs, ""), {"uid"}},
      {"nothing at all", "convert", "{}", {"documentPath"}},
      {"documentPath a number", "convert", request("7", jobs, uid), {"documentPath"}},
      {"documentPath null", "convert", request("null", jobs, uid), {"documentPath"}},
      {"documentPath an array", "convert", request("[" + pdf + "]", jobs, uid), {"documentPath"}},
      {"path an object", "convert", request(pdf, "{}", uid), {"\"path\""}},
      {"path false", "convert", request(pdf, "false", uid), {"\"path\""}},
      {"uid a number", "convert", request(pdf, jobs, "1.23"), {"uid"}},
      {"uid with a slash", "convert", request(pdf, jobs, "\"../x\""), {"uid"}},
      {"uid dot dot", "convert", request(pdf, jobs, "\"..\""), {"uid"}},
      {"uid with a NUL", "convert", request(pdf, jobs, "\"1.2\\u0000.3\""), {"uid"}},
      {"documentPath with a NUL", "convert", request(quoted(document("report.pdf") + std::string(1, '\0')), jobs, uid),
       {"documentPath"}},
  });
}

TEST_F(BadInput, ConvertDocuments) {
  expect_clean_failures({
      {"document missing", "convert", convert_request("missing.pdf", STUDY), {"missing.pdf"}},
      {"document a directory", "convert", convert_request("a directory.pdf", STUDY), {"a directory.pdf"}},
      {"document not PDF", "convert", convert_request("text.pdf", STUDY), {"text.pdf"}},
      {"document empty", "convert", convert_request("empty file.pdf", STUDY), {"empty file.pdf"}},
      {"document truncated", "convert", convert_request("truncated.pdf", STUDY), {"truncated.pdf"}},
      {"document without pages", "convert", convert_request("no pages.pdf", STUDY), {"no pages.pdf", "no pages"}},
      {"document password-protected", "convert", convert_request("locked.pdf", STUDY), {"locked.pdf", "password"}},
      {"page too large", "convert", convert_request("giant page.pdf", STUDY), {"giant page.pdf", "65535"}},
      {"page too large to render", "convert", convert_request("vast page.pdf", STUDY),
       {"vast page.pdf", "too large to render"}},
  });
}

TEST_F(BadInput, ConvertTemplates) {
  const fs::path missing = template_path("missing");
  expect_clean_failures({
      {"template missing", "convert", convert_request("report.pdf", "missing"), {missing.string()}},
      {"template a directory", "convert", convert_request("report.pdf", "directory"), {"template,directory.dcm"}},
      {"template truncated", "convert", convert_request("report.pdf", "truncated"), {"template,truncated.dcm"}},
      {"template cut in its header", "convert", convert_request("report.pdf", "cut in the header"),
       {"template,cut in the header.dcm"}},
      {"template damaged in the middle", "convert", convert_request("report.pdf", "damaged"), {"template,damaged.dcm"}},
      // Pages without their patient would be refused by an archive or filed under nobody.
      {"template not DICOM", "convert", convert_request("report.pdf", "text"), {"template,text.dcm", "not a DICOM file"}},
      {"template empty", "convert", convert_request("report.pdf", "empty"), {"template,empty.dcm", "not a DICOM file"}},
      {"template without preamble", "convert", convert_request("report.pdf", "without preamble"),
       {"template,without preamble.dcm", "not a DICOM file"}},
  });
}

TEST_F(BadInput, TemplateRequestMembers) {
  const std::string jobs = quoted(jobs_prefix()), uid = quoted(STUDY), peer = closed_peer();
  std::vector<Row> rows = {
      {"uid missing", "template", "{\"path\": " + jobs + ", \"peer\": " + peer + "}", {"uid"}},
      {"uid a number", "template", "{\"uid\": 1, \"path\": " + jobs + ", \"peer\": " + peer + "}", {"uid"}},
      {"uid with a slash", "template", "{\"uid\": \"../x\", \"path\": " + jobs + ", \"peer\": " + peer + "}", {"uid"}},
      {"uid dot dot", "template", "{\"uid\": \"..\", \"path\": " + jobs + ", \"peer\": " + peer + "}", {"uid"}},
      {"uid with a leading zero", "template", "{\"uid\": \"1.02.3\", \"path\": " + jobs + ", \"peer\": " + peer + "}",
       {"uid", "leading zeros"}},
      {"uid of 65 characters", "template",
       "{\"uid\": \"1." + std::string(63, '2') + "\", \"path\": " + jobs + ", \"peer\": " + peer + "}", {"uid"}},
      // Without a path the query still goes out; the run fails where the file is looked for.
      {"path missing", "template", "{\"uid\": " + uid + ", \"peer\": " + peer + "}", {"\"path\""}},
      {"path a number", "template", "{\"uid\": " + uid + ", \"path\": 3, \"peer\": " + peer + "}", {"\"path\""}},
      // Cut at the NUL, the path would name the job directory itself, which exists.
      {"path with a NUL", "template", "{\"uid\": " + uid + ", \"path\": " + quoted(jobs_prefix() + std::string(1, '\0') + "x") +
       ", \"peer\": " + peer + "}", {"\"path\"", "NUL"}},
  };
  for (Row& row : peer_rows("template", [&](const std::optional<std::string>& peer_text) {
         return "{\"uid\": " + uid + ", \"path\": " + jobs + (peer_text ? ", \"peer\": " + *peer_text : "") + "}";
       })) {
    rows.push_back(std::move(row));
  }
  expect_clean_failures(rows);
}

TEST_F(BadInput, FindRequestMembers) {
  const std::string peer = closed_peer();
  const auto with_tags = [&peer](const std::string& tags) { return "{\"tags\": " + tags + ", \"peer\": " + peer + "}"; };
  std::vector<Row> rows = {
      {"tags missing", "find", "{\"peer\": " + peer + "}", {"tags"}},
      {"tags an array", "find", with_tags("[]"), {"tags"}},
      {"tags a string", "find", with_tags("\"00100010\""), {"tags"}},
      {"key not a tag", "find", with_tags("{\"zzzz\": {\"vr\": \"PN\", \"value\": \"\"}}"), {"zzzz"}},
      {"key of seven digits", "find", with_tags("{\"0010001\": {\"vr\": \"PN\", \"value\": \"\"}}"), {"0010001"}},
      {"key of nine digits", "find", with_tags("{\"001000100\": {\"vr\": \"PN\", \"value\": \"\"}}"), {"001000100"}},
      {"member not an object", "find", with_tags("{\"00100010\": \"DOE*\"}"), {"00100010"}},
      {"vr missing", "find", with_tags("{\"00100010\": {\"value\": \"DOE*\"}}"), {"00100010", "vr"}},
      {"value missing", "find", with_tags("{\"00100010\": {\"vr\": \"PN\"}}"), {"00100010", "value"}},
      {"vr a number", "find", with_tags("{\"00100010\": {\"vr\": 5, \"value\": \"\"}}"), {"00100010", "vr"}},
      {"vr unknown", "find", with_tags("{\"00100010\": {\"vr\": \"XY\", \"value\": \"\"}}"), {"00100010", "\"vr\""}},
      {"value an object", "find", with_tags("{\"00100010\": {\"vr\": \"PN\", \"value\": {}}}"), {"00100010", "value"}},
      {"binary value given", "find", with_tags("{\"7FE00010\": {\"vr\": \"OB\", \"value\": \"AAAA\"}}"), {"7FE00010"}},
      {"non-ASCII without a character set", "find", with_tags("{\"00100010\": {\"vr\": \"PN\", \"value\": \"M\\u00fcller\"}}"),
       {"00100010"}},
  };
  for (Row& row : peer_rows("find", [](const std::optional<std::string>& peer_text) {
         return "{\"tags\": {}" + (peer_text ? ", \"peer\": " + *peer_text : std::string()) + "}";
       })) {
    rows.push_back(std::move(row));
  }
  expect_clean_failures(rows);
}

TEST_F(BadInput, UploadRequestMembersAndFiles) {
  const std::string peer = closed_peer();
  const auto with_path = [&peer](const std::string& path) { return "{\"path\": " + path + ", \"peer\": " + peer + "}"; };
  const auto file = [this](const std::string& name) { return quoted((jobs_dir() / name).string()); };
  std::vector<Row> rows = {
      {"path missing", "upload", "{\"peer\": " + peer + "}", {"\"path\""}},
      {"path a number", "upload", with_path("12"), {"\"path\""}},
      {"path an array", "upload", with_path(std::string("[").append(file("upload text.dcm")).append("]")), {"\"path\""}},
      // Cut at the NUL, the path would name another file, which is DICOM.
      {"path with a NUL", "upload", with_path(quoted((jobs_dir() / "upload good.dcm").string() + std::string(1, '\0') + ".x")),
       {"\"path\"", "NUL"}},
      {"file missing", "upload", with_path(file("nothing here.dcm")), {"nothing here.dcm"}},
      {"file a directory", "upload", with_path(file("upload directory.dcm")), {"upload directory.dcm", "directory"}},
      {"file not DICOM", "upload", with_path(file("upload text.dcm")), {"upload text.dcm"}},
      {"file truncated", "upload", with_path(file("upload truncated.dcm")), {"upload truncated.dcm"}},
      {"file without a SOP class", "upload", with_path(file("upload without class.dcm")),
       {"upload without class.dcm", "SOP Class"}},
  };
  for (Row& row : peer_rows("upload", [&](const std::optional<std::string>& peer_text) {
         return "{\"path\": " + file("upload good.dcm") + (peer_text ? ", \"peer\": " + *peer_text : "") + "}";
       })) {
    rows.push_back(std::move(row));
  }
  expect_clean_failures(rows);
}

}  // namespace
