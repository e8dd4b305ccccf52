// SPDX-License-Identifier: GPL-2.0-or-later
// The converter base: the DICOM file skeleton shared by both converters, personalisation from
// a template file, Part 10 writing and the check whether a file is DICOM at all.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include "vorlane/export.h"

namespace vorlane {

class VORLANE_EXPORT BaseConverter {
 public:
  // An empty list stands for the default list: PatientName, PatientID, PatientSex,
  // StudyInstanceUID.
  explicit BaseConverter(std::vector<std::string> repersonalisation_fields = {});
  virtual ~BaseConverter() = default;

  // The final path of the output that a converter names `file_name` ("report_1.dcm"). Names
  // are UTF-8 text on every system: the PDF's stem and `suffix` as given.
  using OutputPath = std::function<std::filesystem::path(const std::string& file_name)>;

  // Converts the PDF at `path_pdf`, personalised from the template at `path_template_dcm`
  // when that is a DICOM file, writes the files beside the PDF and returns their paths.
  // `suffix` is UTF-8 text.
  std::vector<std::filesystem::path> run(const std::filesystem::path& path_pdf,
                                         const std::filesystem::path& path_template_dcm = {},
                                         const std::string& suffix = ".dcm");

  // The same, each file written at `output_path(its name)` instead. The files appear only
  // once all are written; a run that fails leaves every name as it was.
  virtual std::vector<std::filesystem::path> run(const std::filesystem::path& path_pdf,
                                                 const std::filesystem::path& path_template_dcm,
                                                 const std::string& suffix, const OutputPath& output_path) = 0;

  // File meta information with FileMetaInformationVersion, TransferSyntaxUID (explicit VR
  // little endian) and ImplementationVersionName.
  static std::unique_ptr<DcmMetaInfo> _get_dicom_meta();

  // A new data set that takes over `meta`: SOPInstanceUID (new), ContentDate, ContentTime,
  // Modality and ConversionType, explicit VR little endian.
  static std::unique_ptr<DcmFileFormat> _get_dicom_body(std::unique_ptr<DcmMetaInfo> meta);

  // Writes `ds` as a Part 10 file at `store_path`, replacing an existing file atomically,
  // and returns `store_path`.
  static std::filesystem::path _store_ds(const std::filesystem::path& store_path, DcmFileFormat& ds);

  // True when the file reads as DICOM, false when the reader declares it not DICOM; a path
  // that cannot be opened throws.
  static bool check_valid_dcm(const std::filesystem::path& path);

  // Copies the attributes of `repersonalisation_fields` from the template into `pdf_dcm`,
  // filling in (with a warning) those the template lacks, and returns `pdf_dcm`.
  DcmFileFormat& personalize_dcm(const std::filesystem::path& template_dcm_path, DcmFileFormat& pdf_dcm);

  // The same, and then copies each attribute of `fields_when_present` (data dictionary
  // keywords, "AccessionNumber") that the template holds, its whole element, an empty value
  // included. One the template lacks is neither filled in nor warned about: a template made by
  // an older query may lack them all, and what an output carries without a value the converter
  // decides (present and empty for the patient's and study's attributes). The SpecificCharacterSet
  // then fits the values of both lists. A keyword in both lists is copied, or filled in and
  // warned about, as `repersonalisation_fields` says.
  DcmFileFormat& personalize_dcm(const std::filesystem::path& template_dcm_path, DcmFileFormat& pdf_dcm,
                                 const std::vector<std::string>& fields_when_present);

  std::vector<std::string> repersonalisation_fields;
};

}  // namespace vorlane
