// SPDX-License-Identifier: GPL-2.0-or-later
// A build whose DCMTK has no TLS: a peer record that asks for TLS is refused before anything is
// sent.
#include "net/tls.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dcmtrans.h>

namespace vorlane::net {

struct TlsClient::State {};

bool tls_available() { return false; }

TlsClient::TlsClient(const TlsSettings&) { throw vorlane::Error("TLS: this build of the worker has no TLS"); }

TlsClient::~TlsClient() = default;

std::unique_ptr<DcmTransportConnection> TlsClient::secure(std::unique_ptr<DcmTransportConnection>) { return nullptr; }

std::optional<std::string> TlsClient::failure() const { return std::nullopt; }

void TlsClient::clear_failure() {}

}  // namespace vorlane::net
