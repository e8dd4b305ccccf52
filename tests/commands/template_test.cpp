// SPDX-License-Identifier: GPL-2.0-or-later
// The "template" command against a scripted peer: the query it sends, the file it writes and
// the status it reports for each way the peer can answer.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "network_fixtures.h"
#include "vorlane/base.h"
#include "vorlane/encaps_pdf.h"
#include "scratch_directory.h"
#include "scripted_peer.h"
#include "worker_process.h"

namespace {

namespace fs = std::filesystem;
using namespace network_fixtures;
using test_support::PeerBehaviour;
using test_support::PeerScript;
using test_support::ScriptedPeer;

constexpr const char* STUDY_UID = "1.2.826.0.1.3680043.10.999.1";

class TemplateCommand : public ::testing::Test {
 protected:
  std::string prefix() const { return job_directory_.string() + "/"; }
  fs::path template_file(const std::string& uid = STUDY_UID) const {
    return job_directory_ / ("template," + uid + ".dcm");
  }

  test_support::WorkerRun run(int port, const std::string& prefix, const std::string& uid = STUDY_UID,
                              int timeout_seconds = 2) {
    const vorlane::json::Object request{{"uid", uid}, {"path", prefix}, {"peer", peer_record(port, timeout_seconds)}};
    return test_support::run_worker("template", vorlane::json::serialize(request));
  }

  std::vector<std::string> directory_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(job_directory_)) names.push_back(entry.path().filename());
    return names;
  }

  test_support::ScratchDirectory scratch_;
  const fs::path job_directory_ = scratch_.path();
};

std::unique_ptr<DcmFileFormat> read_back(const fs::path& path) {
  auto file = std::make_unique<DcmFileFormat>();
  const OFCondition condition = file->loadFile(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_fileOnly);
  EXPECT_TRUE(condition.good()) << condition.text();
  return file;
}

vorlane::json::Value expected_result(const std::string& status, const std::string& path) {
  return vorlane::json::Object{{"status", status}, {"path", path}};
}

TEST_F(TemplateCommand, OneMatchIsWrittenAsAPart10FileWithTheElementsTheQueryAskedFor) {
  // A Latin-1 name with its character set: the file keeps the bytes and the declaration.
  auto match = study_match("M\xFCller^J\xFCrgen", STUDY_UID);
  match->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
  ScriptedPeer peer({PeerBehaviour::AnswerFind, {match}});

  const auto run_result = run(peer.port(), prefix());
  const auto& seen = peer.observation();

  ASSERT_EQ(run_result.exit_status, 0) << run_result.err;
  EXPECT_EQ(run_result.result(), expected_result("success", template_file().string()));
  EXPECT_EQ(run_result.diagnostic_lines(),
            (std::vector<std::string>{"C-FIND query status: 0xFF00", "C-FIND query status: 0x0000"}));

  EXPECT_EQ(seen.calling_ae_title, CALLING_AE);
  EXPECT_EQ(seen.called_ae_title, CALLED_AE);
  EXPECT_EQ(seen.abstract_syntaxes, std::vector<std::string>{UID_FINDPatientRootQueryRetrieveInformationModel});
  EXPECT_TRUE(seen.released);
  ASSERT_TRUE(seen.find_identifier);
  EXPECT_EQ(describe(*seen.find_identifier), (std::vector<std::string>{
                                                 "(0008,0005) CS ISO_IR 192",
                                                 "(0008,0020) DA ",
                                                 "(0008,0030) TM ",
                                                 "(0008,0050) SH ",
                                                 "(0008,0052) CS STUDY",
                                                 "(0008,0090) PN ",
                                                 "(0010,0010) PN ",
                                                 "(0010,0020) LO ",
                                                 "(0010,0030) DA ",
                                                 "(0010,0040) CS ",
                                                 std::string("(0020,000d) UI ") + STUDY_UID,
                                                 "(0020,0010) SH ",
                                             }));

  ASSERT_TRUE(fs::is_regular_file(template_file()));
  std::ifstream bytes(template_file(), std::ios::binary);
  std::string head(132, '\0');
  bytes.read(head.data(), 132);
  EXPECT_EQ(head.substr(0, 128), std::string(128, '\0'));
  EXPECT_EQ(head.substr(128), "DICM");

  auto file = read_back(template_file());
  EXPECT_EQ(describe(*file->getDataset()), describe(*match));
  DcmMetaInfo& meta = *file->getMetaInfo();
  OFString transfer_syntax, sop_class, sop_instance;
  meta.findAndGetOFString(DCM_TransferSyntaxUID, transfer_syntax);
  meta.findAndGetOFString(DCM_MediaStorageSOPClassUID, sop_class);
  meta.findAndGetOFString(DCM_MediaStorageSOPInstanceUID, sop_instance);
  EXPECT_EQ(transfer_syntax, UID_LittleEndianExplicitTransferSyntax);
  EXPECT_FALSE(sop_class.empty());
  EXPECT_FALSE(sop_instance.empty());
  EXPECT_EQ(directory_entries(), std::vector<std::string>{template_file().filename()}) << "no temporary file left";

  // The conversion accepts the file and takes the patient and the study from it.
  EXPECT_TRUE(vorlane::BaseConverter::check_valid_dcm(template_file()));
  vorlane::EncapsPdfConverter converter;
  auto page = vorlane::BaseConverter::_get_dicom_body(converter._get_dicom_meta());
  converter.personalize_dcm(template_file(), *page);
  for (const DcmTagKey& tag : {DCM_PatientName, DCM_PatientID, DCM_PatientSex, DCM_StudyInstanceUID}) {
    OFString expected, copied;
    match->findAndGetOFString(tag, expected);
    page->getDataset()->findAndGetOFString(tag, copied);
    EXPECT_EQ(copied, expected) << tag.toString();
  }
}

TEST_F(TemplateCommand, AnAnswerInImplicitVrIsWrittenInExplicitVr) {
  test_support::PeerScript script(PeerBehaviour::AnswerFind, {study_match("DOE^JANE", STUDY_UID)});
  script.accepted_transfer_syntaxes = {UID_LittleEndianImplicitTransferSyntax};
  ScriptedPeer peer(script);
  const auto run_result = run(peer.port(), prefix());
  EXPECT_EQ(run_result.result(), expected_result("success", template_file().string()));
  auto file = read_back(template_file());
  EXPECT_EQ(file->getDataset()->getOriginalXfer(), EXS_LittleEndianExplicit);
  EXPECT_EQ(describe(*file->getDataset()), describe(*script.matches.front()));
}

// Several answers for the one patient: the last one wins. (Answers that disagree on the
// patient give no template at all; see below.)
TEST_F(TemplateCommand, WithSeveralMatchesTheLastOneWins) {
  auto first = study_match("DOE^JANE", STUDY_UID);
  auto last = study_match("DOE^JANE", STUDY_UID);
  last->putAndInsertString(DCM_AccessionNumber, "ACC-LAST");
  ScriptedPeer peer({PeerBehaviour::AnswerFind, {first, last}});
  const auto run_result = run(peer.port(), prefix());
  ASSERT_EQ(run_result.exit_status, 0) << run_result.err;
  EXPECT_EQ(run_result.result(), expected_result("success", template_file().string()));
  EXPECT_EQ(run_result.diagnostic_lines().size(), 3u);
  OFString accession;
  read_back(template_file())->getDataset()->findAndGetOFString(DCM_AccessionNumber, accession);
  EXPECT_EQ(accession, "ACC-LAST");
}

TEST_F(TemplateCommand, AnswersThatDisagreeOnThePatientGiveNoTemplate) {
  struct Case {
    const char* name;
    const char* second_name;
    const char* second_id;
    bool agree;
  };
  for (const Case& c : {Case{"another name", "ROE^RICHARD", "PID-1", false},
                        Case{"another ID", "DOE^JANE", "PID-2", false},
                        Case{"identical duplicates", "DOE^JANE", "PID-1", true},
                        // Names compared as person names, not as bytes.
                        Case{"trailing empty components", "DOE^JANE^^^", "PID-1", true},
                        Case{"padded components and an empty group", " DOE ^JANE =", "PID-1", true},
                        Case{"a component more", "DOE^JANE^^^JR", "PID-1", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(template_file());
    auto second = study_match(c.second_name, STUDY_UID);
    second->putAndInsertString(DCM_PatientID, c.second_id);
    ScriptedPeer peer({PeerBehaviour::AnswerFind, {study_match("DOE^JANE", STUDY_UID), second}});
    const auto run_result = run(peer.port(), prefix());
    EXPECT_TRUE(peer.observation().released);
    if (c.agree) {
      EXPECT_EQ(run_result.result(), expected_result("success", template_file().string()));
      EXPECT_TRUE(fs::is_regular_file(template_file()));
      continue;
    }
    EXPECT_EQ(run_result.exit_status, 1);
    EXPECT_FALSE(run_result.result());
    EXPECT_FALSE(fs::exists(template_file()));
    for (const std::string& named : {std::string(STUDY_UID), std::string("DOE^JANE"), std::string(c.second_name),
                                     std::string(c.second_id)}) {
      EXPECT_NE(run_result.err.find(named), std::string::npos) << named << " in: " << run_result.err;
    }
  }
}

TEST_F(TemplateCommand, AnAnswerForAnotherStudyIsNeverKept) {
  ScriptedPeer peer({PeerBehaviour::AnswerFind,
                     {study_match("RIGHT^ONE", STUDY_UID), study_match("WRONG^ONE", "1.2.826.0.1.3680043.10.999.2")}});
  const auto run_result = run(peer.port(), prefix());
  ASSERT_EQ(run_result.exit_status, 0) << run_result.err;
  EXPECT_EQ(run_result.result(), expected_result("success", template_file().string()));
  EXPECT_NE(run_result.err.find("other than"), std::string::npos) << run_result.err;
  OFString name;
  read_back(template_file())->getDataset()->findAndGetOFString(DCM_PatientName, name);
  EXPECT_EQ(name, "RIGHT^ONE");

  ScriptedPeer other({PeerBehaviour::AnswerFind, {study_match("WRONG^ONE", "1.2.826.0.1.3680043.10.999.2")}});
  EXPECT_EQ(run(other.port(), prefix(), "1.2.826.0.1.3680043.10.999.3").result(),
            expected_result("File not downloaded", template_file("1.2.826.0.1.3680043.10.999.3").string()));
}

// An answer that names no study may be any study's: it is dropped with a warning, like one for
// another study, and with no answer left there is no match.
TEST_F(TemplateCommand, AnAnswerWithoutAStudyInstanceUidIsNeverKept) {
  auto without_uid = study_match("WRONG^ONE", STUDY_UID);
  delete without_uid->remove(DCM_StudyInstanceUID);
  for (const bool with_right_answer : {true, false}) {
    SCOPED_TRACE(with_right_answer ? "beside the right answer" : "alone");
    fs::remove(template_file());
    std::vector<std::shared_ptr<DcmDataset>> answers = {without_uid};
    if (with_right_answer) answers.insert(answers.begin(), study_match("RIGHT^ONE", STUDY_UID));
    ScriptedPeer peer({PeerBehaviour::AnswerFind, answers});
    const auto run_result = run(peer.port(), prefix());
    ASSERT_EQ(run_result.exit_status, 0) << run_result.err;
    EXPECT_NE(run_result.err.find("without a StudyInstanceUID"), std::string::npos) << run_result.err;
    if (!with_right_answer) {
      EXPECT_EQ(run_result.result(), expected_result("File not downloaded", template_file().string()));
      EXPECT_FALSE(fs::exists(template_file()));
      continue;
    }
    EXPECT_EQ(run_result.result(), expected_result("success", template_file().string()));
    OFString name;
    read_back(template_file())->getDataset()->findAndGetOFString(DCM_PatientName, name);
    EXPECT_EQ(name, "RIGHT^ONE");
  }
}

TEST_F(TemplateCommand, NoMatchLeavesNoFileUnlessAnEarlierRunLeftOne) {
  {
    ScriptedPeer peer(PeerBehaviour::AnswerFind);
    const auto run_result = run(peer.port(), prefix());
    EXPECT_EQ(run_result.result(), expected_result("File not downloaded", template_file().string()));
    EXPECT_EQ(run_result.diagnostic_lines(), std::vector<std::string>{"C-FIND query status: 0x0000"});
    EXPECT_FALSE(fs::exists(template_file()));
  }
  std::ofstream(template_file()) << "left by an earlier run";
  ScriptedPeer peer(PeerBehaviour::AnswerFind);
  EXPECT_EQ(run(peer.port(), prefix()).result(), expected_result("success", template_file().string()));
}

// A refused query is no "no match": its status line becomes the status, whether or not an
// earlier run left a file, and nothing is written.
TEST_F(TemplateCommand, AFinalFailureStatusBecomesTheStatusAndWritesNoTemplate) {
  for (const std::uint16_t status : {0xC000, 0xA700, 0xA900}) {
    char line[32];
    std::snprintf(line, sizeof line, "C-FIND query status: 0x%04X", static_cast<unsigned>(status));
    test_support::PeerScript script(PeerBehaviour::AnswerFind, {study_match("DOE^JANE", STUDY_UID)});
    script.final_status = status;
    ScriptedPeer peer(script);
    const auto run_result = run(peer.port(), prefix());
    EXPECT_EQ(run_result.result(), expected_result(line, template_file().string()));
    EXPECT_EQ(run_result.diagnostic_lines(), (std::vector<std::string>{"C-FIND query status: 0xFF00", line}));
    EXPECT_FALSE(fs::exists(template_file()));
  }
  std::ofstream(template_file()) << "left by an earlier run";
  test_support::PeerScript script(PeerBehaviour::AnswerFind);
  script.final_status = 0xC001;
  ScriptedPeer peer(script);
  EXPECT_EQ(run(peer.port(), prefix()).result(), expected_result("C-FIND query status: 0xC001", template_file().string()));
}

// A peer that answers for the one study without end is cut short after 16 answers with a
// C-CANCEL; its final response after the cancel ends the query, and what came is kept.
TEST_F(TemplateCommand, APeerThatAnswersWithoutEndIsCancelledAndWhatCameIsKept) {
  test_support::PeerScript script(PeerBehaviour::EndlessUntilCancel, {study_match("DOE^JANE", STUDY_UID)});
  script.response_delay = std::chrono::milliseconds(5);
  ScriptedPeer peer(script);
  const auto run_result = run(peer.port(), prefix());
  ASSERT_EQ(run_result.exit_status, 0) << run_result.err;
  EXPECT_EQ(run_result.result(), expected_result("success", template_file().string()));
  EXPECT_TRUE(fs::is_regular_file(template_file()));
  const std::vector<std::string> lines = run_result.diagnostic_lines();
  ASSERT_GE(lines.size(), 18u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(lines[i], "C-FIND query status: 0xFF00");
  EXPECT_EQ(lines[16],
            "C-FIND cancelled after 16 answers for the one study asked for, more than a study has; the answers so far "
            "are kept");
  // Answers already on their way when the cancel went out still have their lines.
  EXPECT_EQ(lines.back(), "C-FIND query status: 0xFE00");
  const test_support::PeerObservation& seen = peer.observation();
  EXPECT_TRUE(seen.cancelled);
  EXPECT_TRUE(seen.released);
  EXPECT_LT(run_result.elapsed.count(), 5.0);
}

TEST_F(TemplateCommand, WritesThatFailEndAsFileNotDownloadedOrCouldNotSave) {
  // The job directory does not exist: every write fails and nothing is there afterwards.
  {
    ScriptedPeer peer({PeerBehaviour::AnswerFind, {study_match("DOE^JANE", STUDY_UID)}});
    const std::string missing = (job_directory_ / "missing").string() + "/";
    const auto run_result = run(peer.port(), missing);
    EXPECT_EQ(run_result.result(), expected_result("File not downloaded", missing + "template," + STUDY_UID + ".dcm"));
    EXPECT_EQ(run_result.diagnostic_lines().size(), 2u);
    // Standard error says why, in the system's words.
    EXPECT_NE(run_result.err.find("Couldn't save template: cannot write " + missing + "template," + STUDY_UID + ".dcm: " +
                                  std::strerror(ENOENT)),
              std::string::npos)
        << run_result.err;
  }
  // A directory in the way: the write fails, and the existence test still finds something.
  fs::create_directory(template_file());
  ScriptedPeer peer({PeerBehaviour::AnswerFind, {study_match("DOE^JANE", STUDY_UID)}});
  const auto run_result = run(peer.port(), prefix());
  EXPECT_EQ(run_result.result(), expected_result("Couldn't save template", template_file().string()));
  EXPECT_NE(run_result.err.find("Couldn't save template: cannot write " + template_file().string() + ": "),
            std::string::npos)
      << run_result.err;
  EXPECT_EQ(directory_entries(), std::vector<std::string>{template_file().filename()}) << "no temporary file left";
}

TEST_F(TemplateCommand, AUidThatWouldLeaveTheJobDirectoryFailsBeforeThePeerIsContacted) {
  // A UID the query cannot carry whole, or one that is no UID, is refused the same way.
  for (const std::string& uid : std::vector<std::string>{"../1.2.3", "1.2/3", "1.2\\3", ".", "..", "", std::string("1.2\0.3", 6),
                                                         std::string(65, '1'), "1.2.abc", "1..2", "1.2."}) {
    ScriptedPeer peer({PeerBehaviour::AnswerFind, {study_match("DOE^JANE", "1.2.3")}});
    const auto run_result = run(peer.port(), prefix(), uid);
    EXPECT_EQ(run_result.exit_status, 1) << uid;
    EXPECT_FALSE(run_result.result()) << uid;
    EXPECT_NE(run_result.err.find("\"uid\""), std::string::npos) << run_result.err;
    EXPECT_FALSE(peer.observation().connected) << uid;
  }
  EXPECT_TRUE(directory_entries().empty());
}

TEST_F(TemplateCommand, AJobDirectoryWithALoneSurrogateIsRefusedNamingTheMember) {
  // U+FFFD in its place would name another directory than the host's.
  ScriptedPeer peer({PeerBehaviour::AnswerFind, {study_match("DOE^JANE", STUDY_UID)}});
  const vorlane::json::Object request{{"uid", STUDY_UID}, {"path", vorlane::json::parse(R"("\ud800/")")}, {"peer", peer_record(peer.port(), 2)}};
  const auto run_result = test_support::run_worker("template", vorlane::json::serialize(request));
  EXPECT_EQ(run_result.exit_status, 1);
  EXPECT_FALSE(run_result.result());
  EXPECT_NE(run_result.err.find("\"path\" holds a lone surrogate"), std::string::npos) << run_result.err;
}

}  // namespace
