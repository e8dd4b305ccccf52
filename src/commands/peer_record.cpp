// SPDX-License-Identifier: GPL-2.0-or-later
#include "commands/peer_record.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "commands/request.h"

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
  return record;
}

}  // namespace vorlane::commands
