// SPDX-License-Identifier: GPL-2.0-or-later
// "template": fetches the identity of one study with a study-level C-FIND and keeps the
// answer as the template file that "convert" personalises its pages from.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "dicom_json/answer_texts.h"
#include "dicom_io/elements.h"
#include "net/association.h"
#include "commands/peer_record.h"
#include "commands/request.h"
#include "commands/study_identity.h"
#include "commands/commands.h"
#include "commands/template_status.h"
#include "platform/console.h"
#include "platform/os.h"
#include "vorlane/base.h"
#include "vorlane/utils/uid.h"

namespace vorlane::commands {

namespace {

// A study has one set of answers; a peer that keeps sending them is cut short after this many,
// with what it sent kept.
constexpr std::size_t MOST_ANSWERS_FOR_A_STUDY = 16;

// An empty study key would ask the peer for every study.
// A UID the query cannot carry whole would ask for another study.
std::string read_study_uid(const json::Value& data) {
  std::string uid = require_study_key(data);
  if (uid.empty()) throw std::runtime_error("request member \"uid\" must not be empty");
  if (!net::is_valid_uid(uid)) {
    throw std::runtime_error("request member \"uid\" must be a UID: at most 64 characters, numbers without leading zeros parted by dots");
  }
  return uid;
}

DcmDataset build_query_identifier(const std::string& uid) {
  DcmDataset identifier;
  // Asks for the answer in UTF-8: a PACS whose default is Latin-1 answers in Latin-1
  // otherwise, and every name that needs another script loses it.
  identifier.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
  identifier.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
  identifier.putAndInsertString(DCM_StudyInstanceUID, uid.c_str());
  identifier.insertEmptyElement(DCM_PatientName);
  identifier.insertEmptyElement(DCM_PatientID);
  identifier.insertEmptyElement(DCM_PatientSex);
  identifier.insertEmptyElement(DCM_AccessionNumber);
  // The rest of the study's identity, which "convert" copies onto the pages.
  for (const std::string& keyword : STUDY_IDENTITY_FIELDS) {
    DcmTag tag;
    if (DcmTag::findTagFromName(keyword.c_str(), tag).bad()) throw std::logic_error("unknown keyword " + keyword);
    if (!identifier.tagExists(tag)) identifier.insertEmptyElement(tag);
  }
  return identifier;
}

// Writes the identifier, with every element the peer returned, as a Part 10 file in explicit
// VR little endian, by the library's writer: the template path never holds half a file. The
// identifier carries no SOP class or instance of its own; the file meta information names the
// generic file class and a new instance UID.
void write_template_file(const std::string& final_path, DcmDataset& identifier) {
  DcmFileFormat file(&identifier);  // a deep copy: the identifier stays the caller's
  DcmMetaInfo& meta = *file.getMetaInfo();
  meta.clear();
  std::unique_ptr<DcmMetaInfo> base_meta = vorlane::BaseConverter::_get_dicom_meta();
  dicom_io::move_elements(*base_meta, meta, "the file meta information");
  meta.putAndInsertString(DCM_MediaStorageSOPClassUID, UID_PrivateGenericFileSOPClass);
  meta.putAndInsertString(DCM_MediaStorageSOPInstanceUID, vorlane::generate_uid().c_str());
  meta.putAndInsertString(DCM_ImplementationClassUID, vorlane::RGB_SC_IMPL_CLASS_UID);
  vorlane::BaseConverter::_store_ds(platform::path_from_utf8(final_path), file);
}

// The StudyInstanceUID an answer names, without the padding of its value; empty when it has none.
std::string answered_study(DcmDataset& response_identifier) {
  OFString answered;
  if (response_identifier.findAndGetOFString(DCM_StudyInstanceUID, answered).bad()) return {};
  std::string text = answered.c_str();
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// A person name as a value, not as bytes: the spaces around each component and the empty
// components and component groups at the end do not count ("DOE^JOHN^^^" is "DOE^JOHN").
std::string person_name_value(const std::string& name) {
  auto split = [](const std::string& text, char separator) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      const std::size_t end = text.find(separator, start);
      parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) return parts;
      start = end + 1;
    }
  };
  auto join_without_empty_tail = [](std::vector<std::string> parts, char separator) {
    while (!parts.empty() && parts.back().empty()) parts.pop_back();
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i > 0 ? std::string(1, separator) : "") + parts[i];
    return joined;
  };
  std::vector<std::string> groups;
  for (const std::string& group : split(name, '=')) {
    std::vector<std::string> components;
    for (const std::string& component : split(group, '^')) {
      const std::size_t first = component.find_first_not_of(' ');
      components.push_back(first == std::string::npos
                               ? std::string()
                               : component.substr(first, component.find_last_not_of(' ') - first + 1));
    }
    groups.push_back(join_without_empty_tail(components, '^'));
  }
  return join_without_empty_tail(groups, '=');
}

// The patient an answer names, as PatientID and PatientName; blanks that pad a value do not
// count, and the name counts as a person name.
std::string patient_of(DcmDataset& answer) {
  auto value = [&](const DcmTagKey& tag) {
    OFString text;
    answer.findAndGetOFStringArray(tag, text);
    std::string trimmed = text.c_str();
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    return trimmed;
  };
  return "PatientID \"" + value(DCM_PatientID) + "\", PatientName \"" + person_name_value(value(DCM_PatientName)) +
         "\"";
}

}  // namespace

json::Value template_(const json::Value& data) {
  const std::string uid = read_study_uid(data);
  const net::PeerRecord peer = read_peer_record(data);
  DcmDataset identifier = build_query_identifier(uid);
  // The system cuts a path at a NUL: the file would be written and looked for elsewhere than
  // the result names. Such a job directory is refused before the peer is asked.
  if (const json::Value* path = request_object(data).find("path");
      path != nullptr && path->is_string() && path->as_string().find('\0') != std::string::npos) {
    throw std::runtime_error("request member \"path\" must not hold a NUL character");
  }

  // The job directory is read only where a file is written and at the end, as the host may
  // rely on a request without it still querying the peer.
  auto template_path = [&] { return require_path_text(data, "path") + "template," + uid + ".dcm"; };

  // The answers are kept until the exchange is over: only then is it known whether they agree
  // on the patient, and whether the peer refused the query after all.
  std::unique_ptr<DcmDataset> last_answer;
  std::vector<std::string> patients;  // each distinct patient answered, as the message names it
  const net::FindOutcome find = net::run_find(
      peer, identifier,
      [&](DcmDataset& response_identifier) {
        // A peer that ignores the query's StudyInstanceUID answers with other studies, or with
        // answers that name none; their identity must never become this study's template, or
        // the report's pages would carry another patient.
        const std::string answered = answered_study(response_identifier);
        if (answered.empty()) {
          platform::write_warning_line("The peer answered for study " + uid +
                                       " without a StudyInstanceUID; that answer is not kept");
          return;
        }
        if (answered != uid) {
          platform::write_warning_line("The peer answered for a study other than " + uid + "; that answer is not kept");
          return;
        }
        // A peer may answer in another set than asked for, and in any it knows; the patients
        // are compared once their names are in one set.
        dicom_json::recode_answer_texts(response_identifier);
        const std::string patient = patient_of(response_identifier);
        if (std::find(patients.begin(), patients.end(), patient) == patients.end()) patients.push_back(patient);
        last_answer = std::make_unique<DcmDataset>(response_identifier);
      },
      write_event_line, net::FindLimit{MOST_ANSWERS_FOR_A_STUDY, net::CancelReason::AnswersForStudy});

  // Pages made from either answer could carry the wrong patient: no template at all.
  if (patients.size() > 1) {
    std::string named;
    for (const std::string& patient : patients) named += (named.empty() ? "" : "; ") + patient;
    throw std::runtime_error("the peer answered study " + uid + " with different patients (" + named +
                             "); no template was written");
  }
  TemplateWrite write = TemplateWrite::NotTried;
  if (last_answer && writes_template(find)) {
    try {
      write_template_file(template_path(), *last_answer);
      write = TemplateWrite::Written;
    } catch (const std::exception& failure) {
      // The status is a fixed text the host compares; why the file is not there (a full disk, a
      // directory in the way, no permission) is for the person who reads the log.
      platform::write_warning_line(std::string(COULD_NOT_SAVE_STATUS) + ": " + failure.what());
      write = TemplateWrite::Failed;
    }
  }

  const std::string path = template_path();
  std::error_code error;
  const bool file_exists = std::filesystem::exists(std::filesystem::symlink_status(platform::path_from_utf8(path), error));

  json::Object result;
  result.set("status", template_status(find, write, file_exists));
  result.set("path", path);
  return result;
}

}  // namespace vorlane::commands
