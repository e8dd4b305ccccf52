// SPDX-License-Identifier: GPL-2.0-or-later
#include "commands/peer_record.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "commands/request.h"
#include "net/tls.h"
#include "platform/console.h"
#include "platform/file_access.h"
#include "platform/os.h"

namespace vorlane::commands {
namespace {

constexpr const char* PEER = "peer";

[[noreturn]] void fail_member(const char* member, const std::string& problem) {
  throw std::runtime_error(std::string("request member \"peer\": \"") + member + "\" " + problem);
}

const json::Value& peer_member(const json::Value& peer, const char* member) {
  const json::Value* value = peer.get(member);
  if (value == nullptr) fail_member(member, "is missing");
  return *value;
}

// An AE title: 1 to 16 characters of the default repertoire without the backslash. Leading
// and trailing blanks are not significant in an AE title, and peers refuse a title sent with
// them: they are dropped, and what is left must not be empty.
std::string read_ae_title(const json::Value& peer, const char* member) {
  const json::Value& value = peer_member(peer, member);
  if (!value.is_string()) fail_member(member, std::string("must be a string, not ") + std::string(json::type_name(value.type())));
  std::string title = value.as_string();
  for (unsigned char c : title) {
    if (c < 0x20 || c > 0x7E || c == '\\') {
      fail_member(member, "must hold printable ASCII characters other than the backslash only");
    }
  }
  const std::size_t first = title.find_first_not_of(' ');
  if (first == std::string::npos) {
    fail_member(member, title.empty() ? std::string("must be an AE title of 1 to 16 characters, not 0")
                                      : std::string("must not consist of blanks only"));
  }
  title = title.substr(first, title.find_last_not_of(' ') - first + 1);
  if (title.size() > 16) {
    fail_member(member, "must be an AE title of 1 to 16 characters, not " + std::to_string(title.size()));
  }
  return title;
}

// A host name or an IPv4 address. The network layer takes the text before a colon as the host
// and the rest as the port, so a colon would override "port"; and it has no form for an IPv6
// address.
std::string read_host(const json::Value& peer) {
  const json::Value& host = peer_member(peer, "host");
  if (!host.is_string()) fail_member("host", std::string("must be a string, not ") + std::string(json::type_name(host.type())));
  std::string text = json::to_strict_utf8(host.as_string());
  if (text.empty()) fail_member("host", "must not be empty");
  if (text.find(':') != std::string::npos) {
    fail_member("host", "must be a host name or an IPv4 address without a port (\"port\" names the port); an "
                        "IPv6 address cannot be used, not \"" + text + "\"");
  }
  return text;
}

int read_port(const json::Value& peer) {
  const json::Value& value = peer_member(peer, "port");
  long long port = 0;
  if (value.is_integer()) {
    const std::optional<long long> number = value.as_int64();
    port = number ? *number : 0;
  } else if (value.is_string()) {
    const std::string& text = value.as_string();
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
      fail_member("port", "must be a port number from 1 to 65535, not \"" + json::to_strict_utf8(text) + "\"");
    }
    port = std::stoll(text);
  } else {
    fail_member("port", std::string("must be an integer, not ") + std::string(json::type_name(value.type())));
  }
  if (port < 1 || port > 65535) fail_member("port", "must be a port number from 1 to 65535");
  return static_cast<int>(port);
}

int read_timeout(const json::Value& peer) {
  const json::Value* value = peer.get("timeout");
  if (value == nullptr) return static_cast<int>(net::DEFAULT_TIMEOUT_SECONDS);
  if (!value->is_number()) {
    fail_member("timeout", std::string("must be a number of seconds, not ") + std::string(json::type_name(value->type())));
  }
  const double seconds = value->as_double();
  if (!(seconds > 0) || std::isinf(seconds)) fail_member("timeout", "must be a number of seconds greater than 0");
  // The network layer takes whole seconds in a signed 32-bit value.
  constexpr double largest = std::numeric_limits<std::int32_t>::max();
  return static_cast<int>(std::min(std::ceil(seconds), largest));
}

[[noreturn]] void fail_tls_member(const std::string& member, const std::string& problem) {
  throw std::runtime_error("request member \"peer\": \"tls\": \"" + member + "\" " + problem);
}

// Certificate files are small; a larger file is not one of them (and is not read whole).
constexpr std::uint64_t LARGEST_PEM_FILE = 4 * 1024 * 1024;

// The contents of the PEM file that a member of "tls" names; empty when the member is absent.
std::string read_pem_file(const json::Value& tls, const char* member, bool required) {
  const json::Value* value = tls.get(member);
  if (value == nullptr) {
    if (required) fail_tls_member(member, "is missing");
    return {};
  }
  if (!value->is_string()) {
    fail_tls_member(member, std::string("must be the path of a PEM file, not ") + std::string(json::type_name(value->type())));
  }
  const std::string& text = value->as_string();
  if (text.empty()) fail_tls_member(member, "must be the path of a PEM file, not empty");
  std::filesystem::path path;
  try {
    path = platform::path_from_utf8(text);
  } catch (const std::exception&) {
    fail_tls_member(member, "must be a path in UTF-8");
  }
  // Built piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "..." + std::string&&.
  std::string shown = "\"";
  shown += json::to_strict_utf8(text);
  shown += '"';
  platform::ReadRules rules;
  rules.max_bytes = LARGEST_PEM_FILE;
  try {
    return platform::read_whole_file(path, rules);
  } catch (const platform::FileAccessError& error) {
    using Kind = platform::FileAccessError::Kind;
    switch (error.kind()) {
      case Kind::too_large:
        fail_tls_member(member, "names a file larger than 4 MiB, which is no PEM file of certificates or keys: " + shown);
      case Kind::missing:
      case Kind::directory:
      case Kind::not_regular:
        fail_tls_member(member, "names no regular file: " + shown + " (" + error.reason() + ")");
      default:
        fail_tls_member(member, "names a file that cannot be read: " + shown + " (" + error.reason() + ")");
    }
  }
}

// The member "tls": TLS over the connection, with the files it names read and checked now.
std::shared_ptr<net::TlsClient> read_tls(const json::Value& peer, const std::string& host) {
  const json::Value* tls = peer.get("tls");
  if (tls == nullptr) return nullptr;
  if (!tls->is_object()) fail_member("tls", std::string("must be an object, not ") + std::string(json::type_name(tls->type())));
  if (!net::tls_available()) fail_member("tls", "cannot be used: this build of the worker has no TLS");
  net::TlsSettings settings;
  settings.host = host;
  settings.ca = read_pem_file(*tls, "ca", true);
  settings.certificate = read_pem_file(*tls, "certificate", false);
  settings.key = read_pem_file(*tls, "key", false);
  if (const json::Value* verify_host = tls->get("verifyHost")) {
    if (!verify_host->is_bool()) {
      fail_tls_member("verifyHost", std::string("must be true or false, not ") + std::string(json::type_name(verify_host->type())));
    }
    settings.verify_host = verify_host->as_bool();
  }
  try {
    return std::make_shared<net::TlsClient>(settings);
  } catch (const net::TlsSettingsError& error) {
    fail_tls_member(error.member(), error.what());
  }
}

}  // namespace

net::PeerRecord read_peer_record(const json::Value& data) {
  const json::Value& peer = require_member(data, PEER);
  if (!peer.is_object()) {
    throw std::runtime_error(std::string("request member \"peer\" must be an object, not ") +
                             std::string(json::type_name(peer.type())));
  }
  net::PeerRecord record;
  record.aec = read_ae_title(peer, "aec");
  record.aet = read_ae_title(peer, "aet");
  record.host = read_host(peer);
  record.port = read_port(peer);
  record.timeout_seconds = read_timeout(peer);
  record.tls = read_tls(peer, record.host);
  return record;
}

void write_event_line(const net::Event& event) { platform::write_diagnostic_line(net::line_of(event)); }

}  // namespace vorlane::commands
