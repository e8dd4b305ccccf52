// SPDX-License-Identifier: GPL-2.0-or-later
// The request member "peer": read and checked once, before any network activity.
#pragma once

#include "json/json.h"
#include "net/association.h"

namespace vorlane::commands {

// Reads the member "peer" of the request and checks each of its members; throws with a
// message naming the member that is missing or wrong.
net::PeerRecord read_peer_record(const json::Value& data);

}  // namespace vorlane::commands
