// SPDX-License-Identifier: GPL-2.0-or-later
// "upload": sends one DICOM file to the peer with C-STORE and hands back the peer's status.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "net/association.h"
#include "commands/peer_record.h"
#include "commands/request.h"
#include "commands/commands.h"
#include "dicom_io/files.h"
#include "platform/os.h"

namespace vorlane::commands {

namespace {

// The UID names the instance in the C-STORE command, which holds 64 characters: a longer or
// malformed one would go out cut short there and whole in the data set.
std::string required_uid(DcmDataset& dataset, const DcmTagKey& tag, const char* keyword, const std::string& path) {
  OFString value;
  if (dataset.findAndGetOFString(tag, value).bad() || value.empty()) {
    throw std::runtime_error(std::string("the file to upload has no ") + keyword + ": " + path);
  }
  if (!net::is_valid_uid(value.c_str())) {
    throw std::runtime_error(std::string("the file to upload has a ") + keyword +
                             " that is no valid UID (at most 64 characters, numbers without leading zeros parted by dots): " + path);
  }
  return value.c_str();
}

}  // namespace

json::Value upload(const json::Value& data) {
  net::enable_verbose_network_log();

  const std::string path = require_path_text(data, "path");
  const net::PeerRecord peer = read_peer_record(data);
  // Values above this size stay in the file and are read piece by piece as they are sent, so the
  // pixels are never held whole (unless the peer needs them decompressed).
  constexpr std::uint32_t SENT_FROM_FILE_ABOVE = 64 * 1024;
  const std::unique_ptr<DcmFileFormat> file =
      dicom_io::read_file(platform::path_from_utf8(path), "the file to upload", SENT_FROM_FILE_ABOVE);
  DcmDataset& dataset = *file->getDataset();
  const std::string sop_class_uid = required_uid(dataset, DCM_SOPClassUID, "SOP Class UID", path);
  const std::string sop_instance_uid = required_uid(dataset, DCM_SOPInstanceUID, "SOP Instance UID", path);

  // The converted files are Secondary Capture; any other file is offered under its own SOP
  // class, so that the peer can store it too. A compressed file's own syntax is offered in a
  // context of its own, so that the peer chooses between it and the uncompressed ones rather
  // than picking one of a shared list; another uncompressed syntax comes first in the shared
  // context, so that the file travels as it is stored whenever the peer takes it.
  std::vector<net::PresentationContext> contexts;
  net::PresentationContext uncompressed{sop_class_uid, {}};
  const DcmXfer own_syntax(dataset.getOriginalXfer());
  const std::string own_syntax_uid = own_syntax.getXferID();
  if (!own_syntax_uid.empty() && own_syntax_uid != net::EXPLICIT_VR_LITTLE_ENDIAN_UID &&
      own_syntax_uid != net::IMPLICIT_VR_LITTLE_ENDIAN_UID) {
    if (dicom_io::compressed_pixel_data(own_syntax) || own_syntax.getStreamCompression() != ESC_none) {
      contexts.push_back({sop_class_uid, {own_syntax_uid}});
    } else {
      uncompressed.transfer_syntaxes.push_back(own_syntax_uid);
    }
  }
  uncompressed.transfer_syntaxes.push_back(net::EXPLICIT_VR_LITTLE_ENDIAN_UID);
  uncompressed.transfer_syntaxes.push_back(net::IMPLICIT_VR_LITTLE_ENDIAN_UID);
  contexts.push_back(uncompressed);

  const net::StoreOutcome outcome =
      net::run_store(peer, contexts, {net::FileToStore{&dataset, sop_class_uid, sop_instance_uid}}, write_event_line);
  json::Object result;
  result.set("status", net::job_status(outcome));
  result.set("studies", json::Array{});
  return result;
}

}  // namespace vorlane::commands
