#include "vorlane/encaps_pdf.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <stdexcept>
#include <utility>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrobow.h>

#include "vorlane/file_names.h"
#include "vorlane/utils/uid.h"

namespace vorlane {

namespace {

void require(const OFCondition& condition, const std::string& what) {
  if (condition.bad()) throw std::runtime_error(what + ": " + condition.text());
}

// The whole file as the value of an OB element, with one byte 00 appended when the number of
// bytes is odd. The bytes are read straight into the element's own buffer.
DcmOtherByteOtherWord* read_document(const std::filesystem::path& path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    throw std::runtime_error("cannot read " + path.string() + ": it is a directory");
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  const std::streamoff size = in.tellg();
  if (size < 0) throw std::runtime_error("cannot read " + path.string() + ": not a regular file");
  if (static_cast<unsigned long long>(size) >= 0xFFFFFFFEull) {
    throw std::runtime_error("cannot encapsulate " + path.string() + ": the document is larger than 4 GB");
  }
  const Uint32 length = static_cast<Uint32>(size) + (size % 2 == 0 ? 0 : 1);

  auto element = std::make_unique<DcmOtherByteOtherWord>(DcmTag(DCM_EncapsulatedDocument, EVR_OB));
  Uint8* buffer = nullptr;
  require(element->createUint8Array(length, buffer), "cannot hold " + path.string());
  if (size > 0) {
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(buffer), size)) {
      throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
    }
  }
  if (length != size) buffer[length - 1] = 0x00;
  return element.release();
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

  DcmOtherByteOtherWord* document = read_document(pdf_file_path);
  // The data set takes ownership of the document element.
  const OFCondition inserted = dataset->insert(document, OFTrue);
  if (inserted.bad()) {
    delete document;
    require(inserted, "cannot set EncapsulatedDocument");
  }
  require(dataset->putAndInsertString(DCM_MIMETypeOfEncapsulatedDocument, "application/pdf"),
          "cannot set MIMETypeOfEncapsulatedDocument");
  require(dataset->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100"), "cannot set SpecificCharacterSet");
  return file;
}

std::vector<std::filesystem::path> EncapsPdfConverter::run(const std::filesystem::path& path_pdf,
                                                           const std::filesystem::path& path_template_dcm,
                                                           const std::string& suffix) {
  auto file = encapsulate_pdf(_get_encapspdf_meta(), path_pdf);

  if (!is_empty_path(path_template_dcm) && check_valid_dcm(path_template_dcm)) personalize_dcm(path_template_dcm, *file);
  // Every instance belongs to a series; a PACS refuses a document that names none. Set after
  // personalisation, as for the Secondary Capture pages, so a template never overrides it.
  require(file->getDataset()->putAndInsertString(DCM_SeriesInstanceUID, generate_uid().c_str()),
          "cannot set SeriesInstanceUID");

  const std::filesystem::path output = parent_directory(path_pdf) / (file_stem(path_pdf) + suffix);
  return {_store_ds(output, *file)};
}

}  // namespace vorlane
