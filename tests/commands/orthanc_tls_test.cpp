// SPDX-License-Identifier: GPL-2.0-or-later
// The network commands over TLS against a real PACS: an Orthanc whose DICOM port speaks only
// TLS and requires a client certificate signed by the tests' CA. "template", "find" and
// "upload" run as the host runs them; plain TCP to that port fails to associate.
#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dicom_fixtures.h"
#include "json/json.h"
#include "orthanc_server.h"
#include "scratch_directory.h"
#include "tls_certificates.h"
#include "worker_process.h"

namespace fs = std::filesystem;
using vorlane::json::Array;
using vorlane::json::Object;

namespace {

constexpr const char* ASSOCIATION_TEXT = "Association rejected, aborted or never connected";

const test_support::TlsCertificates& certificates() { return test_support::shared_tls_certificates(); }

test_support::OrthancServer& tls_orthanc() {
  static const std::unique_ptr<test_support::OrthancServer> server = [] {
    test_support::OrthancOptions options;
    options.tls.certificate = certificates().server_certificate();
    options.tls.key = certificates().server_key();
    options.tls.trusted = certificates().ca();
    options.tls.client_certificate_required = true;
    return std::make_unique<test_support::OrthancServer>(options);
  }();
  return *server;
}

Object tls_peer() {
  Object peer = tls_orthanc().peer("VORLANE", 10);
  peer.set("tls", Object{{"ca", certificates().ca().string()},
                         {"certificate", certificates().client_certificate().string()},
                         {"key", certificates().client_key().string()}});
  return peer;
}

std::string string_of(const fs::path& file, const DcmTagKey& tag) {
  DcmFileFormat dicom;
  if (dicom.loadFile(file.c_str()).bad()) return "<unreadable>";
  OFString value;
  dicom.getDataset()->findAndGetOFString(tag, value);
  return value.c_str();
}

class OrthancTls : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_orthanc().clear();
    study_.patient_name = "DOE^JANE";
    study_.patient_id = "PAT-TLS";
    study_.patient_sex = "F";
    study_.study_uid = "2.25.410001";
    write_study_instance(scratch_ / "study.dcm", study_);
    tls_orthanc().store(scratch_ / "study.dcm");
  }

  test_support::WorkerRun run(const std::string& command, const Object& request) const {
    return test_support::run_worker(command, vorlane::json::serialize(request));
  }

  test_support::ScratchDirectory scratch_;
  test_support::StudyIdentity study_;
};

TEST_F(OrthancTls, TemplateFindAndUploadRunOverTls) {
  const auto fetched = run("template", {{"uid", study_.study_uid}, {"path", scratch_.path().string() + "/"}, {"peer", tls_peer()}});
  ASSERT_EQ(fetched.exit_status, 0) << fetched.err;
  EXPECT_EQ(fetched.result()->get("status")->as_string(), "success") << fetched.out << tls_orthanc().log_tail();
  const fs::path template_file = scratch_ / ("template," + study_.study_uid + ".dcm");
  EXPECT_EQ(string_of(template_file, DCM_PatientID), "PAT-TLS");

  const Object keys{{"PatientID", Object{{"vr", "LO"}, {"value", "PAT-TLS"}}},
                    {"StudyInstanceUID", Object{{"vr", "UI"}, {"value", ""}}}};
  const auto found = run("find", {{"tags", keys}, {"peer", tls_peer()}});
  ASSERT_EQ(found.exit_status, 0) << found.err;
  const vorlane::json::Value result = *found.result();
  EXPECT_EQ(result.get("status")->as_string(), "success");
  ASSERT_EQ(result.get("studies")->as_array().size(), 1u) << found.out;
  EXPECT_EQ(*result.get("studies")->as_array()[0].get("0020000D"),
            vorlane::json::Value(Object{{"vr", "UI"}, {"Value", Array{study_.study_uid}}}));

  test_support::StudyIdentity page = study_;
  write_study_instance(scratch_ / "page.dcm", page);
  const std::string instance_uid = string_of(scratch_ / "page.dcm", DCM_SOPInstanceUID);
  tls_orthanc().clear();
  const auto uploaded = run("upload", {{"path", (scratch_ / "page.dcm").string()}, {"peer", tls_peer()}});
  ASSERT_EQ(uploaded.exit_status, 0) << uploaded.err;
  EXPECT_EQ(*uploaded.result(), (Object{{"status", "0x0000"}, {"studies", Array{}}}));
  EXPECT_EQ(tls_orthanc().lookup(instance_uid, "Instance").size(), 1u);
}

TEST_F(OrthancTls, PlainTcpOrNoClientCertificateAtTheTlsPortFailsToAssociate) {
  Object plain = tls_peer();
  Object anonymous = tls_peer();
  anonymous.set("tls", Object{{"ca", certificates().ca().string()}});
  Object edited;
  for (const auto& [key, value] : plain.members()) if (key != "tls") edited.set(key, value);
  for (const Object& peer : {edited, anonymous}) {
    const auto found = run("find", {{"tags", Object{}}, {"peer", peer}});
    ASSERT_EQ(found.exit_status, 0) << found.err;
    EXPECT_EQ(*found.result(), (Object{{"status", ASSOCIATION_TEXT}, {"studies", Array{}}}));
    const std::vector<std::string> lines = found.diagnostic_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), ASSOCIATION_TEXT);
    if (peer.contains("tls")) {
      ASSERT_EQ(lines.size(), 2u) << found.out;
      EXPECT_NE(lines[0].find("client certificate"), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(lines.size(), 1u) << found.out;
    }
  }
}

}  // namespace
