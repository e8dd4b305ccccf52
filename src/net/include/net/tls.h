// SPDX-License-Identifier: GPL-2.0-or-later
// DICOM over TLS: what the peer record's "tls" member asks for, checked before anything is sent,
// and the secure connection an association then runs on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vorlane/error.h"

class DcmTransportConnection;

namespace vorlane::net {

class TlsConnector;

// The contents of the files the peer record names, as read, and how the archive is checked.
struct TlsSettings {
  std::string ca;           // PEM: the certificates the archive's chain must lead to
  std::string certificate;  // PEM: our client certificate (and its chain); empty for none
  std::string key;          // PEM: the private key of `certificate`; empty for none
  bool verify_host = true;  // the archive's certificate must name `host`
  std::string host;         // as the peer record gives it
};

// A "tls" setting that cannot be used; member() names the member of "tls" at fault.
class TlsSettingsError : public vorlane::Error {
 public:
  TlsSettingsError(std::string member, const std::string& problem)
      : vorlane::Error(problem), member_(std::move(member)) {}
  const std::string& member() const { return member_; }

 private:
  std::string member_;
};

// Whether this build speaks TLS at all.
bool tls_available();

// A TLS client ready for one archive: TLS 1.2 or later with the cipher suites of DICOM's BCP 195
// profile, the archive's chain verified against the trusted certificates, its name checked
// against `host` (subject alternative names first) unless told otherwise.
class TlsClient {
 public:
  // Throws TlsSettingsError when a certificate or key is not PEM, a key does not match its
  // certificate, or `certificate` and `key` are not given together; throws, naming the file,
  // when the TLS implementation is a module of its own that cannot be loaded.
  explicit TlsClient(const TlsSettings& settings);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Puts TLS over `plain`, a connected transport whose reads end at the association's
  // deadline. The caller (the toolkit's association) owns the result; the handshake is its
  // clientSideHandshake().
  std::unique_ptr<DcmTransportConnection> secure(std::unique_ptr<DcmTransportConnection> plain);

  // Why the last connection broke off during the handshake or before its first record came in,
  // in words ("TLS: the archive's certificate has expired"); empty when nothing of TLS failed.
  std::optional<std::string> failure() const;
  void clear_failure();

 private:
  std::unique_ptr<TlsConnector> connector_;
};

}  // namespace vorlane::net
