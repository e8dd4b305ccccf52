// SPDX-License-Identifier: GPL-2.0-or-later
// "convert": a PDF report becomes Secondary Capture files in the job directory, one per page,
// carrying the identity of the study whose template file the "template" command wrote.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/request.h"
#include "commands/study_identity.h"
#include "platform/console.h"
#include "platform/os.h"
#include "vorlane/error.h"
#include "vorlane/rgb_sc.h"

namespace vorlane::commands {

namespace {

// The optional member "transferSyntax": how the pages' pixels are stored, uncompressed when
// it is absent.
vorlane::PixelEncoding pixel_encoding(const json::Value& data) {
  const json::Value* member = request_object(data).find("transferSyntax");
  if (member == nullptr) return vorlane::PixelEncoding::uncompressed;
  const std::optional<vorlane::PixelEncoding> encoding =
      member->is_string() ? vorlane::pixel_encoding_of(member->as_string()) : std::nullopt;
  if (!encoding) {
    throw std::runtime_error(
        std::string("request member \"transferSyntax\" must be one of \"") +
        vorlane::transfer_syntax_uid(vorlane::PixelEncoding::uncompressed) + "\" (uncompressed, the default), \"" +
        vorlane::transfer_syntax_uid(vorlane::PixelEncoding::rle_lossless) + "\" (RLE Lossless) and \"" +
        vorlane::transfer_syntax_uid(vorlane::PixelEncoding::jpeg_ls_lossless) + "\" (JPEG-LS Lossless)");
  }
  return *encoding;
}

}  // namespace

json::Value convert(const json::Value& data) {
  const std::string document_path = require_path_text(data, "documentPath");
  const std::string path = require_path_text(data, "path");
  const std::string uid = require_study_key(data);
  const vorlane::PixelEncoding encoding = pixel_encoding(data);

  // The job directory is a text prefix: names are appended as they stand.
  const std::string template_file = path + "template," + uid + ".dcm";
  const std::filesystem::path template_path = platform::path_from_utf8(template_file);
  // The library converts a file that is no DICOM file as if there were no template: pages
  // without patient or study, which an archive refuses or files under nobody. A job's pages
  // are the study's or there are none, so such a template ends the run before anything is drawn.
  if (!vorlane::BaseConverter::check_valid_dcm(template_path)) {
    throw vorlane::Error("the template " + template_file + " is not a DICOM file: fetch it again with \"template\"");
  }
  vorlane::RgbScConverter converter(144, false, {}, encoding);

  // The pages are written straight under their names in the job directory: nothing is ever
  // written beside the document, and the converter keeps runs with the same names apart.
  std::string first_name;
  const std::vector<std::filesystem::path> written = converter.run(
      platform::path_from_utf8(document_path), template_path, ".dcm",
      [&](const std::string& name) {
        if (first_name.empty()) first_name = name;
        return platform::path_from_utf8(path + "converted," + uid + "," + name);
      },
      // Beside the default fields, the pages carry the rest of the study's identity that the
      // template holds: a page whose accession number or study date is empty contradicts its
      // study, and an archive that takes study attributes from its newest instance blanks them.
      STUDY_IDENTITY_FIELDS);
  if (written.empty()) throw vorlane::Error("the document " + document_path + " has no pages");

  json::Array converted;
  for (const std::filesystem::path& file : written) converted.emplace_back(platform::utf8_of(file));
  platform::write_diagnostic_line(first_name);
  return json::Object{{"status", ""}, {"path", std::move(converted)}};
}

}  // namespace vorlane::commands
