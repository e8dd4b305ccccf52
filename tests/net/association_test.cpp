// SPDX-License-Identifier: GPL-2.0-or-later
// The procedure the network commands share: the peer record checked before any connection,
// the association outcomes and their texts, and where the network log goes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "network_fixtures.h"
#include "scratch_directory.h"
#include "scripted_peer.h"
#include "worker_process.h"

namespace {

using namespace network_fixtures;
using test_support::PeerBehaviour;
using test_support::ScriptedPeer;
namespace fs = std::filesystem;


test_support::WorkerRun run_find(const vorlane::json::Value& peer) {
  const vorlane::json::Object request{{"tags", vorlane::json::Object{}}, {"peer", peer}};
  return test_support::run_worker("find", vorlane::json::serialize(request));
}

TEST(PeerRecord, AWrongOrMissingMemberFailsTheRunNamingItBeforeAnyConnection) {
  struct Case {
    const char* member;
    vorlane::json::Value value;  // null in this column: the member is left out
    bool remove;
  };
  const std::vector<Case> cases = {
      {"aec", nullptr, true},
      {"aec", "", false},
      {"aec", "ABCDEFGHIJKLMNOPQ", false},  // 17 characters
      {"aec", "AB\\CD", false},
      {"aec", "   ", false},
      {"aet", "AB\tCD", false},
      {"aet", "P\xC3\x9C" "R", false},
      {"aet", 12, false},
      {"host", nullptr, true},
      {"host", "", false},
      {"port", nullptr, true},
      {"port", 0, false},
      {"port", 65536, false},
      {"port", -104, false},
      {"port", 104.5, false},
      {"port", "", false},
      {"port", "10a4", false},
      {"port", " 104", false},
      {"port", nullptr, false},
      {"timeout", 0, false},
      {"timeout", -1, false},
      {"timeout", "5", false},
      {"timeout", nullptr, false},
  };
  ScriptedPeer peer(PeerBehaviour::AnswerFind);
  for (const Case& c : cases) {
    vorlane::json::Object record = peer_record(peer.port());
    vorlane::json::Object edited;
    for (const auto& [key, value] : record.members()) {
      if (key != c.member) edited.set(key, value);
      else if (!c.remove) edited.set(key, c.value);
    }
    if (!record.contains(c.member) && !c.remove) edited.set(c.member, c.value);
    const std::string label = std::string(c.member) + " = " + (c.remove ? "(missing)" : vorlane::json::serialize(c.value));
    const auto run = run_find(edited);
    EXPECT_EQ(run.exit_status, 1) << label;
    EXPECT_FALSE(run.result()) << label;
    EXPECT_NE(run.err.find(std::string("\"").append(c.member).append("\"")), std::string::npos) << label << ": " << run.err;
  }
  for (const vorlane::json::Value& not_a_record : {vorlane::json::Value(nullptr), vorlane::json::Value("127.0.0.1:104")}) {
    const auto run = run_find(not_a_record);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("\"peer\""), std::string::npos) << run.err;
  }
  EXPECT_FALSE(peer.observation().connected);
}

TEST(PeerRecord, APortAsTextAndAFractionalTimeoutAreTaken) {
  ScriptedPeer peer(PeerBehaviour::AnswerFind);
  vorlane::json::Object record = peer_record(peer.port());
  record.set("port", std::to_string(peer.port()));
  record.set("timeout", 1.5);
  const auto run = run_find(record);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.result()->get("status")->as_string(), "success");
}

TEST(Association, ARejectedPresentationContextGivesTheAssociationTextAndSaysWhy) {
  ScriptedPeer peer(PeerBehaviour::RejectContext);
  const auto run = run_find(peer_record(peer.port()));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.result()->get("status")->as_string(), ASSOCIATION_TEXT);
  const std::vector<std::string> lines = run.diagnostic_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("rejected its presentation context"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], ASSOCIATION_TEXT);
  EXPECT_FALSE(peer.observation().find_identifier);
  EXPECT_TRUE(peer.observation().released);
}

TEST(Association, APeerThatTakesOnlyImplicitVrIsServed) {
  test_support::PeerScript script(PeerBehaviour::AnswerFind, {study_match("DOE^JOHN", "1.2.3.1")});
  script.accepted_transfer_syntaxes = {"1.2.840.10008.1.2"};
  ScriptedPeer peer(script);
  const auto run = run_find(peer_record(peer.port()));
  EXPECT_EQ(run.result()->get("status")->as_string(), "success");
  EXPECT_EQ(run.result()->get("studies")->as_array().size(), 1u);
}

// The verbose log of "find" and "upload" goes to standard error; standard output carries the
// start-up line, the status lines and the result line only. "template" leaves it off.
TEST(Association, TheNetworkLogStaysOffStandardOutput) {
  ScriptedPeer find_peer({PeerBehaviour::AnswerFind, {study_match("DOE^JOHN", "1.2.3.1")}});
  const auto find_run = run_find(peer_record(find_peer.port()));
  EXPECT_EQ(find_run.out_lines().size(), 4u) << find_run.out;
  EXPECT_NE(find_run.err.find("Constructing Associate RQ PDU"), std::string::npos) << find_run.err;

  ScriptedPeer template_peer(PeerBehaviour::AnswerFind);
  const vorlane::json::Object request{{"uid", "1.2.3"}, {"path", "/nonexistent-vorlane-dir/"},
                             {"peer", peer_record(template_peer.port())}};
  const auto template_run = test_support::run_worker("template", vorlane::json::serialize(request));
  EXPECT_EQ(template_run.out_lines().size(), 3u) << template_run.out;
  EXPECT_EQ(template_run.err, "");
}

}  // namespace

namespace {

// Leading and trailing blanks are not significant in an AE title: they are not sent.
TEST(PeerRecord, AeTitlesGoOutWithoutTheirBlanks) {
  ScriptedPeer peer(PeerBehaviour::AnswerFind);
  vorlane::json::Object record = peer_record(peer.port());
  record.set("aec", "  VORLANE ");
  record.set("aet", " PEER");
  const auto run = run_find(record);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.result()->get("status")->as_string(), "success");
  EXPECT_EQ(peer.observation().calling_ae_title, "VORLANE");
  EXPECT_EQ(peer.observation().called_ae_title, "PEER");
  // Sixteen characters once the blanks are gone are a title; seventeen are not.
  record.set("aec", " ABCDEFGHIJKLMNOP ");
  ScriptedPeer second(PeerBehaviour::AnswerFind);
  record.set("port", second.port());
  EXPECT_EQ(run_find(record).exit_status, 0);
  EXPECT_EQ(second.observation().calling_ae_title, "ABCDEFGHIJKLMNOP");
}

// A colon in the host would override the checked port, and the network layer has no form for
// an IPv6 address: either is refused naming "host", before any connection.
TEST(PeerRecord, AHostWithAColonIsRefusedNamingHost) {
  ScriptedPeer peer(PeerBehaviour::AnswerFind);
  ScriptedPeer other(PeerBehaviour::AnswerFind);
  for (const std::string& host : {"127.0.0.1:" + std::to_string(other.port()), std::string("::1"),
                                  std::string("[::1]")}) {
    vorlane::json::Object record = peer_record(peer.port());
    record.set("host", host);
    const auto run = run_find(record);
    EXPECT_EQ(run.exit_status, 1) << host;
    EXPECT_NE(run.err.find("\"host\""), std::string::npos) << run.err;
  }
  EXPECT_FALSE(peer.observation().connected);
  EXPECT_FALSE(other.observation().connected);
}

// A host name is looked up (within the time-out) and reached like its address.
TEST(PeerRecord, AHostNameIsLookedUp) {
  ScriptedPeer peer(PeerBehaviour::AnswerFind);
  vorlane::json::Object record = peer_record(peer.port());
  record.set("host", "localhost");
  const auto run = run_find(record);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.result()->get("status")->as_string(), "success");
  record.set("host", "no-such-host.invalid");
  EXPECT_EQ(run_find(record).result()->get("status")->as_string(), ASSOCIATION_TEXT);
}

}  // namespace

namespace {

// Started with a standard stream closed, the worker must not let the association's socket take
// its descriptor, or its diagnostic lines and network log would go into the DICOM connection.
TEST(Association, AClosedStandardStreamNeverBecomesTheConnection) {
  const test_support::ScratchDirectory directory;
  for (const char* closing : {"0<&-", "1>&-", "2>&-", "0<&- 1>&- 2>&-"}) {
    SCOPED_TRACE(closing);
    const fs::path wrapper = directory.path() / "closed-streams";
    std::ofstream(wrapper) << "#!/bin/sh\nexec " << closing << " \"" << test_support::worker_executable().string()
                           << "\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    ScriptedPeer peer({PeerBehaviour::AnswerFind, {study_match("DOE^JOHN", "1.2.3.1")}});
    const vorlane::json::Object request{{"tags", vorlane::json::Object{{"00100010", vorlane::json::Object{{"vr", "PN"}, {"value", "DOE*"}}}}},
                               {"peer", peer_record(peer.port())}};
    test_support::WorkerOptions options;
    options.executable = wrapper;
    const auto run = test_support::run_worker("find", vorlane::json::serialize(request), options);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    const auto& seen = peer.observation();
    ASSERT_TRUE(seen.find_identifier);
    EXPECT_EQ(describe(*seen.find_identifier), (std::vector<std::string>{"(0008,0052) CS STUDY", "(0010,0010) PN DOE*"}));
    EXPECT_TRUE(seen.released);
    EXPECT_FALSE(seen.aborted);
    if (std::string(closing).find("1>&-") == std::string::npos) {
      ASSERT_TRUE(run.result());
      EXPECT_EQ(run.result()->get("status")->as_string(), "success");
    }
  }
}

}  // namespace
