// SPDX-License-Identifier: GPL-2.0-or-later
// The "upload" command against a scripted peer: the file read first, one C-STORE under the
// file's own SOP class, and the peer's status handed back unjudged.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpls/djencode.h>

#include "deep_nesting.h"
#include "dicom_fixtures.h"
#include "dicom_io/nesting.h"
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
                      E_TransferSyntax syntax = EXS_LittleEndianExplicit, const std::string& instance_uid = INSTANCE_UID) {
    DcmFileFormat file;
    DcmDataset& dataset = *file.getDataset();
    if (*sop_class_uid != '\0') dataset.putAndInsertString(DCM_SOPClassUID, sop_class_uid);
    dataset.putAndInsertString(DCM_SOPInstanceUID, instance_uid.c_str());
    dataset.putAndInsertString(DCM_PatientName, "DOE^JANE");
    dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.10.999.7");
    dataset.putAndInsertUint16(DCM_Rows, 2);
    const fs::path path = directory_ / ("page_" + std::to_string(++files_) + ".dcm");
    EXPECT_TRUE(file.saveFile(path.c_str(), syntax).good());
    return path;
  }

  static test_support::WorkerRun upload(int port, const fs::path& path, int timeout_seconds = 2) {
    const vorlane::json::Object request{{"path", path.string()}, {"peer", peer_record(port, timeout_seconds)}};
    return test_support::run_worker("upload", vorlane::json::serialize(request));
  }

  test_support::ScratchDirectory scratch_;
  const fs::path directory_ = scratch_.path();
  int files_ = 0;
};

vorlane::json::Value expected_result(const std::string& status) {
  return vorlane::json::Object{{"status", status}, {"studies", vorlane::json::Array{}}};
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

// The toolkit's encoders, for making compressed files, for as long as a test needs them.
struct EncoderRegistration {
  EncoderRegistration() {
    DJEncoderRegistration::registerCodecs();
    DJLSEncoderRegistration::registerCodecs();
    DcmRLEEncoderRegistration::registerCodecs();
  }
  ~EncoderRegistration() {
    DcmRLEEncoderRegistration::cleanup();
    DJLSEncoderRegistration::cleanup();
    DJEncoderRegistration::cleanup();
  }
};

// A 16 x 16 monochrome image of 8 bits whose pixels count up, in the given syntax: compressed
// by the toolkit's encoders (registered by the caller) where it has one; JPEG 2000, which it cannot write, as a made-up
// code stream in one fragment.
fs::path image_file(const fs::path& directory, E_TransferSyntax syntax, std::vector<Uint8>& pixels) {
  DcmFileFormat file;
  DcmDataset& dataset = *file.getDataset();
  pixels = test_support::put_counting_image(dataset, INSTANCE_UID);
  const fs::path path = directory / "image.dcm";
  if (syntax == EXS_JPEG2000LosslessOnly) {
    // The toolkit's data set takes ownership of the elements, the sequence and its items.
    auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
    sequence->insert(new DcmPixelItem(DCM_PixelItemTag));
    auto* fragment = new DcmPixelItem(DCM_PixelItemTag);
    const Uint8 code_stream[4] = {0xFF, 0x4F, 0xFF, 0xD9};
    fragment->putUint8Array(code_stream, sizeof code_stream);
    sequence->insert(fragment);
    auto* pixel_data = new DcmPixelData(DCM_PixelData);
    pixel_data->putOriginalRepresentation(syntax, nullptr, sequence);
    dataset.insert(pixel_data);
  } else {
    dataset.putAndInsertUint8Array(DCM_PixelData, pixels.data(), pixels.size());
    if (DcmXfer(syntax).isEncapsulated()) {
      EXPECT_TRUE(dataset.chooseRepresentation(syntax, nullptr).good());
    }
  }
  EXPECT_TRUE(file.saveFile(path.c_str(), syntax).good());
  return path;
}

// A compressed file goes in a context of its own beside the uncompressed one. A peer that takes
// its syntax gets it as it is; a peer that takes only uncompressed gets it decompressed where
// the toolkit has a decoder, and otherwise the status says that no context fits.
TEST_F(UploadCommand, CompressedFilesTravelAsTheyAreOrDecompressed) {
  const EncoderRegistration encoders;
  struct Case {
    const char* name;
    E_TransferSyntax syntax;
    bool lossless;
    bool decodable;
  };
  const char* explicit_le = UID_LittleEndianExplicitTransferSyntax;
  for (const Case& c : {Case{"JPEG Baseline", EXS_JPEGProcess1, false, true},
                        Case{"JPEG Lossless", EXS_JPEGProcess14SV1, true, true},
                        Case{"JPEG-LS", EXS_JPEGLSLossless, true, true},
                        Case{"RLE", EXS_RLELossless, true, true},
                        Case{"JPEG 2000", EXS_JPEG2000LosslessOnly, true, false},
                        Case{"deflate", EXS_DeflatedLittleEndianExplicit, true, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<Uint8> pixels;
    const fs::path path = image_file(directory_, c.syntax, pixels);
    const std::string own_syntax = DcmXfer(c.syntax).getXferID();
    for (const bool peer_takes_it : {true, false}) {
      SCOPED_TRACE(peer_takes_it ? "peer takes the syntax" : "peer takes only uncompressed");
      PeerScript script(PeerBehaviour::AnswerStore);
      script.accepted_transfer_syntaxes = {explicit_le};
      if (peer_takes_it) script.accepted_transfer_syntaxes.insert(script.accepted_transfer_syntaxes.begin(), own_syntax);
      ScriptedPeer peer(script);
      const auto run = upload(peer.port(), path);
      const auto& seen = peer.observation();
      ASSERT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(seen.transfer_syntaxes,
                (std::vector<std::vector<std::string>>{{own_syntax}, {explicit_le, UID_LittleEndianImplicitTransferSyntax}}));
      EXPECT_TRUE(seen.released);
      if (!peer_takes_it && !c.decodable) {
        EXPECT_EQ(run.result(), expected_result("The peer accepted no presentation context for the file's transfer syntax"));
        EXPECT_FALSE(seen.stored_dataset);
        continue;
      }
      EXPECT_EQ(run.result(), expected_result("0x0000"));
      EXPECT_EQ(seen.store_transfer_syntax, peer_takes_it ? own_syntax : std::string(explicit_le));
      ASSERT_TRUE(seen.stored_dataset);
      if (peer_takes_it) continue;
      const Uint8* received = nullptr;
      unsigned long count = 0;
      ASSERT_TRUE(seen.stored_dataset->findAndGetUint8Array(DCM_PixelData, received, &count).good());
      ASSERT_EQ(count, pixels.size());
      if (c.lossless) {
        EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), received));
      }
    }
  }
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

TEST_F(UploadCommand, AFileThatCannotBeSentFailsTheRunBeforeThePeerIsContacted) {
  std::ofstream(directory_ / "report.dcm") << "not DICOM at all";
  // Nothing ever writes into the FIFO: reading it would wait for ever.
  const fs::path fifo = directory_ / "fifo.dcm";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"missing file", directory_ / "missing.dcm", "no such file"},
      {"a directory", directory_, "is a directory"},
      {"not Part 10", directory_ / "report.dcm", "cannot read the file to upload"},
      {"no SOP class", dicom_file(""), "no SOP Class UID"},
      {"a FIFO", fifo, "not a regular file"},
      {"a device", "/dev/zero", "not a regular file"},
      {"a SOP instance UID of 65 characters", dicom_file(UID_SecondaryCaptureImageStorage, EXS_LittleEndianExplicit,
                                                         std::string(65, '1')), "SOP Instance UID that is no valid UID"},
      {"a SOP instance UID that is no UID", dicom_file(UID_SecondaryCaptureImageStorage, EXS_LittleEndianExplicit,
                                                       "1.2.x"), "SOP Instance UID that is no valid UID"},
      {"a SOP class UID that is no UID", dicom_file("1..2"), "SOP Class UID that is no valid UID"},
      {"a SOP instance UID with a leading zero", dicom_file(UID_SecondaryCaptureImageStorage, EXS_LittleEndianExplicit,
                                                            "1.02.3"), "SOP Instance UID that is no valid UID"},
      {"a SOP instance UID ending in a dot", dicom_file(UID_SecondaryCaptureImageStorage, EXS_LittleEndianExplicit,
                                                        "1.2."), "SOP Instance UID that is no valid UID"},
      {"a SOP class UID with a leading zero", dicom_file("1.2.840.10008.5.1.4.1.1.07"),
       "SOP Class UID that is no valid UID"},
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
  // A component that is 0 alone has no leading zero.
  ScriptedPeer storing(PeerBehaviour::AnswerStore);
  const auto zero_components = upload(storing.port(), dicom_file(UID_SecondaryCaptureImageStorage,
                                                                 EXS_LittleEndianExplicit, "1.0.20.0"));
  EXPECT_EQ(zero_components.exit_status, 0) << zero_components.err;
}

// The reader descends into sequences by recursion; the door refuses a file nested deeper than
// it takes before the reader sees it. Every depth ends cleanly: sent when within the limit, a
// failed run naming the nesting otherwise, never a crash, and the peer is not contacted then.
TEST_F(UploadCommand, AnyNestingDepthEndsCleanly) {
  struct Case {
    unsigned depth;
    bool sent;
  };
  for (const Case c : {Case{1, true}, Case{vorlane::dicom_io::MAX_SEQUENCE_DEPTH, true},
                       Case{vorlane::dicom_io::MAX_SEQUENCE_DEPTH + 1, false}, Case{5000, false}, Case{20000, false},
                       Case{300000, false}}) {
    SCOPED_TRACE("depth " + std::to_string(c.depth));
    DcmFileFormat file;
    file.getDataset()->putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    file.getDataset()->putAndInsertString(DCM_SOPInstanceUID, INSTANCE_UID);
    const fs::path path = directory_ / ("nested " + std::to_string(c.depth) + ".dcm");
    ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
    // (0008,1115) sorts after both UIDs, so the data set stays in tag order.
    std::ofstream(path, std::ios::binary | std::ios::app)
        << test_support::nested_sequences(test_support::Nesting{c.depth, true, false});

    ScriptedPeer peer(PeerBehaviour::AnswerStore);
    const auto run = upload(peer.port(), path);
    EXPECT_EQ(run.signal, 0);
    if (c.sent) {
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(run.result(), expected_result("0x0000"));
    } else {
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_FALSE(run.result());
      EXPECT_NE(run.err.find("nests sequences deeper than " + std::to_string(vorlane::dicom_io::MAX_SEQUENCE_DEPTH) +
                             " levels"),
                std::string::npos)
          << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_FALSE(peer.observation().connected);
    }
  }
}

}  // namespace

namespace {

using network_fixtures::ASSOCIATION_TEXT;
using network_fixtures::TIMEOUT_TEXT;

// `paths`: every file read and checked first, then one association with the contexts all of
// them need, one C-STORE per file in order; `status` is the first status that is not 0x0000,
// `statuses` one per file, and a file not sent after a time-out gets the time-out text.
TEST_F(UploadCommand, PathsSendEveryFileInOrderOnOneAssociation) {
  const EncoderRegistration encoders;
  std::vector<Uint8> pixels;
  const fs::path rle = directory_ / "rle.dcm";
  fs::rename(image_file(directory_, EXS_RLELossless, pixels), rle);
  const std::string base = "1.2.826.0.1.3680043.10.999.7.";
  const std::vector<fs::path> mixed = {
      dicom_file(UID_SecondaryCaptureImageStorage, EXS_LittleEndianExplicit, base + "11"), rle,
      dicom_file(UID_EncapsulatedPDFStorage, EXS_BigEndianExplicit, base + "13"),
      dicom_file(UID_SecondaryCaptureImageStorage, EXS_LittleEndianImplicit, base + "14"),
      dicom_file(UID_SecondaryCaptureImageStorage, EXS_LittleEndianExplicit, base + "15")};
  const std::string stored = "C-STORE request status: 0x0000";
  struct Case {
    const char* name;
    PeerScript script;
    std::vector<fs::path> files;
    const char* status;
    std::vector<std::string> statuses;
    std::vector<std::string> lines;
    std::size_t stores_seen;
  };
  auto script = [](PeerBehaviour behaviour, std::vector<std::uint16_t> statuses = {},
                   std::size_t answered = static_cast<std::size_t>(-1)) {
    PeerScript result(behaviour);
    result.accepted_transfer_syntaxes = {"1.2.840.10008.1.2.5", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2"};
    result.store_statuses = std::move(statuses);
    result.stores_answered = answered;
    return result;
  };
  const std::vector<Case> cases = {
      {"mixed classes and syntaxes", script(PeerBehaviour::AnswerStore), mixed, "0x0000",
       std::vector<std::string>(5, "0x0000"), std::vector<std::string>(5, stored), 5},
      {"a peer that refuses one file", script(PeerBehaviour::AnswerStore, {0x0000, 0xA700, 0x0000}),
       {mixed[0], mixed[3], mixed[4]}, "0xa700", {"0x0000", "0xa700", "0x0000"},
       {stored, "C-STORE request status: 0xa700", stored}, 3},
      {"a time-out after the third file", script(PeerBehaviour::AnswerStore, {}, 3), mixed, TIMEOUT_TEXT,
       {"0x0000", "0x0000", "0x0000", TIMEOUT_TEXT, TIMEOUT_TEXT}, {stored, stored, stored, TIMEOUT_TEXT}, 4},
      {"a refused association", script(PeerBehaviour::RefuseAssociation), {mixed[0], mixed[1]}, ASSOCIATION_TEXT,
       {ASSOCIATION_TEXT, ASSOCIATION_TEXT}, {ASSOCIATION_TEXT}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    vorlane::json::Array paths;
    for (const fs::path& file : c.files) paths.push_back(file.string());
    const vorlane::json::Object request{{"paths", paths}, {"peer", peer_record(peer.port(), 2)}};
    const auto run = test_support::run_worker("upload", vorlane::json::serialize(request));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    vorlane::json::Array statuses;
    for (const std::string& status : c.statuses) statuses.push_back(status);
    EXPECT_EQ(run.result(), (vorlane::json::Value(vorlane::json::Object{
                                {"status", c.status}, {"studies", vorlane::json::Array{}}, {"statuses", statuses}})));
    EXPECT_EQ(run.diagnostic_lines(), c.lines);
    EXPECT_LT(run.elapsed.count(), 2 + 2.5);
    const auto& seen = peer.observation();
    ASSERT_EQ(seen.stores.size(), c.stores_seen);
    for (std::size_t i = 0; i < seen.stores.size(); ++i) {
      DcmFileFormat original;
      ASSERT_TRUE(original.loadFile(c.files[i].c_str()).good());
      OFString instance;
      original.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, instance);
      EXPECT_EQ(seen.stores[i].sop_instance_uid, instance.c_str()) << "in order";
    }
    if (std::string(c.name) == "mixed classes and syntaxes") {
      // The compressed file's own syntax in a context of its own, then one shared context per class.
      EXPECT_EQ(seen.abstract_syntaxes, (std::vector<std::string>{UID_SecondaryCaptureImageStorage,
                                                                   UID_SecondaryCaptureImageStorage,
                                                                   UID_EncapsulatedPDFStorage}));
      EXPECT_EQ(seen.transfer_syntaxes,
                (std::vector<std::vector<std::string>>{{"1.2.840.10008.1.2.5"},
                                                       {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"},
                                                       {"1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}}));
      EXPECT_EQ(seen.stores[1].transfer_syntax, "1.2.840.10008.1.2.5") << "the RLE file as it is";
      EXPECT_EQ(seen.stores[2].sop_class_uid, UID_EncapsulatedPDFStorage);
      EXPECT_TRUE(seen.released);
    }
    if (std::string(c.name) == "a time-out after the third file") {
      EXPECT_TRUE(seen.aborted);
    }
  }
}

// A request for a list fails the run before the peer is contacted when the list is not one,
// names both members, or names a file that cannot be sent, naming it.
TEST_F(UploadCommand, ABadListFailsTheRunBeforeThePeerIsContacted) {
  const fs::path good = dicom_file();
  std::ofstream(directory_ / "report.dcm") << "not DICOM at all";
  struct Case {
    const char* name;
    vorlane::json::Object request;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"both members", {{"path", good.string()}, {"paths", vorlane::json::Array{good.string()}}},
       "\"path\" and \"paths\" must not both be given"},
      {"an empty array", {{"paths", vorlane::json::Array{}}}, "\"paths\" must be a non-empty array"},
      {"no array", {{"paths", good.string()}}, "\"paths\" must be a non-empty array"},
      {"a member that is no text", {{"paths", vorlane::json::Array{good.string(), 7}}}, "\"paths[1]\" must be a string"},
      {"a missing file", {{"paths", vorlane::json::Array{good.string(), (directory_ / "missing.dcm").string()}}},
       (directory_ / "missing.dcm").string()},
      {"a file that is no DICOM", {{"paths", vorlane::json::Array{(directory_ / "report.dcm").string(), good.string()}}},
       "cannot read the file to upload " + (directory_ / "report.dcm").string()},
  };
  ScriptedPeer peer(PeerBehaviour::AnswerStore);
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.request.set("peer", peer_record(peer.port()));
    const auto run = test_support::run_worker("upload", vorlane::json::serialize(c.request));
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_FALSE(run.result());
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_FALSE(peer.observation().connected);
}

}  // namespace
