// SPDX-License-Identifier: GPL-2.0-or-later
// What an exchange with the peer came to, as one value: whether the association was
// established and, if not, why; each response status as it came; the matches handed on; the
// lines that say why. The status texts and the diagnostic lines that the host reads are made
// from it here and nowhere else. The network layer writes no line itself: it hands each event
// to the command's sink as it happens, and the command writes the event's line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlane::net {

inline constexpr const char* ASSOCIATION_FAILED_STATUS = "Association rejected, aborted or never connected";
inline constexpr const char* NO_VALID_RESPONSE_STATUS =
    "Connection timed out, was aborted or received invalid response";
// A file whose own syntax the peer refused and which cannot be converted to one it took.
inline constexpr const char* NO_CONTEXT_FOR_FILE_STATUS =
    "The peer accepted no presentation context for the file's transfer syntax";

// Why a C-FIND is cancelled before its end.
enum class CancelReason {
  RequestLimit,     // the host's limit of matches
  AnswersForStudy,  // more answers for one study than a study has
};

// One thing an exchange met that the host is told of in a diagnostic line, in the order met.
struct Event {
  enum class Kind {
    TlsFailure,        // why the secure connection failed, in words (`text`)
    ContextRejected,   // the peer accepted the association but rejected its context for `text`
    AssociationFailed, // the association was not established
    FindStatus,        // a C-FIND response with a valid status (`status`)
    StoreStatus,       // a C-STORE response with a valid status (`status`)
    NoValidResponse,   // a response without a valid status: time-out, abort, invalid response
    NoContextForFile,  // no accepted presentation context takes a file
    Cancelled,         // a C-CANCEL went out after `count` matches, for `reason`
    CancelUnanswered,  // the cancelled query did not end (`text` says how); `count` matches kept
  };
  explicit Event(Kind kind, std::uint16_t status = 0, std::size_t count = 0,
                 CancelReason reason = CancelReason::RequestLimit, std::string text = {})
      : kind(kind), status(status), count(count), reason(reason), text(std::move(text)) {}

  Kind kind;
  std::uint16_t status;
  std::size_t count;
  CancelReason reason;
  std::string text;
};

// The diagnostic line of an event.
std::string line_of(const Event& event);

// Where the events of an exchange go as they happen.
using EventSink = std::function<void(const Event&)>;

// Whether a status of a C-FIND or C-STORE response is a failure: neither success, pending,
// cancel nor warning.
bool is_failure_status(std::uint16_t status);

// What every exchange has: the association, and the events in the order they happened.
struct Outcome {
  enum class Association {
    Established,
    Failed,            // refused, aborted, no connection, or no acceptance
    ContextsRejected,  // accepted with every presentation context rejected, and released again
  };
  Association association = Association::Failed;
  std::vector<Event> events;

  bool established() const { return association == Association::Established; }
};

// A C-FIND.
struct FindOutcome : Outcome {
  std::vector<std::uint16_t> statuses;  // each valid response status, in order
  bool response_missing = false;        // a response came without a valid status, ending the query
  std::size_t matches = 0;              // the identifiers handed on
  bool cancelled = false;               // a C-CANCEL went out

  // The query ended on a failure status: the peer refused it.
  bool refused() const { return !statuses.empty() && is_failure_status(statuses.back()); }
};

// "success", or the association text, the time-out text, or a final failure status as its
// status line reads (a refused query must not look like one that found nothing).
std::string job_status(const FindOutcome& outcome);

// One file of a C-STORE exchange.
struct FileStore {
  enum class Result {
    NotSent,          // the association was not there for it (not established, or broken off before)
    Stored,           // a response with a valid status (`status`), whatever the status says
    NoValidResponse,  // sent, without a valid response
    NoContext,        // no accepted context takes it
  };
  Result result = Result::NotSent;
  std::uint16_t status = 0;
};

// C-STOREs of one or more files on one association, in order.
struct StoreOutcome : Outcome {
  std::vector<FileStore> files;
};

// The status of one file: "0x" and the status in four lower-case digits, or the association,
// time-out or no-context text.
std::string file_status(const StoreOutcome& outcome, std::size_t file);

// "0x0000" when every file was stored with it; else the first file's status that is not.
std::string job_status(const StoreOutcome& outcome);

}  // namespace vorlane::net
