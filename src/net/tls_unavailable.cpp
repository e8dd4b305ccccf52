// SPDX-License-Identifier: GPL-2.0-or-later
// A build whose DCMTK has no TLS: a peer record that asks for TLS is refused before anything is
// sent.
#include "tls_connector.h"

#include "vorlane/error.h"

namespace vorlane::net {

bool tls_available() { return false; }

vorlane_worker_tls_connector_function tls_connector_entry_point() {
  throw vorlane::Error("TLS: this build of the worker has no TLS");
}

}  // namespace vorlane::net
