// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/outcome.h"

#include <cstdio>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dimse.h>

namespace vorlane::net {

namespace {

std::string hex_status(std::uint16_t status, bool upper_case) {
  char text[8];
  std::snprintf(text, sizeof text, upper_case ? "0x%04X" : "0x%04x", static_cast<unsigned>(status));
  return text;
}

}  // namespace

bool is_failure_status(std::uint16_t status) {
  return !DICOM_SUCCESS_STATUS(status) && !DICOM_PENDING_STATUS(status) && !DICOM_CANCEL_STATUS(status) &&
         !DICOM_WARNING_STATUS(status);
}

std::string line_of(const Event& event) {
  switch (event.kind) {
    case Event::Kind::TlsFailure:
      return event.text;
    case Event::Kind::ContextRejected:
      return "The peer accepted the association but rejected its presentation context for " + event.text;
    case Event::Kind::AssociationFailed:
      return ASSOCIATION_FAILED_STATUS;
    case Event::Kind::FindStatus:
      return "C-FIND query status: " + hex_status(event.status, true);
    case Event::Kind::StoreStatus:
      return "C-STORE request status: " + hex_status(event.status, false);
    case Event::Kind::NoValidResponse:
      return NO_VALID_RESPONSE_STATUS;
    case Event::Kind::NoContextForFile:
      return NO_CONTEXT_FOR_FILE_STATUS;
    case Event::Kind::Cancelled:
      if (event.reason == CancelReason::AnswersForStudy) {
        return "C-FIND cancelled after " + std::to_string(event.count) +
               " answers for the one study asked for, more than a study has; the answers so far are kept";
      }
      return "C-FIND cancelled after " + std::to_string(event.count) +
             " matches, the limit of the request; the matches so far are kept";
    case Event::Kind::CancelUnanswered:
      return "The peer did not end the cancelled C-FIND (" + event.text + "); the association is aborted and the " +
             std::to_string(event.count) + " matches are kept";
  }
  return {};
}

std::string job_status(const FindOutcome& outcome) {
  if (!outcome.established()) return ASSOCIATION_FAILED_STATUS;
  if (outcome.response_missing) return NO_VALID_RESPONSE_STATUS;
  if (outcome.refused()) return line_of(Event{Event::Kind::FindStatus, outcome.statuses.back()});
  return "success";
}

std::string file_status(const StoreOutcome& outcome, std::size_t file) {
  if (!outcome.established()) return ASSOCIATION_FAILED_STATUS;
  const FileStore& store = outcome.files.at(file);
  switch (store.result) {
    case FileStore::Result::Stored:
      return hex_status(store.status, false);
    case FileStore::Result::NoContext:
      return NO_CONTEXT_FOR_FILE_STATUS;
    case FileStore::Result::NotSent:
    case FileStore::Result::NoValidResponse:
      break;
  }
  return NO_VALID_RESPONSE_STATUS;
}

std::string job_status(const StoreOutcome& outcome) {
  if (!outcome.established()) return ASSOCIATION_FAILED_STATUS;
  const std::string stored = hex_status(0x0000, false);
  for (std::size_t file = 0; file < outcome.files.size(); ++file) {
    std::string status = file_status(outcome, file);
    if (status != stored) return status;
  }
  return stored;
}

}  // namespace vorlane::net
