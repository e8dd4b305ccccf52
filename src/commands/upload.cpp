// SPDX-License-Identifier: GPL-2.0-or-later
// "upload": sends a DICOM file, or a list of them on one association, to the peer with C-STORE
// and hands back the peer's status (and, for a list, each file's).

#include <algorithm>
#include <cstddef>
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

// The files of the request: `path`, one file as ever, or `paths`, a non-empty array of files
// sent in order on one association; not both.
std::vector<std::string> read_upload_paths(const json::Value& data) {
  const json::Object& request = request_object(data);
  const json::Value* paths = request.find("paths");
  if (paths == nullptr) return {require_path_text(data, "path")};
  if (request.find("path") != nullptr) {
    throw std::runtime_error("request members \"path\" and \"paths\" must not both be given: one file, or a list");
  }
  if (!paths->is_array() || paths->as_array().empty()) {
    throw std::runtime_error("request member \"paths\" must be a non-empty array of file paths");
  }
  std::vector<std::string> texts;
  const json::Array& array = paths->as_array();
  for (std::size_t i = 0; i < array.size(); ++i) texts.push_back(path_text(array[i], "paths[" + std::to_string(i) + "]"));
  return texts;
}

// A file read and checked, ready to be sent.
struct FileToUpload {
  std::unique_ptr<DcmFileFormat> file;
  std::string sop_class_uid;
  std::string sop_instance_uid;
};

FileToUpload read_file_to_upload(const std::string& path) {
  // Values above this size stay in the file and are read piece by piece as they are sent, so the
  // pixels are never held whole (unless the peer needs them decompressed).
  constexpr std::uint32_t SENT_FROM_FILE_ABOVE = 64 * 1024;
  FileToUpload upload;
  upload.file = dicom_io::read_file(platform::path_from_utf8(path), "the file to upload", SENT_FROM_FILE_ABOVE);
  DcmDataset& dataset = *upload.file->getDataset();
  upload.sop_class_uid = required_uid(dataset, DCM_SOPClassUID, "SOP Class UID", path);
  upload.sop_instance_uid = required_uid(dataset, DCM_SOPInstanceUID, "SOP Instance UID", path);
  return upload;
}

// The presentation contexts the files need. The converted files are Secondary Capture; any other
// file is offered under its own SOP class, so that the peer can store it too. A compressed
// file's own syntax is offered in a context of its own, so that the peer chooses between it and
// the uncompressed ones rather than picking one of a shared list; another uncompressed syntax
// comes first in its class's shared context, so that the file travels as it is stored whenever
// the peer takes it. The compressed contexts come first: a file is sent in the first accepted
// context that takes it, and decompressed only where the peer took none of its own.
std::vector<net::PresentationContext> contexts_for(const std::vector<FileToUpload>& files) {
  std::vector<net::PresentationContext> compressed;
  std::vector<net::PresentationContext> uncompressed;
  auto add_syntax = [](std::vector<net::PresentationContext>& contexts, const std::string& sop_class,
                       const std::string& syntax, bool shared) {
    for (net::PresentationContext& context : contexts) {
      if (context.abstract_syntax != sop_class) continue;
      if (!shared && context.transfer_syntaxes.front() != syntax) continue;
      if (shared && std::find(context.transfer_syntaxes.begin(), context.transfer_syntaxes.end(), syntax) ==
                        context.transfer_syntaxes.end()) {
        context.transfer_syntaxes.push_back(syntax);
      }
      return;
    }
    contexts.push_back({sop_class, {syntax}});
  };
  for (const FileToUpload& upload : files) {
    const DcmXfer own_syntax(upload.file->getDataset()->getOriginalXfer());
    const std::string own_syntax_uid = own_syntax.getXferID();
    if (!own_syntax_uid.empty() && own_syntax_uid != net::EXPLICIT_VR_LITTLE_ENDIAN_UID &&
        own_syntax_uid != net::IMPLICIT_VR_LITTLE_ENDIAN_UID) {
      if (dicom_io::compressed_pixel_data(own_syntax) || own_syntax.getStreamCompression() != ESC_none) {
        add_syntax(compressed, upload.sop_class_uid, own_syntax_uid, false);
      } else {
        add_syntax(uncompressed, upload.sop_class_uid, own_syntax_uid, true);
      }
    }
    // Every class's shared context, the file's own uncompressed syntax first.
    add_syntax(uncompressed, upload.sop_class_uid, net::EXPLICIT_VR_LITTLE_ENDIAN_UID, true);
  }
  for (net::PresentationContext& context : uncompressed) {
    // The two of every peer, last, in this order.
    std::erase(context.transfer_syntaxes, std::string(net::EXPLICIT_VR_LITTLE_ENDIAN_UID));
    context.transfer_syntaxes.push_back(net::EXPLICIT_VR_LITTLE_ENDIAN_UID);
    context.transfer_syntaxes.push_back(net::IMPLICIT_VR_LITTLE_ENDIAN_UID);
  }
  compressed.insert(compressed.end(), uncompressed.begin(), uncompressed.end());
  // An association carries 128 presentation contexts at most.
  constexpr std::size_t MOST_CONTEXTS = 128;
  if (compressed.size() > MOST_CONTEXTS) {
    throw std::runtime_error("the files need " + std::to_string(compressed.size()) +
                             " presentation contexts (SOP classes and transfer syntaxes), more than the " +
                             std::to_string(MOST_CONTEXTS) + " an association carries");
  }
  return compressed;
}

}  // namespace

json::Value upload(const json::Value& data) {
  net::enable_verbose_network_log();

  const std::vector<std::string> paths = read_upload_paths(data);
  const bool several = request_object(data).find("paths") != nullptr;
  const net::PeerRecord peer = read_peer_record(data);
  // Every file is read and checked before the peer is contacted.
  std::vector<FileToUpload> files;
  for (const std::string& path : paths) files.push_back(read_file_to_upload(path));
  std::vector<net::FileToStore> stores;
  for (FileToUpload& upload : files) {
    stores.push_back({upload.file->getDataset(), upload.sop_class_uid, upload.sop_instance_uid});
  }

  const net::StoreOutcome outcome = net::run_store(peer, contexts_for(files), stores, write_event_line);
  json::Object result;
  result.set("status", net::job_status(outcome));
  result.set("studies", json::Array{});
  if (several) {
    json::Array statuses;
    for (std::size_t i = 0; i < files.size(); ++i) statuses.push_back(net::file_status(outcome, i));
    result.set("statuses", std::move(statuses));
  }
  return result;
}

}  // namespace vorlane::commands
