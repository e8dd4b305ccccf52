// SPDX-License-Identifier: GPL-2.0-or-later
#include "tls_certificates.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace test_support {
namespace {

void openssl(const std::filesystem::path& directory, const std::string& arguments) {
  const std::string command = "cd '" + directory.string() + "' && openssl " + arguments + " >openssl.log 2>&1";
  if (std::system(command.c_str()) != 0) {
    std::ifstream log(directory / "openssl.log");
    throw std::runtime_error("openssl " + arguments + " failed: " +
                             std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()));
  }
}

void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

TlsCertificates::TlsCertificates() : dir_(scratch_.path()) {
  const std::string new_key = "req -newkey rsa:2048 -nodes -sha256 ";
  openssl(dir_, "req -x509 -newkey rsa:2048 -nodes -sha256 -keyout ca.key -out ca.crt -days 2 -subj '/CN=Vorlane Test CA'");
  openssl(dir_, "req -x509 -newkey rsa:2048 -nodes -sha256 -keyout other-ca.key -out other-ca.crt -days 2 "
                "-subj '/CN=Another CA'");
  openssl(dir_, new_key + "-keyout server.key -out server.csr -subj '/CN=archive'");
  openssl(dir_, new_key + "-keyout client.key -out client.csr -subj '/CN=VORLANE'");
  write_text(dir_ / "loopback.ext", "subjectAltName=IP:127.0.0.1\n");
  write_text(dir_ / "other-name.ext", "subjectAltName=DNS:archive.example\n");
  write_text(dir_ / "localhost.ext", "subjectAltName=DNS:localhost\n");
  const std::string sign = "x509 -req -sha256 -in ";
  openssl(dir_, sign + "server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile loopback.ext -out server.crt");
  openssl(dir_, sign + "server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days -1 -extfile loopback.ext -out expired.crt");
  openssl(dir_, sign + "server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile other-name.ext "
                       "-out other-name.crt");
  openssl(dir_, sign + "server.csr -CA other-ca.crt -CAkey other-ca.key -CAcreateserial -days 2 -extfile loopback.ext "
                       "-out untrusted.crt");
  openssl(dir_, sign + "server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile localhost.ext "
                       "-out localhost.crt");
  openssl(dir_, sign + "client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out client.crt");
}

const TlsCertificates& shared_tls_certificates() {
  static const std::unique_ptr<TlsCertificates> certificates = std::make_unique<TlsCertificates>();
  return *certificates;
}

}  // namespace test_support
