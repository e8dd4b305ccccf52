// SPDX-License-Identifier: GPL-2.0-or-later
#include "vorlane/base.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcspchrs.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrpn.h>
#include <dcmtk/dcmdata/dcvrui.h>

#include "dicom_io/elements.h"
#include "dicom_io/files.h"
#include "platform/os.h"
#include "text/paths.h"
#include "warning.h"
#include "document_file.h"
#include "output_files.h"
#include "vorlane/error.h"
#include "vorlane/file_names.h"
#include "vorlane/utils/uid.h"

namespace vorlane {

namespace {

namespace fs = std::filesystem;

// Values above this size are skipped over, not read, when a file is only checked.
constexpr Uint32 CHECK_MAX_READ_LENGTH = 1024;

void require(const OFCondition& condition, const std::string& what) {
  if (condition.bad()) throw Error(what + ": " + condition.text());
}


// The path as the platform writes it: separators in their preferred form, doubled
// separators and "." components removed.
std::string normal_path_form(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  normal.make_preferred();
  return text::utf8_of_path(normal);
}

// Local date and time of one clock reading: "%Y%m%d" and "%H%M%S.%f".
std::pair<std::string, std::string> local_date_and_time() {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(since_epoch.count() / 1000000);
  const long microseconds = static_cast<long>(since_epoch.count() % 1000000);
  const std::tm local = with_library_errors([&] { return platform::local_time(seconds); });
  char date[16];
  char time[32];
  std::strftime(date, sizeof date, "%Y%m%d", &local);
  std::snprintf(time, sizeof time, "%02d%02d%02d.%06ld", local.tm_hour, local.tm_min, local.tm_sec, microseconds);
  return {date, time};
}

// True when a text value needs a character set beyond the default repertoire to be read
// right: bytes above 0x7F, or the escape sequences of ISO 2022 code extensions.
bool needs_character_set(DcmObject& object) {
  if (object.ident() == EVR_SQ) {
    auto& sequence = static_cast<DcmSequenceOfItems&>(object);
    for (unsigned long i = 0; i < sequence.card(); ++i) {
      DcmItem* item = sequence.getItem(i);
      for (unsigned long j = 0; j < item->card(); ++j) {
        if (needs_character_set(*item->getElement(j))) return true;
      }
    }
    return false;
  }
  if (!object.isAffectedBySpecificCharacterSet()) return false;
  auto& element = static_cast<DcmElement&>(object);
  char* value = nullptr;
  if (element.getString(value).bad() || value == nullptr) return false;
  const Uint32 length = element.getLength();
  for (Uint32 i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte >= 0x80 || byte == 0x1B) return true;
  }
  return false;
}

std::string character_set_of(DcmItem& item) {
  OFString value;
  if (item.findAndGetOFStringArray(DCM_SpecificCharacterSet, value).bad()) return {};
  std::string text(value.c_str());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void copy_character_set(DcmItem& from, DcmItem& to) {
  DcmElement* element = nullptr;
  if (from.findAndGetElement(DCM_SpecificCharacterSet, element).bad()) return;
  dicom_io::insert_copy(to, *element, "SpecificCharacterSet");
}

// Copied text values must read the same in the output as in the template. An output that
// declares no character set takes the template's; one that declares its own gets the values
// converted into it when every character fits, and the template's declaration otherwise.
void keep_text_meaning(DcmDataset& template_ds, const std::vector<DcmTagKey>& copied, DcmDataset& output) {
  bool any_needs = false;
  for (const DcmTagKey& tag : copied) {
    DcmElement* element = nullptr;
    if (output.findAndGetElement(tag, element).good() && needs_character_set(*element)) {
      any_needs = true;
      break;
    }
  }
  if (!any_needs) return;

  const std::string template_charset = character_set_of(template_ds);
  // A template that declares nothing gives nothing better to declare.
  if (template_charset.empty()) return;

  if (!output.tagExists(DCM_SpecificCharacterSet)) {
    copy_character_set(template_ds, output);
    return;
  }
  const std::string output_charset = character_set_of(output);
  if (output_charset == template_charset) return;

  DcmSpecificCharacterSet converter;
  if (converter.selectCharacterSet(template_charset.c_str(), output_charset.c_str()).good()) {
    DcmItem converted;
    for (const DcmTagKey& tag : copied) {
      DcmElement* element = nullptr;
      if (output.findAndGetElement(tag, element).good()) {
        dicom_io::insert_copy(converted, *element, std::string(DcmTag(tag).getTagName()));
      }
    }
    if (converted.convertCharacterSet(converter).good()) {
      dicom_io::move_elements(converted, output, "a converted value");
      return;
    }
  }
  // Some character has no place in the output's character set: keep the values as they
  // were and declare the set they are written in.
  copy_character_set(template_ds, output);
}

}  // namespace

BaseConverter::BaseConverter(std::vector<std::string> fields) : repersonalisation_fields(std::move(fields)) {
  if (repersonalisation_fields.empty()) {
    repersonalisation_fields = {"PatientName", "PatientID", "PatientSex", "StudyInstanceUID"};
  }
}

std::unique_ptr<DcmMetaInfo> BaseConverter::_get_dicom_meta() {
  auto meta = std::make_unique<DcmMetaInfo>();
  const Uint8 version[2] = {0x00, 0x01};
  require(meta->putAndInsertUint8Array(DCM_FileMetaInformationVersion, version, 2),
          "cannot set FileMetaInformationVersion");
  require(meta->putAndInsertString(DCM_TransferSyntaxUID, UID_LittleEndianExplicitTransferSyntax),
          "cannot set TransferSyntaxUID");
  require(meta->putAndInsertString(DCM_ImplementationVersionName, "vorlane"), "cannot set ImplementationVersionName");
  return meta;
}

std::unique_ptr<DcmFileFormat> BaseConverter::_get_dicom_body(std::unique_ptr<DcmMetaInfo> meta) {
  auto file = std::make_unique<DcmFileFormat>();
  DcmMetaInfo* file_meta = file->getMetaInfo();
  // The elements of `meta` move over as they are.
  if (meta) with_library_errors([&] { dicom_io::move_elements(*meta, *file_meta, "the file meta information"); });

  DcmDataset* dataset = file->getDataset();
  const auto [date, time] = local_date_and_time();
  require(dataset->putAndInsertString(DCM_SOPInstanceUID, generate_uid().c_str()), "cannot set SOPInstanceUID");
  require(dataset->putAndInsertString(DCM_ContentDate, date.c_str()), "cannot set ContentDate");
  require(dataset->putAndInsertString(DCM_ContentTime, time.c_str()), "cannot set ContentTime");
  require(dataset->putAndInsertString(DCM_Modality, "DOC"), "cannot set Modality");
  require(dataset->putAndInsertString(DCM_ConversionType, "WSD"), "cannot set ConversionType");
  return file;
}

std::filesystem::path BaseConverter::_store_ds(const std::filesystem::path& store_path, DcmFileFormat& ds) {
  return with_library_errors([&] {
    platform::PendingFile pending(store_path);
    dicom_io::write_file(ds, pending);
    pending.publish();
    return store_path;
  });
}

std::vector<std::filesystem::path> BaseConverter::run(const std::filesystem::path& path_pdf,
                                                      const std::filesystem::path& path_template_dcm,
                                                      const std::string& suffix) {
  const fs::path directory = parent_directory(path_pdf);
  return run(path_pdf, path_template_dcm, suffix,
             [&](const std::string& name) { return directory / text::path_of_utf8(name); });
}

namespace {

// The name that the lock, the publishing record and the hidden files of a set of outputs
// share. They live in the outputs' own directory, so however a run spells the directory, its
// file name decides. FNV-1a: the same on every build, and of fixed length whatever the name.
std::string outputs_key(const fs::path& first_output) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : platform::utf8_of(first_output.filename())) {
    const auto byte = static_cast<unsigned char>(c);
    hash ^= (byte >= 'A' && byte <= 'Z') ? byte + ('a' - 'A') : byte;
    hash *= 0x100000001b3ull;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string key;
  for (int shift = 60; shift >= 0; shift -= 4) key.push_back(digits[(hash >> shift) & 15]);
  return key;
}

}  // namespace

std::unique_ptr<platform::NamedLock> lock_outputs(const fs::path& first_output) {
  const std::string name = ".vl-lock-" + outputs_key(first_output);
  // Said as such, not as the lock file that cannot be made there.
  const fs::path directory = parent_directory(first_output);
  std::error_code error;
  const fs::file_status status = fs::status(platform::system_file_name(directory), error);
  if (status.type() == fs::file_type::not_found) {
    throw Error("cannot write " + platform::utf8_of(first_output) + ": the output directory " +
                platform::utf8_of(directory) + " does not exist");
  }
  if (!error && !fs::is_directory(status)) {
    throw Error("cannot write " + platform::utf8_of(first_output) + ": " + platform::utf8_of(directory) +
                " is not a directory");
  }
  try {
    return std::make_unique<platform::NamedLock>(directory / name);
  } catch (const std::runtime_error& failure) {
    throw Error("cannot write " + platform::utf8_of(first_output) + ": " + failure.what());
  }
}

RunOutputs::RunOutputs(OutputNames names) {
  const fs::path first_output = names(0);
  lock_ = lock_outputs(first_output);
  const std::string key = outputs_key(first_output);
  publication_ = with_library_errors([&] {
    return std::make_unique<platform::Publication>(parent_directory(first_output) / (".vl-record-" + key),
                                                   ".vl-" + key + "-", std::move(names));
  });
}

RunOutputs::RunOutputs(const fs::path& only_output)
    : RunOutputs([only_output](std::size_t index) { return index == 0 ? only_output : fs::path(); }) {}

platform::PendingFile RunOutputs::create(const fs::path& target) const {
  return with_library_errors([&] { return publication_->create(target); });
}

void RunOutputs::add(std::size_t index, platform::PendingFile&& file) {
  with_library_errors([&] { publication_->add(index, std::move(file)); });
}

std::vector<fs::path> RunOutputs::publish() {
  return with_library_errors([&] { return publication_->publish(); });
}

namespace {

// What an instance of the study carries, Type 2: present, empty when unknown.
const std::vector<DcmTagKey> IDENTITY_ATTRIBUTES = {DCM_PatientName,         DCM_PatientID, DCM_PatientBirthDate,
                                                     DCM_PatientSex,          DCM_StudyDate, DCM_StudyTime,
                                                     DCM_AccessionNumber,     DCM_ReferringPhysicianName,
                                                     DCM_StudyID};

}  // namespace

void add_empty_attributes(DcmDataset& output, const std::vector<DcmTagKey>& keys) {
  for (const DcmTagKey& key : keys) {
    if (!output.tagExists(key)) require(output.insertEmptyElement(key), "cannot set " + std::string(DcmTag(key).getTagName()));
  }
}

void complete_identity(DcmDataset& output) {
  // Only the fields the converter lists come from the template; the study's other attributes
  // are there, empty, and a study the list leaves out is a new one rather than the template's.
  add_empty_attributes(output, IDENTITY_ATTRIBUTES);
  if (!output.tagExists(DCM_StudyInstanceUID)) {
    require(output.putAndInsertString(DCM_StudyInstanceUID, generate_uid().c_str()), "cannot set StudyInstanceUID");
  }
}

bool BaseConverter::check_valid_dcm(const std::filesystem::path& path) {
  // A Part 10 file begins with a preamble and "DICM"; anything else is no DICOM file here.
  // Large values are skipped over, not read: the file is only checked.
  return with_library_errors(
      [&] { return dicom_io::read_part10_file(path, "DICOM file", CHECK_MAX_READ_LENGTH) != nullptr; });
}

DcmFileFormat& BaseConverter::personalize_dcm(const std::filesystem::path& template_dcm_path, DcmFileFormat& pdf_dcm) {
  return personalize_dcm(template_dcm_path, pdf_dcm, {});
}

DcmFileFormat& BaseConverter::personalize_dcm(const std::filesystem::path& template_dcm_path, DcmFileFormat& pdf_dcm,
                                              const std::vector<std::string>& fields_when_present) {
  auto tag_of = [](const std::string& keyword) {
    DcmTag tag;
    if (DcmTag::findTagFromName(keyword.c_str(), tag).bad()) {
      throw Error("unknown attribute keyword \"" + keyword + "\" among the fields to personalise");
    }
    return tag;
  };
  // A wrong keyword fails before the template is read, whichever list holds it.
  for (const std::string& keyword : fields_when_present) tag_of(keyword);

  const std::unique_ptr<DcmFileFormat> template_file =
      with_library_errors([&] { return dicom_io::read_file(template_dcm_path, "template"); });
  DcmDataset& template_ds = *template_file->getDataset();
  DcmDataset& output = *pdf_dcm.getDataset();

  std::vector<DcmTagKey> copied;
  // A run personalises once for all its pages, so each warning comes once per run, and again
  // in the next run: a field named twice is reported once.
  std::set<std::string> reported;
  for (const std::string& keyword : repersonalisation_fields) {
    const DcmTag tag = tag_of(keyword);

    DcmElement* found = nullptr;
    std::unique_ptr<DcmElement> replacement;
    std::string warning;
    if (template_ds.findAndGetElement(tag, found).good()) {
      replacement.reset(static_cast<DcmElement*>(found->clone()));
      copied.push_back(tag);
    } else if (keyword.find("UID") != std::string::npos) {
      replacement = std::make_unique<DcmUniqueIdentifier>(DcmTag(tag, EVR_UI));
      replacement->putString(generate_uid().c_str());
      warning = "using randomly generated values!";
    } else {
      replacement = std::make_unique<DcmPersonName>(DcmTag(tag, EVR_PN));
      warning = "leaving the field empty!";
    }
    with_library_errors([&] { dicom_io::insert_owned(output, std::move(replacement), keyword); });
    const std::string text = keyword + " not found in DICOM " + normal_path_form(template_dcm_path) + ",\n" +
                             std::string(20, ' ') + warning;
    if (!warning.empty() && reported.insert(text).second) warn(text);
  }
  for (const std::string& keyword : fields_when_present) {
    // A field of both lists has been copied or filled in above, as the first list says.
    if (std::find(repersonalisation_fields.begin(), repersonalisation_fields.end(), keyword) !=
        repersonalisation_fields.end()) {
      continue;
    }
    const DcmTag tag = tag_of(keyword);
    DcmElement* found = nullptr;
    if (template_ds.findAndGetElement(tag, found).bad()) continue;
    with_library_errors([&] { dicom_io::insert_copy(output, *found, keyword); });
    copied.push_back(tag);
  }

  with_library_errors([&] { keep_text_meaning(template_ds, copied, output); });
  return pdf_dcm;
}

}  // namespace vorlane
