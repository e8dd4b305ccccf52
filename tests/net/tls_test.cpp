// SPDX-License-Identifier: GPL-2.0-or-later
// DICOM over TLS against DCMTK's own servers: a "tls" member checked before anything is sent,
// mutual authentication, each way a handshake fails and the words that name it, a peer that
// trickles the handshake, and plain TCP meeting TLS either way round.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dicom_fixtures.h"
#include "network_fixtures.h"
#include "orthanc_server.h"
#include "scratch_directory.h"
#include "tls_certificates.h"
#include "tool_server.h"
#include "worker_process.h"

namespace {

using namespace network_fixtures;
namespace fs = std::filesystem;
using vorlane::json::Object;

const test_support::TlsCertificates& certificates() { return test_support::shared_tls_certificates(); }

Object mutual_tls() {
  const auto& c = certificates();
  return Object{{"ca", c.ca().string()},
                {"certificate", c.client_certificate().string()},
                {"key", c.client_key().string()}};
}

Object tls_peer(int port, const vorlane::json::Value& tls, const std::string& host = "127.0.0.1", int timeout = 5) {
  Object peer{{"aec", CALLING_AE}, {"aet", CALLED_AE}, {"host", host}, {"port", port}, {"timeout", timeout}};
  if (!tls.is_null()) peer.set("tls", tls);
  return peer;
}

class Tls : public ::testing::Test {
 protected:
  Tls() {
    fs::create_directory(scratch_ / "received");
    test_support::StudyIdentity study;
    study.patient_name = "DOE^JANE";
    study.patient_id = "PID-1";
    study.patient_sex = "F";
    study.study_uid = "1.2.826.0.1.3680043.10.999.9";
    test_support::write_study_instance(file_, study);
  }

  // storescp with TLS, which by default requires a client certificate signed by the CA.
  std::unique_ptr<test_support::ToolServer> tls_storescp(const fs::path& certificate,
                                                         std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"+tls", certificates().server_key().string(), certificate.string(),
                                       "+cf", certificates().ca().string(), "-aet", CALLED_AE,
                                       "-od", (scratch_ / "received").string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back("{port}");
    return std::make_unique<test_support::ToolServer>("storescp", arguments, scratch_ / ("storescp" + std::to_string(++servers_) + ".log"));
  }

  test_support::WorkerRun upload(const Object& peer) {
    return test_support::run_worker("upload", vorlane::json::serialize(Object{{"path", file_.string()}, {"peer", peer}}));
  }

  std::size_t received_files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(scratch_ / "received"), fs::directory_iterator()));
  }

  test_support::ScratchDirectory scratch_;
  const fs::path file_ = scratch_ / "page.dcm";
  int servers_ = 0;
};

TEST_F(Tls, AMalformedMemberOrUnusableFileFailsTheRunNamingItBeforeAnyConnection) {
  const auto& c = certificates();
  std::ofstream(scratch_ / "not-pem.txt") << "just some text\n";
  struct Case {
    vorlane::json::Value tls;
    std::string named;  // the member the message must name
  };
  auto with = [](Object tls, const std::string& key, const vorlane::json::Value& value) {
    if (value.is_null()) {
      Object edited;
      for (const auto& [k, v] : tls.members()) if (k != key) edited.set(k, v);
      return edited;
    }
    tls.set(key, value);
    return tls;
  };
  const Object mutual = mutual_tls();
  const std::vector<Case> cases = {
      {"yes", "\"tls\""},
      {vorlane::json::Array{}, "\"tls\""},
      {Object{}, "\"ca\""},
      {with(mutual, "ca", 5), "\"ca\""},
      {with(mutual, "ca", ""), "\"ca\""},
      {with(mutual, "ca", (scratch_ / "missing.crt").string()), "\"ca\""},
      {with(mutual, "ca", scratch_.path().string()), "\"ca\""},
      {with(mutual, "ca", (scratch_ / "not-pem.txt").string()), "\"ca\""},
      {with(mutual, "ca", c.client_key().string()), "\"ca\""},
      {with(mutual, "key", nullptr), "\"key\""},
      {with(mutual, "certificate", nullptr), "\"certificate\""},
      {with(mutual, "certificate", (scratch_ / "not-pem.txt").string()), "\"certificate\""},
      {with(mutual, "key", (scratch_ / "not-pem.txt").string()), "\"key\""},
      {with(mutual, "key", c.ca().string()), "\"key\""},
      {with(mutual, "key", c.server_key().string()), "\"key\""},  // not the certificate's key
      {with(mutual, "verifyHost", "false"), "\"verifyHost\""},
  };
  // Nothing listens there: a run that got as far as connecting would answer an outcome.
  const int port = test_support::free_loopback_port();
  for (const Case& c : cases) {
    const std::string label = vorlane::json::serialize(c.tls);
    const auto run = upload(tls_peer(port, c.tls));
    EXPECT_EQ(run.exit_status, 1) << label << "\n" << run.out;
    EXPECT_FALSE(run.result()) << label;
    EXPECT_NE(run.err.find("\"tls\""), std::string::npos) << label << ": " << run.err;
    EXPECT_NE(run.err.find(c.named), std::string::npos) << label << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << label << ": " << run.err;
  }
}

TEST_F(Tls, AnArchiveThatRequiresAClientCertificateStoresWhatIsSentWithOne) {
  const auto server = tls_storescp(certificates().server_certificate());
  // Files named in UTF-8 outside ASCII, as the platform reads them.
  const fs::path copies = scratch_ / "Zertifikate für Müller";
  fs::create_directory(copies);
  for (const fs::path& file : {certificates().ca(), certificates().client_certificate(), certificates().client_key()}) {
    fs::copy_file(file, copies / file.filename());
  }
  const Object copied{{"ca", (copies / "ca.crt").string()},
                      {"certificate", (copies / "client.crt").string()},
                      {"key", (copies / "client.key").string()}};
  for (const Object& tls : {mutual_tls(), copied}) {
    const auto run = upload(tls_peer(server->port(), tls));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.diagnostic_lines(), std::vector<std::string>{"C-STORE request status: 0x0000"})
        << server->log_text();
  }
  // A name the certificate does not hold, with the name check off: the chain alone decides.
  Object unchecked = mutual_tls();
  unchecked.set("verifyHost", false);
  const auto run = upload(tls_peer(server->port(), unchecked, "localhost"));
  EXPECT_EQ(run.diagnostic_lines(), std::vector<std::string>{"C-STORE request status: 0x0000"}) << run.err;
  EXPECT_EQ(received_files(), 1u);  // the same instance each time

  // A host name is checked against the certificate's DNS names.
  const auto named_server = tls_storescp(certificates().localhost_certificate());
  const auto named_run = upload(tls_peer(named_server->port(), mutual_tls(), "localhost"));
  EXPECT_EQ(named_run.diagnostic_lines(), std::vector<std::string>{"C-STORE request status: 0x0000"}) << named_run.err;
  const auto address_run = upload(tls_peer(named_server->port(), mutual_tls(), "127.0.0.1"));
  EXPECT_EQ(address_run.diagnostic_lines(),
            (std::vector<std::string>{"TLS: the archive's certificate does not name 127.0.0.1", ASSOCIATION_TEXT}));
}

TEST_F(Tls, AFailedHandshakeIsAnAssociationFailureWithItsReasonInWords) {
  const auto& c = certificates();
  Object anonymous{{"ca", c.ca().string()}};
  Object other_ca = mutual_tls();
  other_ca.set("ca", c.other_ca().string());
  struct Case {
    const char* what;
    fs::path server_certificate;
    Object tls;
    std::string host;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"another CA", c.untrusted_certificate(), mutual_tls(), "127.0.0.1",
       "TLS: the archive's certificate is not signed by a trusted certificate"},
      {"only another CA trusted", c.server_certificate(), other_ca, "127.0.0.1",
       "TLS: the archive's certificate is not signed by a trusted certificate"},
      {"expired", c.expired_certificate(), mutual_tls(), "127.0.0.1", "TLS: the archive's certificate has expired"},
      {"another name", c.other_name_certificate(), mutual_tls(), "127.0.0.1",
       "TLS: the archive's certificate does not name 127.0.0.1"},
      {"a host name for an address certificate", c.server_certificate(), mutual_tls(), "localhost",
       "TLS: the archive's certificate does not name localhost"},
      // The archive's alert may be lost when it closes at once: the words then say "may".
      {"no client certificate", c.server_certificate(), anonymous, "127.0.0.1", "require"},
  };
  for (const Case& k : cases) {
    const auto server = tls_storescp(k.server_certificate);
    const auto run = upload(tls_peer(server->port(), k.tls, k.host));
    ASSERT_EQ(run.exit_status, 0) << k.what << ": " << run.err;
    EXPECT_EQ(run.result(), (vorlane::json::Object{{"status", ASSOCIATION_TEXT}, {"studies", vorlane::json::Array{}}}))
        << k.what;
    const std::vector<std::string> lines = run.diagnostic_lines();
    ASSERT_EQ(lines.size(), 2u) << k.what << ": " << run.out;
    if (k.line == "require") {
      EXPECT_EQ(lines[0].rfind("TLS: the archive ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find("a client certificate"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("the peer record"), std::string::npos) << lines[0];
    } else {
      EXPECT_EQ(lines[0], k.line) << k.what;
    }
    EXPECT_EQ(lines[1], ASSOCIATION_TEXT);
  }
  EXPECT_EQ(received_files(), 0u);
}

TEST_F(Tls, PlainTcpAndTlsMeetingEitherWayRoundFailToAssociate) {
  const auto tls_server = tls_storescp(certificates().server_certificate());
  const test_support::ToolServer plain_server("storescp", {"-aet", CALLED_AE, "-od", (scratch_ / "received").string(), "{port}"},
                                              scratch_ / "plain.log");
  // Plain TCP to the TLS port: nothing of TLS to report.
  const auto plain_run = upload(tls_peer(tls_server->port(), nullptr));
  EXPECT_EQ(plain_run.diagnostic_lines(), std::vector<std::string>{ASSOCIATION_TEXT}) << plain_run.err;
  EXPECT_LT(plain_run.elapsed, std::chrono::seconds(4));
  // TLS to the plain port.
  const auto tls_run = upload(tls_peer(plain_server.port(), mutual_tls()));
  ASSERT_EQ(tls_run.diagnostic_lines().size(), 2u) << tls_run.out;
  EXPECT_EQ(tls_run.diagnostic_lines()[0].rfind("TLS: the archive ", 0), 0u) << tls_run.out;
  EXPECT_NE(tls_run.diagnostic_lines()[0].find("TLS?)"), std::string::npos) << tls_run.out;
  EXPECT_EQ(tls_run.diagnostic_lines()[1], ASSOCIATION_TEXT);
  EXPECT_LT(tls_run.elapsed, std::chrono::seconds(4));
  EXPECT_EQ(received_files(), 0u);
}

// Accepts one connection, reads the client's first bytes and answers with the start of a TLS
// record, one byte every half second, never finishing it.
class HandshakeTrickler {
 public:
  HandshakeTrickler() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 1);
    thread_ = std::thread([this] {
      const int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      char hello[4096];
      (void)recv(connection, hello, sizeof hello, 0);
      const unsigned char server_hello[] = {0x16, 0x03, 0x03, 0x00, 0x7a, 0x02, 0x00, 0x00, 0x76, 0x03, 0x03,
                                            0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
      for (unsigned char byte : server_hello) {
        for (int slice = 0; slice < 10 && !stop_; ++slice) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (stop_ || send(connection, &byte, 1, MSG_NOSIGNAL) != 1) break;
      }
      close(connection);
    });
  }
  ~HandshakeTrickler() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Tls, APeerThatTricklesTheHandshakeCostsTheTimeOutAndNoMore) {
  HandshakeTrickler peer;
  const auto run = upload(tls_peer(peer.port(), mutual_tls(), "127.0.0.1", 2));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.diagnostic_lines(),
            (std::vector<std::string>{"TLS: the archive did not complete the TLS handshake within the time-out",
                                      ASSOCIATION_TEXT}));
  EXPECT_LT(run.elapsed, std::chrono::milliseconds(4500));
}

// Where TLS is a module of its own, a worker whose TLS module is missing or damaged fails a job
// for a TLS peer in one line naming the file, before any connection, and serves a plain peer as
// ever.
TEST_F(Tls, AMissingOrBrokenTlsModuleFailsTlsJobsAloneNamingTheFile) {
  const std::string module_name = VORLANE_TLS_MODULE_FILE;
  if (module_name.empty()) GTEST_SKIP() << "this build links TLS into the network module";
  const auto plain_server = std::make_unique<test_support::ToolServer>(
      "storescp", std::vector<std::string>{"-aet", CALLED_AE, "-od", (scratch_ / "received").string(), "{port}"},
      scratch_ / "plain-storescp.log");
  struct Case {
    const char* label;
    std::function<void(const fs::path& module)> damage;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path& module) { fs::remove(module); }, "is neither beside the program"},
      {"cut short", [](const fs::path& module) { fs::resize_file(module, 100); }, "is cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path installation = scratch_ / (std::string("worker-") + c.label);
    fs::create_directory(installation);
    test_support::WorkerOptions options;
    options.executable = test_support::copy_worker_with_modules(installation);
    c.damage(installation / module_name);
    auto upload_with = [&](const Object& peer) {
      return test_support::run_worker("upload", vorlane::json::serialize(Object{{"path", file_.string()}, {"peer", peer}}),
                                      options);
    };

    for (const auto& entry : fs::directory_iterator(scratch_ / "received")) fs::remove(entry.path());
    const auto tls_run = upload_with(tls_peer(plain_server->port(), mutual_tls()));
    EXPECT_EQ(tls_run.exit_status, 1) << tls_run.err;
    EXPECT_EQ(std::count(tls_run.err.begin(), tls_run.err.end(), '\n'), 1) << tls_run.err;
    EXPECT_NE(tls_run.err.find("the installation is broken"), std::string::npos) << tls_run.err;
    EXPECT_NE(tls_run.err.find(module_name), std::string::npos) << tls_run.err;
    EXPECT_NE(tls_run.err.find(c.reason), std::string::npos) << tls_run.err;
    EXPECT_EQ(received_files(), 0u);

    const auto plain_run = upload_with(tls_peer(plain_server->port(), vorlane::json::Value{}));
    ASSERT_EQ(plain_run.exit_status, 0) << plain_run.err;
    EXPECT_EQ(plain_run.result()->get("status")->as_string(), "0x0000") << plain_run.out;
    EXPECT_EQ(received_files(), 1u);
  }
}

}  // namespace
