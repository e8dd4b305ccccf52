// "find": a study-level C-FIND with the host's own query keys; every match comes back in the
// DICOM JSON Model, in the order the peer sent them.

#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include "tools/association.h"
#include "tools/dicom_json.h"
#include "tools/query_keys.h"
#include "tools/request.h"
#include "tools/tools.h"

namespace tools {

json::Value find(const json::Value& data) {
  enable_verbose_network_log();

  // Everything the request holds is checked before the peer is contacted.
  DcmDataset identifier;
  add_query_keys(require_member(data, "tags"), identifier);
  identifier.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
  const PeerRecord peer = read_peer_record(data);

  // A match already gathered is kept when a later response goes missing.
  json::Array studies;
  std::string job_status;
  run_find(
      peer, identifier, [&](DcmDataset& response_identifier) { studies.push_back(dataset_to_json(response_identifier)); },
      job_status);

  json::Object result;
  result.set("status", job_status);
  result.set("studies", std::move(studies));
  return result;
}

}  // namespace tools
