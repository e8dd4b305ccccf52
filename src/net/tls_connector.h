// SPDX-License-Identifier: GPL-2.0-or-later
// What TlsClient runs on: the TLS implementation (tls.cpp, on dcmtls and OpenSSL), reached
// through one C entry point. Where the toolkit is a shared library, that implementation is a
// module of its own, loaded only for a peer record that asks for TLS, so that a plain job maps
// neither OpenSSL nor dcmtls; elsewhere it is linked in. The build picks the unit that finds
// the entry point (tls_linked.cpp, tls_loaded.cpp or, without TLS, tls_unavailable.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/tls.h"

class DcmTransportConnection;

namespace vorlane::net {

// One archive's TLS settings, made ready: see TlsClient, whose calls it answers.
class TlsConnector {
 public:
  virtual ~TlsConnector() = default;
  virtual std::unique_ptr<DcmTransportConnection> secure(std::unique_ptr<DcmTransportConnection> plain) = 0;
  virtual std::optional<std::string> failure() const = 0;
  virtual void clear_failure() = 0;
};

}  // namespace vorlane::net

extern "C" {

// Called instead of a result with the member of "tls" at fault (empty when the fault is no
// member's) and the problem, in words.
using vorlane_worker_tls_refusal = void (*)(void* context, const char* member, const char* problem);

// The TLS module's entry point: a connector for `settings` that the caller owns, or null after
// `refuse` was called. Never throws.
using vorlane_worker_tls_connector_function = vorlane::net::TlsConnector* (*)(const vorlane::net::TlsSettings* settings,
                                                                              vorlane_worker_tls_refusal refuse,
                                                                              void* context);
}

namespace vorlane::net {

inline constexpr const char* TLS_ENTRY_POINT = "vorlane_worker_tls_connector";

// What the entry point runs (tls.cpp): linked in, or the body of the TLS module's entry point.
TlsConnector* make_tls_connector(const TlsSettings* settings, vorlane_worker_tls_refusal refuse, void* context);

// The entry point of this build's TLS implementation; throws, naming the module's file, when the
// module that holds it cannot be used, or when the build has no TLS.
vorlane_worker_tls_connector_function tls_connector_entry_point();

}  // namespace vorlane::net
