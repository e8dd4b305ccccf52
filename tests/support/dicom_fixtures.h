// SPDX-License-Identifier: GPL-2.0-or-later
// DICOM files for tests: templates built with DCMTK, and files read back with it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

namespace test_support {

// Attributes by data dictionary keyword with their raw values (bytes as they stand in the
// file, no character set conversion); an empty value is written as a present, empty element.
using Attributes = std::vector<std::pair<std::string, std::string>>;

// Writes a study-level template file (Part 10, explicit VR little endian) holding exactly
// `attributes` plus QueryRetrieveLevel "STUDY", as a C-FIND answer stored by the worker would.
void write_template(const std::filesystem::path& path, const Attributes& attributes);

// A study as a modality left it in the PACS, with the values the tests look for.
struct StudyIdentity {
  std::string character_set;  // SpecificCharacterSet; empty: none
  std::string patient_name;   // as stored, in `character_set`
  std::string patient_id;
  std::string patient_sex;
  std::string study_uid;
  std::string accession;      // empty: not written
  std::string study_date;     // empty: not written
  std::string description;    // empty: not written
  std::string birth_date = "19600101";
  std::string study_time = "101500";
  std::string referring_physician{};  // in `character_set`; empty: not written
  std::string study_id = "1";
};

// Writes one small Secondary Capture image of the study (Part 10, explicit VR little
// endian), as a modality would have sent it to the PACS.
void write_study_instance(const std::filesystem::path& path, const StudyIdentity& study);

// Puts into `dataset` a 16 x 16 monochrome Secondary Capture image of 8 bits whose pixels count
// from 0 to 255, all but its PixelData, and returns those pixels for the caller to encode.
std::vector<Uint8> put_counting_image(DcmDataset& dataset, const std::string& instance_uid);

// Reads a Part 10 file in full; throws when DCMTK cannot read it.
std::unique_ptr<DcmFileFormat> read_dicom(const std::filesystem::path& path);

// The value of the attribute named by `keyword` in the data set (or, for group 0002
// keywords, the file meta information) as DCMTK gives it, all values joined by "\";
// nullopt when the attribute is absent.
std::optional<std::string> string_value(DcmFileFormat& file, const std::string& keyword);

// The VR of the attribute as it stands in the file ("PN", "UI", ...); "" when absent.
std::string vr_of(DcmFileFormat& file, const std::string& keyword);

// Raw value bytes of the attribute, padding included; nullopt when absent.
std::optional<std::vector<unsigned char>> raw_bytes(DcmFileFormat& file, const std::string& keyword);

// The keyword's value decoded by DCMTK into UTF-8 according to the file's SpecificCharacterSet.
std::string utf8_value(DcmFileFormat& file, const std::string& keyword);

// The whole file as bytes.
std::vector<unsigned char> file_bytes(const std::filesystem::path& path);

}  // namespace test_support
