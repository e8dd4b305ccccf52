// SPDX-License-Identifier: GPL-2.0-or-later
// TlsClient on whichever TLS implementation the build has: its connector, made by the
// implementation's entry point (tls_connector.h).
#include "net/tls.h"

#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dcmtrans.h>

#include "tls_connector.h"

namespace vorlane::net {

namespace {

struct Refusal {
  bool refused = false;
  std::string member;
  std::string problem;
};

void take_refusal(void* context, const char* member, const char* problem) {
  auto& refusal = *static_cast<Refusal*>(context);
  refusal = {true, member, problem};
}

}  // namespace

TlsClient::TlsClient(const TlsSettings& settings) {
  const vorlane_worker_tls_connector_function make = tls_connector_entry_point();
  Refusal refusal;
  connector_.reset(make(&settings, take_refusal, &refusal));
  if (connector_) return;
  if (!refusal.member.empty()) throw TlsSettingsError(refusal.member, refusal.problem);
  throw vorlane::Error(refusal.refused ? refusal.problem : "TLS: the TLS implementation made no client");
}

TlsClient::~TlsClient() = default;

std::unique_ptr<DcmTransportConnection> TlsClient::secure(std::unique_ptr<DcmTransportConnection> plain) {
  return connector_->secure(std::move(plain));
}

std::optional<std::string> TlsClient::failure() const { return connector_->failure(); }

void TlsClient::clear_failure() { connector_->clear_failure(); }

}  // namespace vorlane::net
