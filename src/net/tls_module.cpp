// SPDX-License-Identifier: GPL-2.0-or-later
// The TLS module: tls.cpp behind its one exported entry point.
#include "platform/export.h"
#include "tls_connector.h"

extern "C" PLATFORM_EXPORT vorlane::net::TlsConnector* vorlane_worker_tls_connector(
    const vorlane::net::TlsSettings* settings, vorlane_worker_tls_refusal refuse, void* context) {
  return vorlane::net::make_tls_connector(settings, refuse, context);
}

// The network layer calls it as this type, by the name TLS_ENTRY_POINT.
[[maybe_unused]] constexpr vorlane_worker_tls_connector_function TLS_ENTRY_POINT_TYPE = &vorlane_worker_tls_connector;
