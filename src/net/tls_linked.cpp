// SPDX-License-Identifier: GPL-2.0-or-later
// TLS linked in (tls.cpp beside this unit): where the toolkit is static, a module of its own
// would carry a second copy of the toolkit's network layer and loggers.
#include "tls_connector.h"

namespace vorlane::net {

bool tls_available() { return true; }

vorlane_worker_tls_connector_function tls_connector_entry_point() { return &make_tls_connector; }

}  // namespace vorlane::net
