// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_fixtures.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcuid.h>

namespace test_support {

namespace {

DcmTag tag_of(const std::string& keyword) {
  DcmTag tag;
  if (DcmTag::findTagFromName(keyword.c_str(), tag).bad()) throw std::runtime_error("unknown keyword " + keyword);
  return tag;
}

DcmItem& item_for(DcmFileFormat& file, const DcmTag& tag) {
  if (tag.getGroup() == 0x0002) return *file.getMetaInfo();
  return *file.getDataset();
}

DcmElement* find_element(DcmFileFormat& file, const std::string& keyword) {
  const DcmTag tag = tag_of(keyword);
  DcmElement* element = nullptr;
  if (item_for(file, tag).findAndGetElement(tag, element).bad()) return nullptr;
  return element;
}

void check(const OFCondition& condition, const std::string& what) {
  if (condition.bad()) throw std::runtime_error(what + ": " + condition.text());
}

}  // namespace

void write_template(const std::filesystem::path& path, const Attributes& attributes) {
  DcmFileFormat file;
  DcmDataset* dataset = file.getDataset();
  check(dataset->putAndInsertString(DCM_QueryRetrieveLevel, "STUDY"), "QueryRetrieveLevel");
  for (const auto& [keyword, value] : attributes) {
    check(dataset->putAndInsertString(tag_of(keyword), value.data(), static_cast<Uint32>(value.size())), keyword);
  }
  // A C-FIND answer has no SOP class of its own; the meta information names the query model.
  file.getMetaInfo()->putAndInsertString(DCM_MediaStorageSOPClassUID, UID_FINDStudyRootQueryRetrieveInformationModel);
  file.getMetaInfo()->putAndInsertString(DCM_MediaStorageSOPInstanceUID, "1.2.3.4.5");
  check(file.saveFile(path.c_str(), EXS_LittleEndianExplicit, EET_ExplicitLength, EGL_recalcGL, EPD_noChange, 0, 0,
                      EWM_updateMeta),
        "cannot write template " + path.string());
}

std::unique_ptr<DcmFileFormat> read_dicom(const std::filesystem::path& path) {
  auto file = std::make_unique<DcmFileFormat>();
  check(file->loadFile(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_fileOnly),
        "cannot read " + path.string());
  check(file->loadAllDataIntoMemory(), "cannot load " + path.string());
  return file;
}

std::optional<std::string> string_value(DcmFileFormat& file, const std::string& keyword) {
  DcmElement* element = find_element(file, keyword);
  if (element == nullptr) return std::nullopt;
  OFString value;
  if (element->getLength() == 0) return std::string();
  check(element->getOFStringArray(value), keyword);
  return std::string(value.c_str(), value.length());
}

std::string vr_of(DcmFileFormat& file, const std::string& keyword) {
  DcmElement* element = find_element(file, keyword);
  if (element == nullptr) return "";
  return DcmVR(element->getVR()).getVRName();
}

std::optional<std::vector<unsigned char>> raw_bytes(DcmFileFormat& file, const std::string& keyword) {
  DcmElement* element = find_element(file, keyword);
  if (element == nullptr) return std::nullopt;
  const Uint32 length = element->getLength();
  std::vector<unsigned char> bytes(length);
  if (length > 0) {
    Uint8* data = nullptr;
    if (element->getUint8Array(data).good() && data != nullptr) {
      bytes.assign(data, data + length);
    } else {
      char* text = nullptr;
      check(element->getString(text), keyword);
      bytes.assign(text, text + length);
    }
  }
  return bytes;
}

std::string utf8_value(DcmFileFormat& file, const std::string& keyword) {
  DcmFileFormat copy(file);
  check(copy.convertToUTF8(), "cannot decode the character set");
  return string_value(copy, keyword).value_or("");
}

std::vector<unsigned char> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

namespace {

std::string new_uid() {
  char uid[100];
  return dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
}

}  // namespace

void write_study_instance(const std::filesystem::path& path, const StudyIdentity& study) {
  DcmFileFormat file;
  DcmDataset& data = *file.getDataset();
  const auto put = [&data](const DcmTagKey& tag, const std::string& value) {
    if (data.putAndInsertString(tag, value.c_str()).bad()) throw std::runtime_error("cannot build a study instance");
  };
  const auto put_given = [&put](const DcmTagKey& tag, const std::string& value) {
    if (!value.empty()) put(tag, value);
  };
  put_given(DCM_SpecificCharacterSet, study.character_set);
  put(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  put(DCM_SOPInstanceUID, new_uid());
  put_given(DCM_StudyDate, study.study_date);
  put(DCM_StudyTime, study.study_time);
  put_given(DCM_AccessionNumber, study.accession);
  put(DCM_Modality, "OT");
  put_given(DCM_ReferringPhysicianName, study.referring_physician);
  put(DCM_ConversionType, "WSD");
  put_given(DCM_StudyDescription, study.description);
  put(DCM_PatientName, study.patient_name);
  put(DCM_PatientID, study.patient_id);
  put(DCM_PatientBirthDate, study.birth_date);
  put(DCM_PatientSex, study.patient_sex);
  put(DCM_StudyInstanceUID, study.study_uid);
  put(DCM_SeriesInstanceUID, new_uid());
  put(DCM_StudyID, study.study_id);
  put(DCM_SeriesNumber, "1");
  put(DCM_InstanceNumber, "1");
  put(DCM_SamplesPerPixel, "1");
  put(DCM_PhotometricInterpretation, "MONOCHROME2");
  const std::vector<Uint8> pixels(64, 0x80);
  const bool built = data.putAndInsertUint16(DCM_Rows, 8).good() && data.putAndInsertUint16(DCM_Columns, 8).good() &&
                     data.putAndInsertUint16(DCM_BitsAllocated, 8).good() &&
                     data.putAndInsertUint16(DCM_BitsStored, 8).good() && data.putAndInsertUint16(DCM_HighBit, 7).good() &&
                     data.putAndInsertUint16(DCM_PixelRepresentation, 0).good() &&
                     data.putAndInsertUint8Array(DCM_PixelData, pixels.data(), pixels.size()).good();
  if (!built || file.saveFile(path.c_str(), EXS_LittleEndianExplicit).bad()) {
    throw std::runtime_error("cannot write the study instance " + path.string());
  }
}

std::vector<Uint8> put_counting_image(DcmDataset& dataset, const std::string& instance_uid) {
  dataset.putAndInsertString(DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
  dataset.putAndInsertString(DCM_SOPInstanceUID, instance_uid.c_str());
  dataset.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  dataset.putAndInsertUint16(DCM_SamplesPerPixel, 1);
  dataset.putAndInsertUint16(DCM_Rows, 16);
  dataset.putAndInsertUint16(DCM_Columns, 16);
  dataset.putAndInsertUint16(DCM_BitsAllocated, 8);
  dataset.putAndInsertUint16(DCM_BitsStored, 8);
  dataset.putAndInsertUint16(DCM_HighBit, 7);
  dataset.putAndInsertUint16(DCM_PixelRepresentation, 0);
  std::vector<Uint8> pixels(256);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<Uint8>(i);
  return pixels;
}

}  // namespace test_support
