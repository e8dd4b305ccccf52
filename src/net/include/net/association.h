// SPDX-License-Identifier: GPL-2.0-or-later
// The procedure the network commands share: the peer record, read and checked once before any
// network activity; one association per exchange that always releases (or aborts) itself; its
// outcome as one value (net/outcome.h), from which every command reports alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/outcome.h"
#include "net/tls.h"

class DcmDataset;

namespace vorlane::net {

// Patient Root Query/Retrieve Information Model - FIND.
inline constexpr const char* PATIENT_ROOT_FIND_UID = "1.2.840.10008.5.1.4.1.2.1.1";
inline constexpr const char* EXPLICIT_VR_LITTLE_ENDIAN_UID = "1.2.840.10008.1.2.1";
inline constexpr const char* IMPLICIT_VR_LITTLE_ENDIAN_UID = "1.2.840.10008.1.2";

inline constexpr double DEFAULT_TIMEOUT_SECONDS = 30;

// A UID as DICOM messages carry it: 1 to 64 characters, components of digits parted by dots,
// none empty and none with a leading zero (a component "0" alone is one).
bool is_valid_uid(std::string_view text);

// The peer and how long to wait for it.
struct PeerRecord {
  std::string aec;   // our own AE title (calling)
  std::string aet;   // the peer's AE title (called)
  std::string host;
  int port = 0;
  // Bounds each wait as a whole: the association request with the host name lookup and the
  // connection, each response, the release. Whole seconds; a fraction is rounded up.
  int timeout_seconds = static_cast<int>(DEFAULT_TIMEOUT_SECONDS);
  // TLS over the connection, the handshake within the association request's wait; null for
  // plain TCP.
  std::shared_ptr<TlsClient> tls;
};

// Sends the toolkit's own log to standard error, never to standard output (where only our
// diagnostic lines and the result line belong). Called before any command of the module runs.
void route_toolkit_log_to_standard_error();

// Switches the network layer's verbose (debug) log on for the rest of the run.
void enable_verbose_network_log();

struct PresentationContext {
  std::string abstract_syntax;
  std::vector<std::string> transfer_syntaxes;  // in order of preference
};

// Every wait for the peer is bounded as a whole by the peer's time-out, however the bytes
// trickle in: the association request (host name lookup and connection included), each
// response, the release. The association is released after the exchange, or aborted when the
// exchange broke off; that never throws and never waits longer than the peer's time-out. An
// association the peer accepts with every presentation context rejected is released again and
// counts as not established. Each event goes to `on_event` as it happens, and into the outcome.

// How far a C-FIND goes before it is cancelled: after `matches` identifiers (0: never), for
// `reason`. Identifiers that still arrive after the cancel are dropped, and the final response
// is waited for one time-out from the cancel at most; when it does not come by then (or the
// exchange breaks off after the cancel), the association is aborted and the matches handed on
// are complete.
struct FindLimit {
  std::size_t matches = 0;
  CancelReason reason = CancelReason::RequestLimit;
};

// Called with each non-empty response identifier as it arrives, before the response's status
// event.
using IdentifierHandler = std::function<void(DcmDataset& identifier)>;

// The C-FIND procedure: the association requested with the Patient Root FIND information
// model; the C-FIND sent with `identifier`, each response handed on in the order it arrives;
// the association released. An identifier that cannot be read as its VRs allow, that nests
// too deeply or that is larger than dicom_io::MAX_RECEIVED_DATASET_BYTES is an invalid
// response, refused as it arrives. Throws when the query cannot be encoded, before anything
// is sent.
FindOutcome run_find(const PeerRecord& peer, DcmDataset& identifier, const IdentifierHandler& on_identifier,
                     const EventSink& on_event, FindLimit limit = {});

// A data set to send with C-STORE under the SOP class and instance that name it.
struct FileToStore {
  DcmDataset* dataset;
  std::string sop_class_uid;
  std::string sop_instance_uid;
};

// The C-STORE procedure: `contexts` offered, in this order, on one association; each file
// sent once, in order, in the first accepted syntax it can be written in (decompressed first
// where the peer takes it only so). A file no accepted context takes is passed over; once a
// response goes missing the association is given up, and the files after it are not sent.
// What a file's data set read in from its file or decompressed to be sent is let go once it is
// sent, so that a long list never sits in memory whole. Throws when a file's pixel data cannot
// be decompressed for the peer.
StoreOutcome run_store(const PeerRecord& peer, const std::vector<PresentationContext>& contexts,
                       const std::vector<FileToStore>& files, const EventSink& on_event);

}  // namespace vorlane::net
