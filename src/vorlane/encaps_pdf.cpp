// SPDX-License-Identifier: GPL-2.0-or-later
#include "vorlane/encaps_pdf.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrobow.h>

#include "dicom_io/elements.h"
#include "dicom_io/files.h"
#include "document_file.h"
#include "output_files.h"
#include "text/paths.h"
#include "vorlane/error.h"
#include "vorlane/file_names.h"
#include "vorlane/utils/uid.h"
#include "platform/file_access.h"
#include "platform/os.h"

namespace vorlane {

namespace {

void require(const OFCondition& condition, const std::string& what) {
  if (condition.bad()) throw Error(what + ": " + condition.text());
}

// Readers accept a PDF whose "%PDF-" header comes after some leading bytes, within the first
// kilobyte; a file without one is not a PDF document, whatever its name.
constexpr std::size_t PDF_HEADER_WINDOW = 1024;

// The whole file as the value of an OB element, with one byte 00 appended when the number of
// bytes is odd. The bytes are read straight into the element's own buffer.
std::unique_ptr<DcmOtherByteOtherWord> read_document(const std::filesystem::path& path) {
  const platform::InputFile document = open_document_file(path, platform::NO_SIZE_LIMIT);
  const std::string name = platform::utf8_of(path);
  const std::uint64_t size = document.size();
  if (size >= 0xFFFFFFFEull) throw Error("cannot encapsulate " + name + ": the document is larger than 4 GB");
  const Uint32 length = static_cast<Uint32>(size) + (size % 2 == 0 ? 0 : 1);

  // Exactly the bytes the file had when it was opened: one cut short since is refused.
  auto read_into = [&](char* target, std::uint64_t offset, std::uint64_t count) {
    if (count == 0) return;
    std::size_t got = 0;
    try {
      got = document.read_at(offset, target, static_cast<std::size_t>(count));
    } catch (const platform::FileAccessError& error) {
      throw Error(error.what());
    }
    if (got != count) throw Error("cannot read " + name + ": the file was cut short while it was read");
  };
  // The header is looked at before the document's buffer is made: a file that is no PDF
  // costs a kilobyte, however large it is.
  char head[PDF_HEADER_WINDOW];
  const std::uint64_t head_size = std::min<std::uint64_t>(size, PDF_HEADER_WINDOW);
  read_into(head, 0, head_size);
  if (std::string_view(head, static_cast<std::size_t>(head_size)).find("%PDF-") == std::string_view::npos) {
    throw Error("cannot encapsulate " + name + ": not a PDF document (no \"%PDF-\" within its first " +
                std::to_string(PDF_HEADER_WINDOW) + " bytes)");
  }

  auto element = std::make_unique<DcmOtherByteOtherWord>(DcmTag(DCM_EncapsulatedDocument, EVR_OB));
  Uint8* buffer = nullptr;
  require(element->createUint8Array(length, buffer), "cannot hold " + name);
  std::memcpy(buffer, head, static_cast<std::size_t>(head_size));
  read_into(reinterpret_cast<char*>(buffer) + head_size, head_size, size - head_size);
  if (length != size) buffer[length - 1] = 0x00;
  return element;
}

}  // namespace

EncapsPdfConverter::EncapsPdfConverter(std::vector<std::string> repersonalisation_fields)
    : BaseConverter(std::move(repersonalisation_fields)) {}

std::unique_ptr<DcmMetaInfo> EncapsPdfConverter::_get_encapspdf_meta() {
  auto meta = _get_dicom_meta();
  require(meta->putAndInsertString(DCM_MediaStorageSOPClassUID, ENCAPS_PDF_MEDIA_SOP_CLASS_UID),
          "cannot set MediaStorageSOPClassUID");
  require(meta->putAndInsertString(DCM_ImplementationClassUID, ENCAPS_PDF_IMPL_CLASS_UID),
          "cannot set ImplementationClassUID");
  return meta;
}

std::unique_ptr<DcmFileFormat> EncapsPdfConverter::encapsulate_pdf(std::unique_ptr<DcmMetaInfo> file_meta,
                                                                   const std::filesystem::path& pdf_file_path) {
  auto file = _get_dicom_body(std::move(file_meta));
  DcmDataset* dataset = file->getDataset();
  require(dataset->putAndInsertString(DCM_SOPClassUID, ENCAPS_PDF_MEDIA_SOP_CLASS_UID), "cannot set SOPClassUID");

  dicom_io::insert_owned(*dataset, read_document(pdf_file_path), "EncapsulatedDocument");
  require(dataset->putAndInsertString(DCM_MIMETypeOfEncapsulatedDocument, "application/pdf"),
          "cannot set MIMETypeOfEncapsulatedDocument");
  require(dataset->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100"), "cannot set SpecificCharacterSet");
  return file;
}

std::vector<std::filesystem::path> EncapsPdfConverter::run(const std::filesystem::path& path_pdf,
                                                           const std::filesystem::path& path_template_dcm,
                                                           const std::string& suffix, const OutputPath& output_path) {
  return run(path_pdf, path_template_dcm, suffix, output_path, {});
}

std::vector<std::filesystem::path> EncapsPdfConverter::run(const std::filesystem::path& path_pdf,
                                                           const std::filesystem::path& path_template_dcm,
                                                           const std::string& suffix, const OutputPath& output_path,
                                                           const std::vector<std::string>& fields_when_present) {
  return with_library_errors([&]() -> std::vector<std::filesystem::path> {
    auto file = encapsulate_pdf(_get_encapspdf_meta(), path_pdf);
    const std::filesystem::path target = output_path(file_stem(path_pdf) + suffix);
    RunOutputs outputs(target);
    DcmDataset& dataset = *file->getDataset();

    const bool personalise = !is_empty_path(path_template_dcm) && check_valid_dcm(path_template_dcm);
    if (personalise) {
      personalize_dcm(path_template_dcm, *file, fields_when_present);
      complete_identity(dataset);
    }
    // Every instance belongs to a series; a PACS refuses a document that names none. Set after
    // personalisation, as for the Secondary Capture pages, so a template never overrides it.
    require(dataset.putAndInsertString(DCM_SeriesInstanceUID, generate_uid().c_str()), "cannot set SeriesInstanceUID");
    // The document is the series' one instance. It names the patient on its pages, as a
    // report does, and nothing here knows its title or kind.
    for (const auto& [key, value] : {std::pair{DCM_SeriesNumber, "1"}, std::pair{DCM_InstanceNumber, "1"},
                                     std::pair{DCM_BurnedInAnnotation, "YES"}}) {
      if (!dataset.tagExists(key)) require(dataset.putAndInsertString(key, value), "cannot set " + std::string(DcmTag(key).getTagName()));
    }
    add_empty_attributes(dataset, {DCM_Manufacturer, DCM_AcquisitionDateTime, DCM_DocumentTitle,
                                   DCM_ConceptNameCodeSequence});

    platform::PendingFile pending = outputs.create(target);
    dicom_io::write_file(*file, pending);
    outputs.add(0, std::move(pending));
    return outputs.publish();
  });
}

}  // namespace vorlane
