// SPDX-License-Identifier: GPL-2.0-or-later
// TLS in a module of its own (VORLANE_TLS_MODULE, built from tls.cpp), loaded by the first peer
// record that asks for TLS, before its association: a job without TLS maps neither OpenSSL
// nor dcmtls. The toolkit is a shared library here, so the module's secure connections run in
// the same network layer as ours.
#include "tls_connector.h"

#include "platform/modules.h"

namespace vorlane::net {

bool tls_available() { return true; }

vorlane_worker_tls_connector_function tls_connector_entry_point() {
  static const platform::Module module(VORLANE_TLS_MODULE, "TLS module");
  return reinterpret_cast<vorlane_worker_tls_connector_function>(module.entry_point(TLS_ENTRY_POINT));
}

}  // namespace vorlane::net
