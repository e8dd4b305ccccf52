// SPDX-License-Identifier: GPL-2.0-or-later
// The "find" command against a scripted peer: exactly the host's keys and the level go out,
// every match comes back in arrival order, and each way of answering has its status.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>

#include "text/utf8.h"
#include "network_fixtures.h"
#include "scratch_directory.h"
#include "scripted_peer.h"
#include "worker_process.h"

namespace {

using namespace network_fixtures;
using test_support::PeerBehaviour;
using test_support::ScriptedPeer;


test_support::WorkerRun run_find(int port, const vorlane::json::Value& tags, int timeout_seconds = 2) {
  const vorlane::json::Object request{{"tags", tags}, {"peer", peer_record(port, timeout_seconds)}};
  return test_support::run_worker("find", vorlane::json::serialize(request));
}

vorlane::json::Object tag(const char* vr, const char* value) { return vorlane::json::Object{{"vr", vr}, {"value", value}}; }

// The Study Instance UIDs of the matches, in the order of the result.
std::vector<std::string> study_uids(const vorlane::json::Value& result) {
  std::vector<std::string> uids;
  for (const vorlane::json::Value& study : result.get("studies")->as_array()) {
    const vorlane::json::Value* attribute = study.get("0020000D");
    uids.push_back(attribute != nullptr ? attribute->get("Value")->as_array().at(0).as_string() : "(none)");
  }
  return uids;
}

TEST(FindCommand, SendsExactlyTheHostsKeysAtStudyLevelAndReturnsEveryMatchInOrder) {
  ScriptedPeer peer({PeerBehaviour::AnswerFind, {study_match("DOE^JOHN", "1.2.3.1"), study_match("DOE^JANE", "1.2.3.2")}});
  // The host's own level is replaced, whatever it asked for.
  const vorlane::json::Object tags{{"00100010", tag("PN", "DOE*")},
                          {"0020000D", tag("UI", "")},
                          {"00080052", tag("CS", "PATIENT")}};
  const auto run = run_find(peer.port(), tags);
  const auto& seen = peer.observation();

  ASSERT_EQ(run.exit_status, 0) << run.err;
  const vorlane::json::Value result = *run.result();
  EXPECT_EQ(result.get("status")->as_string(), "success");
  EXPECT_EQ(result.as_object().members().front().first, "status");
  EXPECT_EQ(study_uids(result), (std::vector<std::string>{"1.2.3.1", "1.2.3.2"}));
  EXPECT_EQ(run.diagnostic_lines(), (std::vector<std::string>{"C-FIND query status: 0xFF00",
                                                              "C-FIND query status: 0xFF00",
                                                              "C-FIND query status: 0x0000"}));
  ASSERT_TRUE(seen.find_identifier);
  EXPECT_EQ(describe(*seen.find_identifier),
            (std::vector<std::string>{"(0008,0052) CS STUDY", "(0010,0010) PN DOE*", "(0020,000d) UI "}));
  EXPECT_EQ(seen.abstract_syntaxes, std::vector<std::string>{"1.2.840.10008.5.1.4.1.2.1.1"});
  EXPECT_EQ(seen.transfer_syntaxes.at(0), (std::vector<std::string>{"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"}));
  EXPECT_TRUE(seen.released);
}

TEST(FindCommand, EmptyTagsSendTheLevelAlone) {
  ScriptedPeer peer(PeerBehaviour::AnswerFind);
  const auto run = run_find(peer.port(), vorlane::json::Object{});
  EXPECT_EQ(run.result(), (vorlane::json::Value{vorlane::json::Object{{"status", "success"}, {"studies", vorlane::json::Array{}}}}));
  ASSERT_TRUE(peer.observation().find_identifier);
  EXPECT_EQ(describe(*peer.observation().find_identifier), std::vector<std::string>{"(0008,0052) CS STUDY"});
}

// A refused query must not look like one that found nothing: a final failure status becomes
// the status as its line reads; cancel and warning statuses leave "success".
TEST(FindCommand, AFinalFailureStatusBecomesTheStatus) {
  struct Case {
    std::uint16_t final_status;
    const char* status;
  };
  for (const Case& c : {Case{0xC000, "C-FIND query status: 0xC000"}, Case{0xA700, "C-FIND query status: 0xA700"},
                        Case{0xA900, "C-FIND query status: 0xA900"}, Case{0x0122, "C-FIND query status: 0x0122"},
                        Case{0xFE00, "success"}, Case{0xB000, "success"}}) {
    test_support::PeerScript script(PeerBehaviour::AnswerFind, {study_match("DOE^JOHN", "1.2.3.1")});
    script.final_status = c.final_status;
    ScriptedPeer peer(script);
    const auto run = run_find(peer.port(), vorlane::json::Object{});
    EXPECT_EQ(run.result()->get("status")->as_string(), c.status) << c.final_status;
    EXPECT_EQ(study_uids(*run.result()), std::vector<std::string>{"1.2.3.1"});
    char line[32];
    std::snprintf(line, sizeof line, "C-FIND query status: 0x%04X", static_cast<unsigned>(c.final_status));
    EXPECT_EQ(run.diagnostic_lines(), (std::vector<std::string>{"C-FIND query status: 0xFF00", line}));
  }
}

TEST(FindCommand, AnAnswerToAnotherMessageIsAnInvalidResponse) {
  ScriptedPeer peer(PeerBehaviour::AnswerAnotherMessage);
  const auto run = run_find(peer.port(), vorlane::json::Object{});
  EXPECT_EQ(run.result(), (vorlane::json::Value{vorlane::json::Object{{"status", TIMEOUT_TEXT}, {"studies", vorlane::json::Array{}}}}));
  EXPECT_EQ(run.diagnostic_lines(), std::vector<std::string>{TIMEOUT_TEXT});
  EXPECT_TRUE(peer.observation().aborted);
}

TEST(FindCommand, BadQueryKeysFailTheRunBeforeThePeerIsContacted) {
  struct Case {
    const char* name;
    std::string request;
  };
  ScriptedPeer peer(PeerBehaviour::AnswerFind);
  const std::string peer_json = vorlane::json::serialize(peer_record(peer.port()));
  const std::vector<Case> cases = {
      {"no tags", "{\"peer\": " + peer_json + "}"},
      {"a key that is no tag", "{\"tags\": {\"nonsense\": {\"vr\": \"PN\", \"value\": \"\"}}, \"peer\": " + peer_json + "}"},
  };
  for (const Case& c : cases) {
    const auto run = test_support::run_worker("find", c.request);
    EXPECT_EQ(run.exit_status, 1) << c.name;
    EXPECT_FALSE(run.result()) << c.name;
    EXPECT_FALSE(run.err.empty()) << c.name;
  }
  EXPECT_FALSE(peer.observation().connected);
}

}  // namespace

namespace {

TEST(FindCommand, ALimitCancelsTheQueryAndKeepsThatManyMatches) {
  std::vector<std::shared_ptr<DcmDataset>> matches;
  for (int i = 1; i <= 5; ++i) matches.push_back(study_match("DOE^JOHN", ("1.2.3." + std::to_string(i)).c_str()));
  ScriptedPeer peer({PeerBehaviour::AnswerFind, matches});
  const vorlane::json::Object request{{"tags", vorlane::json::Object{}}, {"peer", peer_record(peer.port())}, {"limit", 2}};
  const auto run = test_support::run_worker("find", vorlane::json::serialize(request));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.result()->get("status")->as_string(), "success");
  EXPECT_EQ(study_uids(*run.result()), (std::vector<std::string>{"1.2.3.1", "1.2.3.2"}));
  const std::vector<std::string> lines = run.diagnostic_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("C-FIND cancelled after 2 matches", 0), 0u) << lines[2];
  EXPECT_TRUE(peer.observation().cancelled);
  EXPECT_TRUE(peer.observation().released);

  for (const vorlane::json::Value& bad : {vorlane::json::Value(0), vorlane::json::Value(-1), vorlane::json::Value(1.5), vorlane::json::Value("2")}) {
    const vorlane::json::Object bad_request{{"tags", vorlane::json::Object{}}, {"peer", peer_record(test_support::closed_port())},
                                   {"limit", bad}};
    const auto failed = test_support::run_worker("find", vorlane::json::serialize(bad_request));
    EXPECT_EQ(failed.exit_status, 1) << vorlane::json::serialize(bad);
    EXPECT_NE(failed.err.find("\"limit\""), std::string::npos) << failed.err;
  }
}

TEST(FindCommand, PixelDataAsAReturnKeyIsSent) {
  ScriptedPeer peer({PeerBehaviour::AnswerFind, {study_match("DOE^JOHN", "1.2.3.1")}});
  const auto run = run_find(peer.port(), vorlane::json::Object{{"7FE00010", tag("OB", "")}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.result()->get("status")->as_string(), "success") << run.err;
  ASSERT_TRUE(peer.observation().find_identifier);
  EXPECT_TRUE(peer.observation().find_identifier->tagExists(DCM_PixelData));
}

// Values that do not fit their VR fail the run naming the key, before the peer is contacted;
// what matching allows beside the VR's form goes out.
TEST(FindCommand, QueryValuesAreCheckedAgainstTheirVr) {
  struct Case {
    const char* key;
    const char* vr;
    std::string value;
    bool refused;
    const char* character_set = nullptr;  // SpecificCharacterSet among the keys
  };
  // Characters, not bytes, count, in whatever set the keys are sent: 64 of "\xC2\xB0" are 64
  // bytes in Latin-1 (every one of them a UTF-8 continuation byte), 128 in UTF-8, 192 in GB18030.
  auto repeated = [](std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  const std::vector<Case> cases = {
      {"00100020", "LO", std::string(70000, 'x'), true},
      {"00080020", "DA", "notadate", true},
      {"0020000D", "UI", "1.2.abc", true},
      {"0020000D", "UI", std::string(65, '1'), true},
      {"00080030", "TM", "25:00", true},
      {"00080020", "DA", "20240101-20241231", false},
      {"00080020", "DA", "-20241231", false},
      {"00080030", "TM", "0800-1200", false},
      {"00100010", "PN", "DOE*", false},
      {"00080061", "CS", "C?", false},
      {"0020000D", "UI", "1.2.3\\1.2.4", false},
      {"00100020", "LO", repeated("\xC2\xB0", 64), false, "ISO_IR 100"},
      {"00100020", "LO", repeated("\xC2\xB0", 65), true, "ISO_IR 100"},
      {"00100020", "LO", repeated("\xC3\xBC", 64) + "\\" + repeated("\xC3\xBC", 64), false, "ISO_IR 192"},
      {"00100020", "LO", repeated("\xC3\xBC", 65), true, "ISO_IR 192"},
      {"00100020", "LO", repeated("\xE5\xA0\xB1", 64), false, "GB18030"},
      {"00100020", "LO", repeated("\xE5\xA0\xB1", 65), true, "GB18030"},
      {"00100020", "LO", repeated("\xE5\xA0\xB1", 64), false, "\\ISO 2022 IR 87"},
      {"00100020", "LO", repeated("\xE5\xA0\xB1", 65), true, "\\ISO 2022 IR 87"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.vr + " " + c.value.substr(0, 20));
    ScriptedPeer peer(PeerBehaviour::AnswerFind);
    vorlane::json::Object keys{{c.key, tag(c.vr, c.value.c_str())}};
    if (c.character_set != nullptr) keys.set("00080005", tag("CS", c.character_set));
    const auto run = run_find(peer.port(), keys);
    if (c.refused) {
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_NE(run.err.find(c.key), std::string::npos) << run.err;
      EXPECT_FALSE(peer.observation().connected);
    } else {
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_TRUE(peer.observation().find_identifier);
    }
  }
}

}  // namespace

namespace {

// The host example of the README reads both streams at once: a find whose verbose log is far
// larger than a pipe holds still comes back whole.
TEST(FindCommand, TheReadmeHostExampleReadsALongLogWithoutStalling) {
  std::vector<std::shared_ptr<DcmDataset>> matches;
  for (int i = 1; i <= 200; ++i) matches.push_back(study_match("DOE^JOHN", ("1.2.3." + std::to_string(i)).c_str()));
  ScriptedPeer peer({PeerBehaviour::AnswerFind, matches});
  const test_support::ScratchDirectory directory;
  const std::string script = (directory.path() / "host.py").string();
  std::ofstream(script) << "import re, sys\n"
                           "code = re.search(r'```python\\n(.*?)```', open(sys.argv[1]).read(), re.S).group(1)\n"
                           "exec(code)\n"
                           "request = {'tags': {}, 'peer': {'aec': 'VORLANE', 'aet': 'PEER', 'host': '127.0.0.1',\n"
                           "           'port': int(sys.argv[3]), 'timeout': 5}}\n"
                           "result = run_job(sys.argv[2], 'find', request)\n"
                           "print(result['status'], len(result['studies']))\n";
  const std::string command = "timeout 60 python3 " + script + " " VORLANE_SOURCE_DIR "/README.md " +
                              test_support::worker_executable().string() + " " + std::to_string(peer.port());
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(output, "success 200\n");
}

}  // namespace

namespace {

// The result line is written as the result comes, in parts: many matches read back whole, in
// their order, across every boundary between the parts.
TEST(FindCommand, ManyMatchesComeBackWholeAndInOrder) {
  std::vector<std::shared_ptr<DcmDataset>> matches;
  std::vector<std::string> uids;
  for (int i = 1; i <= 1000; ++i) {
    uids.push_back("1.2.826.0.1.3680043.10.999.7." + std::to_string(i));
    matches.push_back(study_match("DOE^JOHN", uids.back().c_str()));
  }
  ScriptedPeer peer({PeerBehaviour::AnswerFind, matches});
  const auto run = run_find(peer.port(), vorlane::json::Object{}, 10);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.result()->get("status")->as_string(), "success");
  EXPECT_EQ(study_uids(*run.result()), uids);
}

}  // namespace

namespace {

// The verbose log carries the peer's bytes as they came; on standard error it is UTF-8, each
// byte that is no UTF-8 written as an escape, UTF-8 as it stands.
TEST(FindCommand, TheNetworkLogIsUtf8) {
  auto latin1 = study_match("M\xFCller^J\xF6rg", "1.2.3.1");
  latin1->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
  auto utf8 = study_match("M\xC3\xBCller^Zo\xC3\xAB", "1.2.3.2");
  utf8->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
  ScriptedPeer peer({PeerBehaviour::AnswerFind, {latin1, utf8}});
  const auto run = run_find(peer.port(), vorlane::json::Object{});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(study_uids(*run.result()), (std::vector<std::string>{"1.2.3.1", "1.2.3.2"}));
  EXPECT_EQ(vorlane::text::sanitize_utf8(run.err), run.err) << "the log is no UTF-8";
  EXPECT_NE(run.err.find("M\\xFCller^J\\xF6rg"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("M\xC3\xBCller^Zo\xC3\xAB"), std::string::npos) << run.err;
}

}  // namespace

namespace {

// The built-in dictionary stands in for the toolkit's files only while DCMDICTPATH is unset:
// a dictionary that it names is read instead, as the toolkit always has, and its keywords
// are the ones a key may use.
TEST(FindCommand, DcmDictPathStillNamesTheDictionaryRead) {
  test_support::ScratchDirectory directory;
  const std::filesystem::path dictionary = directory.path() / "own.dic";
  // The toolkit's own files, then one that renames PatientName.
  std::ofstream(dictionary) << "(0010,0010)\tPN\tNameOfTheOwnDictionary\t1\tDICOM\n";
  const std::string named_files = std::string(DCM_DICT_DEFAULT_PATH) + ENVIRONMENT_PATH_SEPARATOR + dictionary.string();
  const vorlane::json::Object by_keyword{{"NameOfTheOwnDictionary", tag("PN", "DOE*")}};
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "DCMDICTPATH names the file" : "DCMDICTPATH unset");
    ScriptedPeer peer(PeerBehaviour::AnswerFind);
    test_support::WorkerOptions options;
    if (named) {
      options.environment["DCMDICTPATH"] = named_files;
    } else {
      options.unset.push_back("DCMDICTPATH");
    }
    const vorlane::json::Object request{{"tags", by_keyword}, {"peer", peer_record(peer.port())}};
    const auto run = test_support::run_worker("find", vorlane::json::serialize(request), options);
    if (named) {
      ASSERT_EQ(run.exit_status, 0) << run.err;
      ASSERT_TRUE(peer.observation().find_identifier);
      EXPECT_EQ(describe(*peer.observation().find_identifier),
                (std::vector<std::string>{"(0008,0052) CS STUDY", "(0010,0010) PN DOE*"}));
    } else {
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_NE(run.err.find("NameOfTheOwnDictionary"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
