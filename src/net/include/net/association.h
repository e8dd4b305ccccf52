// SPDX-License-Identifier: GPL-2.0-or-later
// The procedure the network commands share: the peer record, read and checked once before any
// network activity; one association per run that always releases (or aborts) itself; the
// status texts and status lines that every command reports alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/tls.h"

class DcmDataset;
class DcmItem;

namespace vorlane::net {

inline constexpr const char* ASSOCIATION_FAILED_STATUS = "Association rejected, aborted or never connected";
inline constexpr const char* NO_VALID_RESPONSE_STATUS =
    "Connection timed out, was aborted or received invalid response";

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

// One established association. Destroying it releases it, or aborts it when an exchange on
// it broke off; that never throws and never waits longer than the peer's time-out.
//
// Every wait for the peer is bounded as a whole by the peer's time-out, however the bytes
// trickle in: the association request (host name lookup and connection included), each
// response, the release.
class Association {
 public:
  // Requests the association with the contexts, offered in this order. Returns nullptr when it
  // was not established: refused, aborted, no connection, or accepted with every presentation
  // context rejected (which writes a diagnostic line of its own and releases the association
  // again).
  static std::unique_ptr<Association> request(const PeerRecord& peer, const std::vector<PresentationContext>& contexts);

  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // Called once per C-FIND response as it arrives. `status` is empty when no valid response
  // arrived (time-out, abort, invalid response, an identifier nested too deeply); that call is
  // the last. `identifier` is null when the response carried none, or when it came after the
  // cancel.
  using FindResponseHandler = std::function<void(std::optional<std::uint16_t> status, DcmDataset* identifier)>;

  // Sends a C-FIND with `identifier` and hands each response to `on_response` in the order
  // they arrive, until the final one. With `cancel_after` > 0, a C-CANCEL goes out once that
  // many identifiers have been handed on; identifiers that still arrive are dropped, and the
  // final response is waited for one time-out from the cancel at most. When it does not come
  // by then (or the exchange breaks off after the cancel), a diagnostic line says so, the
  // association is aborted and `on_response` is not called again: the matches are complete.
  // Throws when the identifier cannot be encoded, before anything is sent.
  void find(DcmDataset& identifier, const FindResponseHandler& on_response, std::size_t cancel_after = 0);

  // The transfer syntax in which the peer takes `dataset` for `sop_class_uid`, trying the
  // accepted contexts in the order offered; empty when none fits (a compressed file whose
  // syntax the peer refused and which the toolkit cannot decompress).
  std::optional<std::string> store_syntax(DcmDataset& dataset, const std::string& sop_class_uid) const;

  // Sends `dataset` with C-STORE in `transfer_syntax` (one of store_syntax's answers),
  // decompressing it first where needed; the response status, or empty when no valid one
  // arrived. Throws when the data set cannot be put into that syntax.
  std::optional<std::uint16_t> store(DcmDataset& dataset, const std::string& sop_class_uid,
                                     const std::string& sop_instance_uid, const std::string& transfer_syntax);

  struct State;

 private:
  explicit Association(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The whole C-FIND procedure of a command: `job_status` becomes "success", the association
// is requested with the FIND information model; each non-empty response identifier goes to
// `on_identifier` first, then the response's status line is written (or the time-out text
// set and written); the association is released. When it is not established, `job_status`
// takes the association text and that line is written. A final failure status becomes
// `job_status` as its status line reads ("C-FIND query status: 0xC000"). With `limit` > 0,
// the query is cancelled after that many matches, which a diagnostic line says.
void run_find(const PeerRecord& peer, DcmDataset& identifier, const std::function<void(DcmDataset&)>& on_identifier,
              std::string& job_status, std::size_t limit = 0);

// The status text of a final C-FIND failure status, as its status line reads.
std::string find_status_line(std::uint16_t status);

// Whether `job_status` is the text of a final C-FIND failure status.
bool is_find_failure_status(const std::string& job_status);

// Offered to the peer when the file's own syntax is refused and cannot be converted: the
// status of such an upload.
inline constexpr const char* NO_CONTEXT_FOR_FILE_STATUS =
    "The peer accepted no presentation context for the file's transfer syntax";

// The whole C-STORE procedure: `contexts` offered, `dataset` sent once in the first accepted
// syntax it can be written in, the status line written; returns the job status ("0x" and four
// lower-case digits, or an outcome text).
std::string run_store(const PeerRecord& peer, const std::vector<PresentationContext>& contexts, DcmDataset& dataset,
                      const std::string& sop_class_uid, const std::string& sop_instance_uid);

}  // namespace vorlane::net
