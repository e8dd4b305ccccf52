// "find": a study-level C-FIND with the host's own query keys; every match comes back in the
// DICOM JSON Model, in the order the peer sent them.

#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include "net/association.h"
#include "dicom_json/dicom_json.h"
#include "dicom_json/query_keys.h"
#include "commands/peer_record.h"
#include "commands/request.h"
#include "commands/commands.h"

namespace commands {

json::Value find(const json::Value& data) {
  net::enable_verbose_network_log();

  // Everything the request holds is checked before the peer is contacted.
  DcmDataset identifier;
  dicom_json::add_query_keys(require_member(data, "tags"), identifier);
  identifier.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
  const net::PeerRecord peer = read_peer_record(data);

  // A match already gathered is kept when a later response goes missing.
  json::Array studies;
  std::string job_status;
  net::run_find(
      peer, identifier, [&](DcmDataset& response_identifier) { studies.push_back(dicom_json::dataset_to_json(response_identifier)); },
      job_status);

  json::Object result;
  result.set("status", job_status);
  result.set("studies", std::move(studies));
  return result;
}

}  // namespace commands
