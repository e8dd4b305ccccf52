// SPDX-License-Identifier: GPL-2.0-or-later
// The Encapsulated PDF converter: the PDF's bytes wrapped unchanged in one DICOM object.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorlane/base.h"
#include "vorlane/export.h"

namespace vorlane {

class VORLANE_EXPORT EncapsPdfConverter : public BaseConverter {
 public:
  explicit EncapsPdfConverter(std::vector<std::string> repersonalisation_fields = {});

  using BaseConverter::run;
  std::vector<std::filesystem::path> run(const std::filesystem::path& path_pdf,
                                         const std::filesystem::path& path_template_dcm, const std::string& suffix,
                                         const OutputPath& output_path) override;

  // The same, and the object also carries those attributes of `fields_when_present` that the
  // template holds, with no warning for the others (see personalize_dcm).
  std::vector<std::filesystem::path> run(const std::filesystem::path& path_pdf,
                                         const std::filesystem::path& path_template_dcm, const std::string& suffix,
                                         const OutputPath& output_path,
                                         const std::vector<std::string>& fields_when_present);

  // The base file meta information plus the Encapsulated PDF SOP class and implementation
  // class UIDs.
  static std::unique_ptr<DcmMetaInfo> _get_encapspdf_meta();

  // A new data set that takes over `file_meta` and holds the document's bytes.
  std::unique_ptr<DcmFileFormat> encapsulate_pdf(std::unique_ptr<DcmMetaInfo> file_meta,
                                                 const std::filesystem::path& pdf_file_path);
};

}  // namespace vorlane
