// The "upload" command against a scripted peer: the file read first, one C-STORE under the
// file's own SOP class, and the peer's status handed back unjudged.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "network_fixtures.h"
#include "scratch_directory.h"
#include "scripted_peer.h"
#include "worker_process.h"

namespace {

namespace fs = std::filesystem;
using namespace network_fixtures;
using test_support::PeerBehaviour;
using test_support::PeerScript;
using test_support::ScriptedPeer;

constexpr const char* INSTANCE_UID = "1.2.826.0.1.3680043.10.999.7.1";

class UploadCommand : public ::testing::Test {
 protected:
  // A small Part 10 file of the given SOP class (none when empty), in the given transfer syntax.
  fs::path dicom_file(const char* sop_class_uid = UID_SecondaryCaptureImageStorage,
                      E_TransferSyntax syntax = EXS_LittleEndianExplicit) {
    DcmFileFormat file;
    DcmDataset& dataset = *file.getDataset();
    if (*sop_class_uid != '\0') dataset.putAndInsertString(DCM_SOPClassUID, sop_class_uid);
    dataset.putAndInsertString(DCM_SOPInstanceUID, INSTANCE_UID);
    dataset.putAndInsertString(DCM_PatientName, "DOE^JANE");
    dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.10.999.7");
    dataset.putAndInsertUint16(DCM_Rows, 2);
    const fs::path path = directory_ / "page_1.dcm";
    EXPECT_TRUE(file.saveFile(path.c_str(), syntax).good());
    return path;
  }

  static test_support::WorkerRun upload(int port, const fs::path& path, int timeout_seconds = 2) {
    const json::Object request{{"path", path.string()}, {"peer", peer_record(port, timeout_seconds)}};
    return test_support::run_worker("upload", json::serialize(request));
  }

  test_support::ScratchDirectory scratch_;
  const fs::path directory_ = scratch_.path();
};

json::Value expected_result(const std::string& status) {
  return json::Object{{"status", status}, {"studies", json::Array{}}};
}

TEST_F(UploadCommand, AStoredFileAnswersItsStatusInLowerCase) {
  for (const std::uint16_t status : {0x0000, 0xA700}) {
    PeerScript script(PeerBehaviour::AnswerStore);
    script.store_status = status;
    ScriptedPeer peer(script);
    const fs::path file = dicom_file();
    const auto run = upload(peer.port(), file);
    const auto& seen = peer.observation();

    const std::string expected = status == 0 ? "0x0000" : "0xa700";
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.result(), expected_result(expected));
    EXPECT_EQ(run.diagnostic_lines(), std::vector<std::string>{"C-STORE request status: " + expected});
    EXPECT_EQ(seen.abstract_syntaxes, std::vector<std::string>{UID_SecondaryCaptureImageStorage});
    EXPECT_EQ(seen.transfer_syntaxes.at(0), (std::vector<std::string>{"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}));
    EXPECT_EQ(seen.store_sop_class_uid, UID_SecondaryCaptureImageStorage);
    EXPECT_EQ(seen.store_sop_instance_uid, INSTANCE_UID);
    ASSERT_TRUE(seen.stored_dataset);
    DcmFileFormat original;
    ASSERT_TRUE(original.loadFile(file.c_str()).good());
    EXPECT_EQ(describe(*seen.stored_dataset), describe(*original.getDataset()));
    EXPECT_TRUE(seen.released);
  }
}

TEST_F(UploadCommand, AFileOfAnotherClassOrSyntaxIsOfferedAsItIs) {
  // An Encapsulated PDF file in explicit VR big endian, to a peer that takes only explicit VR
  // little endian: its own class and syntax are offered, and it travels converted.
  PeerScript script(PeerBehaviour::AnswerStore);
  script.accepted_transfer_syntaxes = {"1.2.840.10008.1.2.1"};
  ScriptedPeer peer(script);
  const auto run = upload(peer.port(), dicom_file(UID_EncapsulatedPDFStorage, EXS_BigEndianExplicit));
  const auto& seen = peer.observation();
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.result(), expected_result("0x0000"));
  EXPECT_EQ(seen.abstract_syntaxes, std::vector<std::string>{UID_EncapsulatedPDFStorage});
  EXPECT_EQ(seen.transfer_syntaxes.at(0),
            (std::vector<std::string>{"1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}));
  ASSERT_TRUE(seen.stored_dataset);
  Uint16 rows = 0;
  seen.stored_dataset->findAndGetUint16(DCM_Rows, rows);
  EXPECT_EQ(rows, 2);
}

// A compressed file that the peer will take only uncompressed cannot be sent as it is, and we
// do not decompress: the run fails with a message, and the association is released.
TEST_F(UploadCommand, ACompressedFileThePeerTakesOnlyUncompressedFailsTheRunCleanly) {
  DcmFileFormat file;
  DcmDataset& dataset = *file.getDataset();
  dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  dataset.putAndInsertString(DCM_SOPInstanceUID, INSTANCE_UID);
  // The toolkit's data set takes ownership of the elements, the sequence and its items.
  auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
  sequence->insert(new DcmPixelItem(DCM_PixelItemTag));
  auto* fragment = new DcmPixelItem(DCM_PixelItemTag);
  const Uint8 bytes[4] = {0xFF, 0xD8, 0xFF, 0xD9};
  fragment->putUint8Array(bytes, sizeof bytes);
  sequence->insert(fragment);
  auto* pixel_data = new DcmPixelData(DCM_PixelData);
  pixel_data->putOriginalRepresentation(EXS_JPEGProcess1, nullptr, sequence);
  dataset.insert(pixel_data);
  const fs::path path = directory_ / "compressed.dcm";
  ASSERT_TRUE(file.saveFile(path.c_str(), EXS_JPEGProcess1).good());

  PeerScript script(PeerBehaviour::AnswerStore);
  script.accepted_transfer_syntaxes = {"1.2.840.10008.1.2.1"};
  ScriptedPeer peer(script);
  const auto run = upload(peer.port(), path);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_FALSE(run.result());
  EXPECT_NE(run.err.find("cannot be sent in the transfer syntax the peer accepted"), std::string::npos) << run.err;
  EXPECT_EQ(peer.observation().transfer_syntaxes.at(0).front(), UID_JPEGProcess1TransferSyntax);
  EXPECT_FALSE(peer.observation().stored_dataset);
  EXPECT_TRUE(peer.observation().released);
}

TEST_F(UploadCommand, APeerThatNeverAnswersGivesTheTimeoutTextWithinTheTimeout) {
  ScriptedPeer peer(PeerBehaviour::IgnoreStore);
  const auto run = upload(peer.port(), dicom_file(), 1);
  EXPECT_EQ(run.result(), expected_result(TIMEOUT_TEXT));
  EXPECT_EQ(run.diagnostic_lines(), std::vector<std::string>{TIMEOUT_TEXT});
  EXPECT_LT(run.elapsed.count(), 10.0);
  EXPECT_TRUE(peer.observation().aborted);
}

// A peer that drops the connection while a large file is on its way: the worker's writes fail on
// a reset connection, which must come back as the time-out text, never end the process.
TEST_F(UploadCommand, APeerThatVanishesMidTransferIsAnOutcomeNotACrash) {
  DcmFileFormat file;
  DcmDataset& dataset = *file.getDataset();
  dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  dataset.putAndInsertString(DCM_SOPInstanceUID, INSTANCE_UID);
  const std::vector<Uint8> pixels(16 * 1024 * 1024, 0x55);
  dataset.putAndInsertUint8Array(DCM_PixelData, pixels.data(), pixels.size());
  const fs::path path = directory_ / "large.dcm";
  ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());

  ScriptedPeer peer(PeerBehaviour::VanishAfterAssociation);
  const auto run = upload(peer.port(), path);
  EXPECT_EQ(run.signal, 0);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.result(), expected_result(TIMEOUT_TEXT));
  EXPECT_EQ(run.diagnostic_lines(), std::vector<std::string>{TIMEOUT_TEXT});
}

TEST_F(UploadCommand, ARefusedAssociationGivesTheAssociationText) {
  ScriptedPeer peer(PeerBehaviour::RefuseAssociation);
  const auto run = upload(peer.port(), dicom_file());
  EXPECT_EQ(run.result(), expected_result(ASSOCIATION_TEXT));
  EXPECT_EQ(run.diagnostic_lines(), std::vector<std::string>{ASSOCIATION_TEXT});
}

TEST_F(UploadCommand, AFileThatCannotBeSentFailsTheRunBeforeThePeerIsContacted) {
  std::ofstream(directory_ / "report.dcm") << "not DICOM at all";
  struct Case {
    const char* name;
    fs::path path;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"missing file", directory_ / "missing.dcm", "does not exist"},
      {"a directory", directory_, "is a directory"},
      {"not Part 10", directory_ / "report.dcm", "not a readable DICOM Part 10 file"},
      {"no SOP class", dicom_file(""), "no SOP Class UID"},
  };
  ScriptedPeer peer(PeerBehaviour::AnswerStore);
  for (const Case& c : cases) {
    const auto run = upload(peer.port(), c.path);
    EXPECT_EQ(run.exit_status, 1) << c.name;
    EXPECT_FALSE(run.result()) << c.name;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
  }
  EXPECT_FALSE(peer.observation().connected);
  // With nobody listening at all, the missing file still fails the run rather than the association.
  EXPECT_EQ(upload(test_support::closed_port(), directory_ / "missing.dcm").exit_status, 1);
}

}  // namespace
