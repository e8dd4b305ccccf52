// SPDX-License-Identifier: GPL-2.0-or-later
// The request member "peer": read and checked once, before any network activity; and the
// diagnostic lines of an exchange with that peer, written as they happen.
#pragma once

#include "json/json.h"
#include "net/association.h"

namespace vorlane::commands {

// Reads the member "peer" of the request and checks each of its members; throws with a
// message naming the member that is missing or wrong.
net::PeerRecord read_peer_record(const json::Value& data);

// Writes the line of an event of an exchange to standard output: the sink every network
// command gives the exchange, so that its lines appear as they happen.
void write_event_line(const net::Event& event);

}  // namespace vorlane::commands
