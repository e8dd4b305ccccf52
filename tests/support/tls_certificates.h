// SPDX-License-Identifier: GPL-2.0-or-later
// Certificates for the TLS tests, made with the openssl program in a directory of their own:
// a CA, server certificates for 127.0.0.1 (good, expired, for another name, from another CA)
// and a client certificate, each with its key, all PEM.
#pragma once

#include <filesystem>
#include <string>

#include "scratch_directory.h"

namespace test_support {

class TlsCertificates {
 public:
  TlsCertificates();

  std::filesystem::path ca() const { return dir_ / "ca.crt"; }
  std::filesystem::path other_ca() const { return dir_ / "other-ca.crt"; }  // signed nothing below
  // Signed by ca(), naming IP 127.0.0.1, valid now.
  std::filesystem::path server_certificate() const { return dir_ / "server.crt"; }
  std::filesystem::path server_key() const { return dir_ / "server.key"; }
  // The same key in certificates that fail: expired, naming only archive.example, signed by
  // other_ca().
  std::filesystem::path expired_certificate() const { return dir_ / "expired.crt"; }
  std::filesystem::path other_name_certificate() const { return dir_ / "other-name.crt"; }
  std::filesystem::path untrusted_certificate() const { return dir_ / "untrusted.crt"; }
  // Signed by ca(), naming only the DNS name localhost.
  std::filesystem::path localhost_certificate() const { return dir_ / "localhost.crt"; }
  // Signed by ca(), for the calling side.
  std::filesystem::path client_certificate() const { return dir_ / "client.crt"; }
  std::filesystem::path client_key() const { return dir_ / "client.key"; }

  const std::filesystem::path& directory() const { return dir_; }

 private:
  ScratchDirectory scratch_;
  std::filesystem::path dir_;
};

// The certificates of the whole test program, made on first use.
const TlsCertificates& shared_tls_certificates();

}  // namespace test_support
