// SPDX-License-Identifier: GPL-2.0-or-later
// Peers that misbehave below and above the DIMSE layer: malformed PDUs, an abort in the middle
// of a C-STORE, a connection closed in the middle of a PDU, answers that come just inside the
// time-out, a match with thousands of attributes and values of the wrong length for their VR.
// Each ends in the right status text, in time, never in a crash or a hang.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrat.h>
#include <dcmtk/dcmdata/dcvrfd.h>
#include <dcmtk/dcmdata/dcvrul.h>
#include <dcmtk/dcmdata/dcvrus.h>

#include "deep_nesting.h"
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
using test_support::WorkerRun;

constexpr int TIMEOUT_SECONDS = 2;
// What a run may take beyond its time-out: starting the process, the release, the slack of
// a loaded machine.
constexpr double SLACK_SECONDS = 2.5;

WorkerRun run_find(int port, int timeout_seconds = TIMEOUT_SECONDS) {
  const vorlane::json::Object request{{"tags", vorlane::json::Object{}}, {"peer", peer_record(port, timeout_seconds)}};
  return test_support::run_worker("find", vorlane::json::serialize(request));
}

WorkerRun run_upload(int port, const fs::path& file, int timeout_seconds = TIMEOUT_SECONDS) {
  const vorlane::json::Object request{{"path", file.string()}, {"peer", peer_record(port, timeout_seconds)}};
  return test_support::run_worker("upload", vorlane::json::serialize(request));
}

// A Secondary Capture file with `pixel_bytes` of pixel data.
fs::path secondary_capture(const fs::path& directory, std::size_t pixel_bytes) {
  DcmFileFormat file;
  DcmDataset& dataset = *file.getDataset();
  dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.10.999.9.1");
  dataset.putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.10.999.9");
  std::vector<Uint8> pixels(pixel_bytes, 0x5a);
  dataset.putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
  const fs::path path = directory / "page_1.dcm";
  EXPECT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
  return path;
}

// An element whose value bytes are set as they stand, whatever its VR says of their length.
template <typename Element>
class RawElement : public Element {
 public:
  RawElement(const DcmTagKey& tag, const std::string& bytes) : Element(DcmTag(tag)) {
    this->putValue(bytes.data(), static_cast<Uint32>(bytes.size()));
  }
};

// Each fault a peer can show a command, as a row: the status, the diagnostic lines in their
// order, what is kept, in time, never a crash or a hang.
struct FaultCase {
  const char* name;
  const char* command;  // "find", "template" or "upload"
  PeerBehaviour behaviour;
  const char* status;
  std::vector<std::string> lines;
  std::size_t kept = 0;          // "find": the matches; "template": 1 when the answer became the file
  bool aborted = false;          // the worker aborted the association
  bool nobody_listening = false; // the port is closed: no peer at all
  bool earlier_template = false; // a template file from an earlier run is there
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class PeerFaultRows : public ::testing::TestWithParam<FaultCase> {};

constexpr const char* FAULT_STUDY_UID = "1.2.3.1";

TEST_P(PeerFaultRows, EndInTheirStatusTextAndLinesInTime) {
  const FaultCase& c = GetParam();
  const test_support::ScratchDirectory directory;
  const fs::path template_file = directory.path() / (std::string("template,") + FAULT_STUDY_UID + ".dcm");
  if (c.earlier_template) std::ofstream(template_file) << "left by an earlier run";
  std::optional<ScriptedPeer> peer;
  int port = test_support::closed_port();
  if (!c.nobody_listening) {
    peer.emplace(PeerScript(c.behaviour, {study_match("DOE^JOHN", FAULT_STUDY_UID), study_match("DOE^JOHN", "1.2.3.2")}));
    port = peer->port();
  }
  const std::string command = c.command;
  vorlane::json::Object request{{"peer", peer_record(port, TIMEOUT_SECONDS)}};
  if (command == "upload") {
    request.set("path", secondary_capture(directory.path(), 64).string());
  } else if (command == "template") {
    request.set("uid", FAULT_STUDY_UID);
    request.set("path", directory.path().string() + "/");
  } else {
    request.set("tags", vorlane::json::Object{});
  }
  const WorkerRun run = test_support::run_worker(command, vorlane::json::serialize(request));
  EXPECT_EQ(run.signal, 0);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const vorlane::json::Value result = *run.result();
  EXPECT_EQ(result.get("status")->as_string(), c.status);
  // Nothing that tells of an association the peer never accepted, nothing out of its order.
  EXPECT_EQ(run.diagnostic_lines(), c.lines) << run.err;
  if (command == "find") {
    EXPECT_EQ(result.get("studies")->as_array().size(), c.kept);
  } else if (command == "upload") {
    EXPECT_EQ(result, (vorlane::json::Value(vorlane::json::Object{{"status", c.status}, {"studies", vorlane::json::Array{}}})));
  } else {
    EXPECT_EQ(result.get("path")->as_string(), template_file.string());
    EXPECT_EQ(fs::exists(template_file), c.kept > 0 || c.earlier_template);
    if (c.kept > 0) {
      EXPECT_GT(fs::file_size(template_file), 132u) << "the answer, not the earlier file";
    }
  }
  EXPECT_LT(run.elapsed.count(), TIMEOUT_SECONDS + SLACK_SECONDS);
  if (peer) {
    const test_support::PeerObservation& seen = peer->observation();
    EXPECT_TRUE(seen.connected);
    if (c.aborted) {
      EXPECT_TRUE(seen.aborted);
    }
  }
}

const std::vector<std::string> ASSOCIATION_LINE = {ASSOCIATION_TEXT};
const std::vector<std::string> TIMEOUT_LINE = {TIMEOUT_TEXT};
const std::vector<std::string> MATCH_THEN_TIMEOUT = {"C-FIND query status: 0xFF00", TIMEOUT_TEXT};

INSTANTIATE_TEST_SUITE_P(
    Faults, PeerFaultRows,
    ::testing::Values(
        // Below the DIMSE layer.
        FaultCase{"GarbageForTheAssociation", "find", PeerBehaviour::GarbageForAssociation, ASSOCIATION_TEXT, ASSOCIATION_LINE},
        FaultCase{"DataForTheAssociation", "find", PeerBehaviour::DataForAssociation, ASSOCIATION_TEXT, ASSOCIATION_LINE},
        FaultCase{"MalformedPduAfterTheFind", "find", PeerBehaviour::MalformedPduAfterFind, TIMEOUT_TEXT, TIMEOUT_LINE},
        FaultCase{"ConnectionClosedInAPdu", "find", PeerBehaviour::CloseInMidPdu, TIMEOUT_TEXT, TIMEOUT_LINE},
        // A refused association, and nobody listening: "template" keeps the association text
        // only when a template file is already there.
        FaultCase{"FindRefused", "find", PeerBehaviour::RefuseAssociation, ASSOCIATION_TEXT, ASSOCIATION_LINE},
        FaultCase{"UploadRefused", "upload", PeerBehaviour::RefuseAssociation, ASSOCIATION_TEXT, ASSOCIATION_LINE},
        FaultCase{"TemplateRefused", "template", PeerBehaviour::RefuseAssociation, "File not downloaded", ASSOCIATION_LINE},
        FaultCase{"TemplateRefusedWithAnEarlierFile", "template", PeerBehaviour::RefuseAssociation, ASSOCIATION_TEXT,
                  ASSOCIATION_LINE, 0, false, false, true},
        FaultCase{"FindToNobody", "find", PeerBehaviour::RefuseAssociation, ASSOCIATION_TEXT, ASSOCIATION_LINE, 0, false, true},
        FaultCase{"UploadToNobody", "upload", PeerBehaviour::RefuseAssociation, ASSOCIATION_TEXT, ASSOCIATION_LINE, 0, false,
                  true},
        FaultCase{"TemplateToNobody", "template", PeerBehaviour::RefuseAssociation, "File not downloaded", ASSOCIATION_LINE,
                  0, false, true},
        // Silent peers: what came before the silence is kept.
        FaultCase{"FindSilentAtTheAssociation", "find", PeerBehaviour::IgnoreAssociation, ASSOCIATION_TEXT, ASSOCIATION_LINE},
        FaultCase{"FindSilentAfterAMatch", "find", PeerBehaviour::StopAfterFirstMatch, TIMEOUT_TEXT, MATCH_THEN_TIMEOUT, 1,
                  true},
        FaultCase{"FindAbortedAfterAMatch", "find", PeerBehaviour::AbortAfterFirstMatch, TIMEOUT_TEXT, MATCH_THEN_TIMEOUT, 1},
        FaultCase{"TemplateSilentAfterAMatch", "template", PeerBehaviour::StopAfterFirstMatch, TIMEOUT_TEXT,
                  MATCH_THEN_TIMEOUT, 1, true},
        FaultCase{"UploadSilentAfterTheStore", "upload", PeerBehaviour::IgnoreStore, TIMEOUT_TEXT, TIMEOUT_LINE, 0, true},
        FaultCase{"FindSilentAtTheRelease", "find", PeerBehaviour::IgnoreRelease, "success",
                  {"C-FIND query status: 0xFF00", "C-FIND query status: 0xFF00", "C-FIND query status: 0x0000"}, 2}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(PeerFaults, AnAbortDuringTheStoreGivesTheTimeoutText) {
  const test_support::ScratchDirectory directory;
  // Large enough that the worker is still sending when the abort comes.
  const fs::path file = secondary_capture(directory.path(), 8 << 20);
  ScriptedPeer peer(PeerBehaviour::AbortDuringStore);
  const WorkerRun run = run_upload(peer.port(), file);
  EXPECT_EQ(run.signal, 0);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(*run.result(), (vorlane::json::Value(vorlane::json::Object{{"status", TIMEOUT_TEXT}, {"studies", vorlane::json::Array{}}})));
  EXPECT_EQ(run.diagnostic_lines(), std::vector<std::string>{TIMEOUT_TEXT});
  EXPECT_LT(run.elapsed.count(), TIMEOUT_SECONDS + SLACK_SECONDS);
}

// Every response comes just inside the time-out, which bounds each wait, not the exchange.
TEST(PeerFaults, AnswersJustInsideTheTimeoutSucceed) {
  const auto delay = std::chrono::milliseconds(TIMEOUT_SECONDS * 1000 - 600);
  {
    PeerScript script(PeerBehaviour::AnswerFind, {study_match("DOE^JOHN", "1.2.3.1"), study_match("DOE^JANE", "1.2.3.2")});
    script.response_delay = delay;
    ScriptedPeer peer(script);
    const WorkerRun run = run_find(peer.port());
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.result()->get("status")->as_string(), "success");
    EXPECT_EQ(run.result()->get("studies")->as_array().size(), 2u);
    EXPECT_EQ(run.diagnostic_lines(), (std::vector<std::string>{"C-FIND query status: 0xFF00", "C-FIND query status: 0xFF00",
                                                                "C-FIND query status: 0x0000"}));
    EXPECT_GT(run.elapsed.count(), 3 * std::chrono::duration<double>(delay).count());
  }
  {
    const test_support::ScratchDirectory directory;
    PeerScript script(PeerBehaviour::AnswerStore);
    script.response_delay = delay;
    ScriptedPeer peer(script);
    const WorkerRun run = run_upload(peer.port(), secondary_capture(directory.path(), 64));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.result()->get("status")->as_string(), "0x0000");
    EXPECT_EQ(run.diagnostic_lines(), std::vector<std::string>{"C-STORE request status: 0x0000"});
  }
}

TEST(PeerFaults, AMatchWithThousandsOfAttributesComesBackWhole) {
  constexpr int count = 4000;
  auto match = study_match("DOE^JOHN", "1.2.3.1");
  match->putAndInsertString(DcmTag(0x0019, 0x0010, EVR_LO), "VORLANE LOAD");
  for (int i = 0; i < count; ++i) {
    const DcmTag tag(0x0019, static_cast<Uint16>(0x1000 + i), EVR_LO);
    match->putAndInsertString(tag, ("value " + std::to_string(i)).c_str());
  }
  ScriptedPeer peer(PeerScript(PeerBehaviour::AnswerFind, {match}));
  const WorkerRun run = run_find(peer.port());
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.result()->get("status")->as_string(), "success");
  const vorlane::json::Value result = *run.result();
  const vorlane::json::Object& study = result.get("studies")->as_array().at(0).as_object();
  EXPECT_EQ(study.size(), static_cast<std::size_t>(count) + 7);
  EXPECT_TRUE(std::is_sorted(study.members().begin(), study.members().end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  const vorlane::json::Value* attribute = study.find("00191F9F");  // the last: 0x1000 + 3999
  ASSERT_NE(attribute, nullptr);
  EXPECT_EQ(vorlane::json::serialize(*attribute), "{\"vr\": \"LO\", \"Value\": [\"value 3999\"]}");
}

// A value that is no whole number of its VR's values cannot be read as its VR: the answer is
// malformed, like one the reader refuses, and the exchange ends at once. Values of the right
// length pass. The identifiers are written byte for byte: an odd length would otherwise be
// padded on the way.
TEST(PeerFaults, AValueOfTheWrongLengthForItsVrMakesTheAnswerInvalid) {
  auto element = [](std::uint16_t group, std::uint16_t number, const char* vr, const std::string& value) {
    std::string bytes;
    for (const std::uint16_t part : {group, number}) bytes += {static_cast<char>(part & 0xFF), static_cast<char>(part >> 8)};
    bytes += std::string(vr, 2);
    bytes += {static_cast<char>(value.size() & 0xFF), static_cast<char>(value.size() >> 8)};
    return bytes + value;
  };
  auto in_a_sequence = [](const std::string& content) {
    return std::string("\x08\x00\x10\x11" "SQ" "\x00\x00\xff\xff\xff\xff", 12) +
           std::string("\xfe\xff\x00\xe0\xff\xff\xff\xff", 8) + content +
           std::string("\xfe\xff\x0d\xe0\x00\x00\x00\x00" "\xfe\xff\xdd\xe0\x00\x00\x00\x00", 16);
  };
  struct Case {
    const char* name;
    std::string value;  // the element under test, encoded
    bool fits;
  };
  const std::vector<Case> cases = {
      {"US of 3 bytes", element(0x0028, 0x0010, "US", std::string("\x01\x02\x03", 3)), false},
      {"UL of 6 bytes", element(0x0008, 0x1161, "UL", std::string("\x01\x00\x00\x00\x02\x00", 6)), false},
      {"FD of 4 bytes", element(0x0018, 0x9087, "FD", std::string("\x00\x00\x80\x3f", 4)), false},
      {"AT of 2 bytes", element(0x0028, 0x0009, "AT", std::string("\x28\x00", 2)), false},
      {"US of 3 bytes in a sequence", in_a_sequence(element(0x0028, 0x0010, "US", std::string("\x01\x02\x03", 3))),
       false},
      {"US, FD and AT of their lengths",
       element(0x0018, 0x9087, "FD", std::string(8, '\0')) + element(0x0028, 0x0009, "AT", std::string("\x28\x00\x10\x00", 4)) +
           in_a_sequence(element(0x0028, 0x0010, "US", std::string("\x01\x02", 2))),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerScript script(PeerBehaviour::RawIdentifier);
    // The message as a whole must have an even length, or the network layer refuses it before
    // the reader sees it: an odd value beside an odd level.
    const std::string level = element(0x0008, 0x0052, "CS", c.value.size() % 2 == 0 ? "STUDY " : "STUDY");
    const std::string study = element(0x0020, 0x000D, "UI", std::string("1.2.3.1\0", 8));
    // In ascending order of tags: the sequence (0008,1110) comes before the study's UID.
    const bool sequence_first = c.value.rfind(std::string("\x08\x00\x10\x11", 4), 0) == 0;
    script.raw_identifier = sequence_first ? level + c.value + study : level + study + c.value;
    ScriptedPeer peer(script);
    const WorkerRun run = run_find(peer.port());
    EXPECT_EQ(run.signal, 0);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const vorlane::json::Value result = *run.result();
    EXPECT_EQ(result.get("status")->as_string(), TIMEOUT_TEXT);
    EXPECT_EQ(result.get("studies")->as_array().size(), c.fits ? 1u : 0u);
    if (!c.fits) {
      EXPECT_NE(run.err.find("not a whole number of its"), std::string::npos) << run.err;
      EXPECT_TRUE(peer.observation().aborted);
      // Refused as it arrives, not after a wait.
      EXPECT_LT(run.elapsed.count(), SLACK_SECONDS);
    }
  }
}

// An answer with a value far longer than its VR allows (a 1 GiB LO, in implicit VR, where its
// length takes four bytes), or larger than any identifier (a 65 MiB OB), streamed by the peer
// and never whole in its memory either: refused as it arrives, and the worker's memory stays
// far below the answer's size (its peak includes the test's own image, from which it forks).
TEST(PeerFaults, AnOversizedAnswerIsRefusedAsItArrivesInLittleMemory) {
  auto header = [](std::uint16_t group, std::uint16_t number, const char* vr, std::uint32_t length) {
    std::string bytes;
    for (const std::uint16_t part : {group, number}) bytes += {static_cast<char>(part & 0xFF), static_cast<char>(part >> 8)};
    if (vr != nullptr) bytes += std::string(vr, 2) + std::string(2, '\0');
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((length >> shift) & 0xFF);
    return bytes;
  };
  struct Case {
    const char* name;
    bool explicit_vr;
    std::uint16_t group, number;
    const char* vr;
    std::uint64_t length;
    const char* why;  // in the network log
    long memory_limit_kib;  // an identifier up to the ceiling is held whole, the rest never
  };
  for (const Case& c : {Case{"a 1 GiB LO", false, 0x0010, 0x0020, nullptr, std::uint64_t{1} << 30, "longer than its VR allows",
                             100 * 1024},
                        Case{"a 65 MiB OB", true, 0x0042, 0x0011, "OB", std::uint64_t{65} << 20, "larger than the 64 MiB",
                             (64 + 40) * 1024}}) {
    SCOPED_TRACE(c.name);
    PeerScript script(PeerBehaviour::RawIdentifier);
    script.accepted_transfer_syntaxes = {c.explicit_vr ? "1.2.840.10008.1.2.1" : "1.2.840.10008.1.2"};
    const std::string level = c.explicit_vr ? std::string("\x08\x00\x52\x00" "CS" "\x06\x00" "STUDY ", 14)
                                            : std::string("\x08\x00\x52\x00\x06\x00\x00\x00" "STUDY ", 14);
    script.raw_identifier = level + header(c.group, c.number, c.vr, static_cast<std::uint32_t>(c.length));
    script.raw_filler_bytes = c.length;
    ScriptedPeer peer(script);
    const WorkerRun run = run_find(peer.port());
    EXPECT_EQ(run.signal, 0);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(*run.result(), (vorlane::json::Value(vorlane::json::Object{{"status", TIMEOUT_TEXT}, {"studies", vorlane::json::Array{}}})));
    EXPECT_EQ(run.diagnostic_lines(), std::vector<std::string>{TIMEOUT_TEXT});
    EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err.substr(run.err.size() - std::min<std::size_t>(run.err.size(), 2000));
    if (test_support::PEAK_MEMORY_IS_THE_PROGRAMS) {
      EXPECT_LT(run.peak_memory_kib, c.memory_limit_kib);
    }
    std::printf("%s: refused in %.2f s, peak memory %ld KiB\n", c.name, run.elapsed.count(), run.peak_memory_kib);
    EXPECT_LT(run.elapsed.count(), SLACK_SECONDS);
  }
}

}  // namespace

namespace {

// A peer that keeps every read fed with a byte now and then holds the run no longer than the
// time-out, wherever it does so.
TEST(PeerFaults, APeerThatTricklesBytesIsWaitedForNoLongerThanTheTimeout) {
  struct Case {
    const char* name;
    PeerBehaviour behaviour;
    bool upload;
    const char* status;
  };
  const test_support::ScratchDirectory directory;
  const fs::path file = secondary_capture(directory.path(), 64);
  constexpr int timeout = 3;
  for (const Case& c : {Case{"find, at the association", PeerBehaviour::DripAssociation, false, ASSOCIATION_TEXT},
                        Case{"find, at the response", PeerBehaviour::DripResponse, false, TIMEOUT_TEXT},
                        Case{"upload, at the association", PeerBehaviour::DripAssociation, true, ASSOCIATION_TEXT},
                        Case{"upload, at the response", PeerBehaviour::DripResponse, true, TIMEOUT_TEXT}}) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(PeerScript(c.behaviour));
    const WorkerRun run = c.upload ? run_upload(peer.port(), file, timeout) : run_find(peer.port(), timeout);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.result()->get("status")->as_string(), c.status);
    // The deadline counts whole seconds, so it may be met up to one late.
    EXPECT_LT(run.elapsed.count(), timeout + 1 + SLACK_SECONDS);
  }
}

// An identifier nested 10,000 levels deep is an invalid response, for "find" and "template"
// alike; one nested as deep as the limit comes back whole.
TEST(PeerFaults, ADeeplyNestedIdentifierIsAnInvalidResponseNotACrash) {
  auto identifier = [](unsigned depth) {
    std::string bytes;
    // (0008,0052) CS "STUDY ", then the nested sequences at (0008,1115).
    bytes += std::string("\x08\x00\x52\x00" "CS" "\x06\x00" "STUDY ", 14);
    return bytes + test_support::nested_sequences(test_support::Nesting{depth, true, false});
  };
  const test_support::ScratchDirectory directory;
  for (const bool template_command : {false, true}) {
    SCOPED_TRACE(template_command ? "template" : "find");
    for (const unsigned depth : {10000u, 100u}) {
      PeerScript script(PeerBehaviour::RawIdentifier);
      script.raw_identifier = identifier(depth);
      ScriptedPeer peer(script);
      const vorlane::json::Object request =
          template_command ? vorlane::json::Object{{"uid", "1.2.3"}, {"path", directory.path().string() + "/"},
                                          {"peer", peer_record(peer.port(), TIMEOUT_SECONDS)}}
                           : vorlane::json::Object{{"tags", vorlane::json::Object{}}, {"peer", peer_record(peer.port(), TIMEOUT_SECONDS)}};
      const WorkerRun run = test_support::run_worker(template_command ? "template" : "find", vorlane::json::serialize(request));
      EXPECT_EQ(run.signal, 0);
      ASSERT_EQ(run.exit_status, 0) << run.err;
      if (depth > 100) {
        EXPECT_EQ(run.diagnostic_lines(), std::vector<std::string>{TIMEOUT_TEXT});
        EXPECT_EQ(run.result()->get("status")->as_string(), template_command ? "File not downloaded" : TIMEOUT_TEXT);
        EXPECT_TRUE(peer.observation().aborted);
      } else if (!template_command) {
        const vorlane::json::Value result = *run.result();
        ASSERT_EQ(result.get("studies")->as_array().size(), 1u);
        // The result reads back, nested three JSON levels per sequence.
        EXPECT_NO_THROW(vorlane::json::parse(vorlane::json::serialize(result)));
      }
    }
  }
}

}  // namespace

namespace {

// A wait that ends without an answer costs the time-out once: the association is aborted at
// once then, never after a second wait. After the C-CANCEL of a limit, the final response is
// waited for at most the time-out in all, however busy the peer keeps the connection. A time-out
// of 10 s, so that a doubled wait shows beside the margins.
struct WaitCase {
  const char* name;
  PeerBehaviour behaviour;
  const char* command;
  const char* status;
  std::size_t studies;
  // Time the peer itself takes before the wait that goes unanswered begins, in as many answers.
  double answering_seconds = 0;
  int answers = 2;
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

class PeerWaits : public ::testing::TestWithParam<WaitCase> {};

constexpr int LONG_TIMEOUT_SECONDS = 10;
// What a run may take beyond its waits: starting the process, a loaded machine.
constexpr double LOAD_SLACK_SECONDS = 0.5;

TEST_P(PeerWaits, EndWithinTheTimeoutAndAbort) {
  const WaitCase& c = GetParam();
  const test_support::ScratchDirectory directory;
  PeerScript script(c.behaviour, {study_match("DOE^JOHN", "1.2.3.1"), study_match("DOE^JOHN", "1.2.3.2")});
  script.response_delay = std::chrono::milliseconds(static_cast<int>(c.answering_seconds * 1000 / c.answers));
  ScriptedPeer peer(script);
  const vorlane::json::Object peer_json = peer_record(peer.port(), LONG_TIMEOUT_SECONDS);
  const std::string command = c.command;
  vorlane::json::Object request;
  if (command == "upload") {
    request = {{"path", secondary_capture(directory.path(), 64).string()}, {"peer", peer_json}};
  } else if (command == "template") {
    request = {{"uid", "1.2.3.1"}, {"path", directory.path().string() + "/"}, {"peer", peer_json}};
  } else {
    request = {{"tags", vorlane::json::Object{}}, {"peer", peer_json}};
    if (c.behaviour == PeerBehaviour::IgnoreCancel) request.set("limit", 2);
  }
  const WorkerRun run = test_support::run_worker(command, vorlane::json::serialize(request));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const vorlane::json::Value result = *run.result();
  EXPECT_EQ(result.get("status")->as_string(), c.status);
  if (command == "find") {
    EXPECT_EQ(result.get("studies")->as_array().size(), c.studies);
  } else if (command == "template") {
    EXPECT_TRUE(fs::is_regular_file(directory.path() / "template,1.2.3.1.dcm"));
  }
  EXPECT_GE(run.elapsed.count(), c.answering_seconds + LONG_TIMEOUT_SECONDS - 0.1);
  EXPECT_LT(run.elapsed.count(), c.answering_seconds + LONG_TIMEOUT_SECONDS + 1 + LOAD_SLACK_SECONDS);
  if (c.behaviour == PeerBehaviour::IgnoreCancel) {
    const std::vector<std::string> lines = run.diagnostic_lines();
    auto has_line = [&](const std::string& part) {
      return std::find_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.find(part) != std::string::npos; }) != lines.end();
    };
    EXPECT_TRUE(has_line(std::to_string(c.studies) + " matches are kept")) << run.out;
    if (command == "template") {
      EXPECT_TRUE(has_line("C-FIND cancelled after 16 answers for the one study asked for")) << run.out;
    }
  }
  if (c.behaviour == PeerBehaviour::StopAfterFirstMatch || c.behaviour == PeerBehaviour::FreezeAfterAssociation) {
    EXPECT_TRUE(peer.observation().aborted);
  }
}

INSTANTIATE_TEST_SUITE_P(
    TenSeconds, PeerWaits,
    ::testing::Values(WaitCase{"AssociationNeverAnswered", PeerBehaviour::IgnoreAssociation, "find", ASSOCIATION_TEXT, 0},
                      WaitCase{"FindToAFrozenPeer", PeerBehaviour::FreezeAfterAssociation, "find", TIMEOUT_TEXT, 0},
                      WaitCase{"TemplateSilentAfterAMatch", PeerBehaviour::StopAfterFirstMatch, "template",
                               TIMEOUT_TEXT, 1},
                      WaitCase{"StoreToAFrozenPeer", PeerBehaviour::FreezeAfterAssociation, "upload", TIMEOUT_TEXT, 0},
                      WaitCase{"ReleaseNeverAnswered", PeerBehaviour::IgnoreRelease, "find", "success", 2},
                      // A pending response every second after the cancel, for ever.
                      WaitCase{"CancelIgnored", PeerBehaviour::IgnoreCancel, "find", "success", 2, 2.0},
                      // Answers for the one study for ever: cut short after 16, what came kept.
                      WaitCase{"TemplateCancelIgnored", PeerBehaviour::IgnoreCancel, "template", "success", 16, 1.6,
                               16}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

}  // namespace
