// SPDX-License-Identifier: GPL-2.0-or-later
// The network commands against a real PACS, where the faults were first seen: Orthanc on
// loopback takes compressed files as they are, an AE title sent with blanks, and a query
// cancelled after its limit.
#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpls/djencode.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "dicom_fixtures.h"
#include "json/json.h"
#include "orthanc_server.h"
#include "scratch_directory.h"
#include "worker_process.h"

namespace fs = std::filesystem;

namespace {

test_support::OrthancServer& pacs() { return test_support::shared_orthanc(); }

vorlane::json::Value result_of(const test_support::WorkerRun& run) {
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return run.result().value_or(vorlane::json::Value{});
}

// The toolkit's encoders, for making compressed files, for as long as a test needs them.
struct EncoderRegistration {
  EncoderRegistration() {
    DJLSEncoderRegistration::registerCodecs();
    DcmRLEEncoderRegistration::registerCodecs();
  }
  ~EncoderRegistration() {
    DcmRLEEncoderRegistration::cleanup();
    DJLSEncoderRegistration::cleanup();
  }
};

// A 16 x 16 monochrome page of 8 bits in `syntax`, compressed by the toolkit's encoders.
fs::path compressed_image(const fs::path& directory, E_TransferSyntax syntax, const std::string& instance_uid) {
  DcmFileFormat file;
  DcmDataset& dataset = *file.getDataset();
  const std::vector<Uint8> pixels = test_support::put_counting_image(dataset, instance_uid);
  dataset.putAndInsertString(DCM_StudyInstanceUID, "2.25.320001");
  dataset.putAndInsertString(DCM_SeriesInstanceUID, "2.25.320001.1");
  dataset.putAndInsertString(DCM_PatientID, "PAT-320");
  dataset.putAndInsertString(DCM_PatientName, "DOE^JANE");
  dataset.putAndInsertUint8Array(DCM_PixelData, pixels.data(), pixels.size());
  EXPECT_TRUE(dataset.chooseRepresentation(syntax, nullptr).good());
  const fs::path path = directory / (instance_uid + ".dcm");
  EXPECT_TRUE(file.saveFile(path.c_str(), syntax).good());
  return path;
}

class OrthancNet : public ::testing::Test {
 protected:
  void SetUp() override {
    pacs().clear();
    for (const char* uid : {"2.25.330001", "2.25.330002", "2.25.330003"}) {
      const fs::path file = scratch_.path() / (std::string(uid) + ".dcm");
      test_support::write_study_instance(
          file, test_support::StudyIdentity{"", "DOE^JANE", "PAT-330", "F", uid, "ACC-330", "20261201", "Chest"});
      pacs().store(file);
    }
  }

  test_support::ScratchDirectory scratch_;
};

TEST_F(OrthancNet, CompressedFilesAreStoredInTheirOwnSyntax) {
  const EncoderRegistration encoders;
  int n = 0;
  for (const E_TransferSyntax syntax : {EXS_JPEGLSLossless, EXS_RLELossless}) {
    const std::string uid = "2.25.320001.1." + std::to_string(++n);
    const fs::path file = compressed_image(scratch_.path(), syntax, uid);
    const vorlane::json::Object request{{"path", file.string()}, {"peer", pacs().peer()}};
    const vorlane::json::Value result = result_of(test_support::run_worker("upload", vorlane::json::serialize(request)));
    EXPECT_EQ(vorlane::json::serialize(result), "{\"status\": \"0x0000\", \"studies\": []}");
    const std::vector<std::string> ids = pacs().lookup(uid, "Instance");
    ASSERT_EQ(ids.size(), 1u) << uid;
    EXPECT_EQ(pacs().get("/instances/" + ids[0] + "/metadata/TransferSyntax").body, DcmXfer(syntax).getXferID());
  }
}

// Orthanc, like every peer, refused a title with blanks around it; without them it is the
// caller it knows.
TEST_F(OrthancNet, AnAeTitleWithBlanksAroundItIsTheTitleWithout) {
  vorlane::json::Object peer = pacs().peer();
  peer.set("aec", "  VORLANE ");
  peer.set("aet", " " + pacs().aet() + "  ");
  const vorlane::json::Object request{{"tags", vorlane::json::Object{}}, {"peer", peer}};
  const vorlane::json::Value result = result_of(test_support::run_worker("find", vorlane::json::serialize(request)));
  EXPECT_EQ(result.get("status")->as_string(), "success");
  EXPECT_EQ(result.get("studies")->as_array().size(), 3u);
}

TEST_F(OrthancNet, ALimitKeepsThatManyMatches) {
  const vorlane::json::Object request{{"tags", vorlane::json::Object{{"0020000D", vorlane::json::Object{{"vr", "UI"}, {"value", ""}}}}},
                             {"peer", pacs().peer()}, {"limit", 2}};
  const auto run = test_support::run_worker("find", vorlane::json::serialize(request));
  const vorlane::json::Value result = result_of(run);
  EXPECT_EQ(result.get("status")->as_string(), "success");
  EXPECT_EQ(result.get("studies")->as_array().size(), 2u);
  const std::vector<std::string> lines = run.diagnostic_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("C-FIND cancelled after 2 matches"); }))
      << run.out;
}

}  // namespace
