// The procedure the network commands share: the peer record, read and checked once before any
// network activity; one association per run that always releases (or aborts) itself; the
// status texts and status lines that every command reports alike.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DcmDataset;
class DcmItem;

namespace net {

inline constexpr const char* ASSOCIATION_FAILED_STATUS = "Association rejected, aborted or never connected";
inline constexpr const char* NO_VALID_RESPONSE_STATUS =
    "Connection timed out, was aborted or received invalid response";

// Patient Root Query/Retrieve Information Model - FIND.
inline constexpr const char* PATIENT_ROOT_FIND_UID = "1.2.840.10008.5.1.4.1.2.1.1";
inline constexpr const char* EXPLICIT_VR_LITTLE_ENDIAN_UID = "1.2.840.10008.1.2.1";
inline constexpr const char* IMPLICIT_VR_LITTLE_ENDIAN_UID = "1.2.840.10008.1.2";

inline constexpr double DEFAULT_TIMEOUT_SECONDS = 30;

// The peer and how long to wait for it.
struct PeerRecord {
  std::string aec;   // our own AE title (calling)
  std::string aet;   // the peer's AE title (called)
  std::string host;
  int port = 0;
  // Bounds the TCP connect, the association negotiation and each wait for a message. The
  // network layer counts whole seconds, so a fraction is rounded up.
  int timeout_seconds = static_cast<int>(DEFAULT_TIMEOUT_SECONDS);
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
class Association {
 public:
  // Requests the association. Returns nullptr when it was not established: refused, aborted,
  // no connection, or accepted with its one presentation context rejected (which writes a
  // diagnostic line of its own and releases the association again).
  static std::unique_ptr<Association> request(const PeerRecord& peer, const PresentationContext& context);

  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // Called once per C-FIND response as it arrives. `status` is empty when no valid response
  // arrived (time-out, abort, invalid response); that call is the last. `identifier` is null
  // when the response carried none.
  using FindResponseHandler = std::function<void(std::optional<std::uint16_t> status, DcmDataset* identifier)>;

  // Sends a C-FIND with `identifier` and hands each response to `on_response` in the order
  // they arrive, until the final one.
  void find(DcmDataset& identifier, const FindResponseHandler& on_response);

  // Sends `dataset` with C-STORE; the response status, or empty when no valid one arrived.
  // Throws when the data set cannot be written in the transfer syntax the peer accepted.
  std::optional<std::uint16_t> store(DcmDataset& dataset, const std::string& sop_class_uid,
                                     const std::string& sop_instance_uid);

  struct State;

 private:
  explicit Association(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The whole C-FIND procedure of a command: `job_status` becomes "success", the association
// is requested with the FIND information model; each non-empty response identifier goes to
// `on_identifier` first, then the response's status line is written (or the time-out text
// set and written); the association is released. When it is not established, `job_status`
// takes the association text and that line is written.
void run_find(const PeerRecord& peer, DcmDataset& identifier, const std::function<void(DcmDataset&)>& on_identifier,
              std::string& job_status);

// The whole C-STORE procedure: `context` offered, `dataset` sent once, the status line
// written; returns the job status ("0x" and four lower-case digits, or an outcome text).
std::string run_store(const PeerRecord& peer, const PresentationContext& context, DcmDataset& dataset,
                      const std::string& sop_class_uid, const std::string& sop_instance_uid);

}  // namespace net
