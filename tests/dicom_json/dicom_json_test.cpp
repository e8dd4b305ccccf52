// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_json/dicom_json.h"

#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Adds an element with the given VR and raw value bytes (as they would stand in the file).
void add(DcmItem& item, const DcmTagKey& key, const char* vr, const std::string& raw) {
  DcmElement* element = nullptr;
  DcmTag tag(key, DcmVR(vr));
  ASSERT_TRUE(DcmItem::newDicomElementWithVR(element, tag).good());
  if (!raw.empty()) {
    ASSERT_TRUE(element->putString(raw.data(), static_cast<Uint32>(raw.size())).good());
  }
  ASSERT_TRUE(item.insert(element, true).good());  // the item owns it
}

std::string json_of(DcmItem& item) { return vorlane::json::serialize(vorlane::dicom_json::dataset_to_json(item)); }

// The serialised attribute alone, for a data set that holds one.
std::string attribute_json(DcmItem& item, const std::string& key) {
  const vorlane::json::Value match = vorlane::dicom_json::dataset_to_json(item);
  const vorlane::json::Value* attribute = match.get(key);
  return attribute == nullptr ? "<absent>" : vorlane::json::serialize(*attribute);
}

// A data set read from explicit VR little endian bytes, as a peer's identifier arrives.
struct RawElement {
  std::uint16_t group, element;
  std::string vr;
  std::string value;
};

std::string encode(const std::vector<RawElement>& elements) {
  std::string bytes;
  auto put16 = [&](std::uint32_t v) { bytes += static_cast<char>(v & 0xFF); bytes += static_cast<char>(v >> 8 & 0xFF); };
  for (const RawElement& e : elements) {
    put16(e.group);
    put16(e.element);
    bytes += e.vr;
    const bool long_form = e.vr == "OB" || e.vr == "OW" || e.vr == "UN" || e.vr == "SQ" || e.vr == "UT";
    if (long_form) {
      put16(0);
      put16(e.value.size() & 0xFFFF);
      put16(e.value.size() >> 16);
    } else {
      put16(e.value.size());
    }
    bytes += e.value;
  }
  return bytes;
}

bool read_dataset(const std::string& bytes, DcmDataset& dataset) {
  DcmInputBufferStream in;
  in.setBuffer(bytes.data(), bytes.size());
  in.setEos();
  dataset.transferInit();
  const OFCondition status = dataset.read(in, EXS_LittleEndianExplicit);
  dataset.transferEnd();
  return status.good();
}

TEST(DicomJson, MatchInTheJsonModel) {
  DcmDataset match;
  add(match, DCM_SpecificCharacterSet, "CS", "ISO_IR 100");
  add(match, DCM_PatientName, "PN", "M\xFCller^J\xFCrgen");
  add(match, DCM_PatientID, "LO", "ID-1 ");
  add(match, DCM_StudyDate, "DA", "20240101");
  add(match, DCM_StudyDescription, "LO", "");
  add(match, DCM_ModalitiesInStudy, "CS", "CT\\MR");
  add(match, DCM_QueryRetrieveLevel, "CS", "STUDY ");
  add(match, DCM_NumberOfStudyRelatedInstances, "IS", "12");
  add(match, DCM_PatientWeight, "DS", "72.5");
  add(match, DCM_StudyInstanceUID, "UI", std::string("1.2.3\0", 6));
  add(match, DCM_Rows, "US", "512");
  add(match, DcmTagKey(0x0020, 0x9165), "AT", "(0010,0010)");
  DcmElement* document = nullptr;
  ASSERT_TRUE(DcmItem::newDicomElementWithVR(document, DcmTag(DCM_EncapsulatedDocument, EVR_OB)).good());
  const Uint8 pdf[] = {'%', 'P', 'D', 'F'};
  ASSERT_TRUE(document->putUint8Array(pdf, sizeof pdf).good());
  ASSERT_TRUE(match.insert(document, true).good());

  auto* sequence = new DcmSequenceOfItems(DCM_ReferencedStudySequence);  // the data set owns it
  ASSERT_TRUE(match.insert(sequence, true).good());
  auto* item = new DcmItem();  // the sequence owns it
  ASSERT_TRUE(sequence->append(item).good());
  add(*item, DCM_ReferencedSOPInstanceUID, "UI", "1.2");
  add(*item, DCM_ReferencedSOPClassUID, "UI", "1.1");

  EXPECT_EQ(json_of(match),
            "{\"00080005\": {\"vr\": \"CS\", \"Value\": [\"ISO_IR 100\"]}, "
            "\"00080020\": {\"vr\": \"DA\", \"Value\": [\"20240101\"]}, "
            "\"00080052\": {\"vr\": \"CS\", \"Value\": [\"STUDY\"]}, "
            "\"00080061\": {\"vr\": \"CS\", \"Value\": [\"CT\", \"MR\"]}, "
            "\"00081030\": {\"vr\": \"LO\"}, "
            "\"00081110\": {\"vr\": \"SQ\", \"Value\": [{"
            "\"00081150\": {\"vr\": \"UI\", \"Value\": [\"1.1\"]}, "
            "\"00081155\": {\"vr\": \"UI\", \"Value\": [\"1.2\"]}}]}, "
            "\"00100010\": {\"vr\": \"PN\", \"Value\": [{\"Alphabetic\": \"M\\u00fcller^J\\u00fcrgen\"}]}, "
            "\"00100020\": {\"vr\": \"LO\", \"Value\": [\"ID-1\"]}, "
            "\"00101030\": {\"vr\": \"DS\", \"Value\": [72.5]}, "
            "\"0020000D\": {\"vr\": \"UI\", \"Value\": [\"1.2.3\"]}, "
            "\"00201208\": {\"vr\": \"IS\", \"Value\": [12]}, "
            "\"00209165\": {\"vr\": \"AT\", \"Value\": [\"00100010\"]}, "
            "\"00280010\": {\"vr\": \"US\", \"Value\": [512]}, "
            "\"00420011\": {\"vr\": \"OB\", \"InlineBinary\": \"JVBERg==\"}}");
}

struct TextCase {
  const char* vr;
  std::string raw;
  std::string expected;  // the serialised attribute
};

TEST(DicomJson, TextValuesByVr) {
  const TextCase cases[] = {
      // Numbers, and what is no valid number for its VR stays text.
      {"IS", "12", R"({"vr": "IS", "Value": [12]})"},
      {"IS", " +007 ", R"({"vr": "IS", "Value": [7]})"},
      {"IS", "-0", R"({"vr": "IS", "Value": [0]})"},
      {"IS", "1\\-2", R"({"vr": "IS", "Value": [1, -2]})"},
      {"IS", "123456789012345678901", R"({"vr": "IS", "Value": [123456789012345678901]})"},
      {"IS", "1.5", R"({"vr": "IS", "Value": ["1.5"]})"},
      {"IS", "abc", R"({"vr": "IS", "Value": ["abc"]})"},
      {"IS", "+", R"({"vr": "IS", "Value": ["+"]})"},
      {"DS", "72.5", R"({"vr": "DS", "Value": [72.5]})"},
      {"DS", "72", R"({"vr": "DS", "Value": [72]})"},
      {"DS", " -1.5e3\\.25\\5.", R"({"vr": "DS", "Value": [-1500.0, 0.25, 5.0]})"},
      {"DS", "+2E-2", R"({"vr": "DS", "Value": [0.02]})"},
      {"DS", "NaN", R"({"vr": "DS", "Value": ["NaN"]})"},
      {"DS", "inf", R"({"vr": "DS", "Value": ["inf"]})"},
      {"DS", "1e400", R"({"vr": "DS", "Value": ["1e400"]})"},
      {"DS", "1,5", R"({"vr": "DS", "Value": ["1,5"]})"},
      {"DS", ".", R"({"vr": "DS", "Value": ["."]})"},
      {"DS", "1e", R"({"vr": "DS", "Value": ["1e"]})"},
      {"DS", "0x10", R"({"vr": "DS", "Value": ["0x10"]})"},
      // Several values, empty ones as null; one empty value is no value.
      {"CS", "A\\\\B", R"({"vr": "CS", "Value": ["A", null, "B"]})"},
      {"CS", " ", R"({"vr": "CS"})"},
      {"CS", "\\", R"({"vr": "CS", "Value": [null, null]})"},
      {"SH", " X ", R"({"vr": "SH", "Value": ["X"]})"},
      // These never hold several values; their leading spaces count.
      {"LT", " a\\b ", R"({"vr": "LT", "Value": [" a\\b"]})"},
      {"ST", "a\\b", R"({"vr": "ST", "Value": ["a\\b"]})"},
      {"UT", "a\\b", R"({"vr": "UT", "Value": ["a\\b"]})"},
      {"UR", "http://x/a\\b", R"({"vr": "UR", "Value": ["http://x/a\\b"]})"},
      {"UC", "a\\b", R"({"vr": "UC", "Value": ["a", "b"]})"},
      // Person names: component groups, several names, empty groups left out.
      {"PN", "Doe^John ", R"({"vr": "PN", "Value": [{"Alphabetic": "Doe^John"}]})"},
      {"PN", "Doe^John\\Roe^Jane", R"({"vr": "PN", "Value": [{"Alphabetic": "Doe^John"}, {"Alphabetic": "Roe^Jane"}]})"},
      {"PN", "A=I=P", R"({"vr": "PN", "Value": [{"Alphabetic": "A", "Ideographic": "I", "Phonetic": "P"}]})"},
      {"PN", "=I", R"({"vr": "PN", "Value": [{"Ideographic": "I"}]})"},
      {"PN", "A==P", R"({"vr": "PN", "Value": [{"Alphabetic": "A", "Phonetic": "P"}]})"},
      {"PN", "A=I=P=X", R"({"vr": "PN", "Value": [{"Alphabetic": "A", "Ideographic": "I", "Phonetic": "P=X"}]})"},
      {"PN", "==", R"({"vr": "PN"})"},
      {"PN", "A\\", R"({"vr": "PN", "Value": [{"Alphabetic": "A"}, null]})"},
      {"AT", "(0010,0010)\\(7fe0,0010)", R"({"vr": "AT", "Value": ["00100010", "7FE00010"]})"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(c.vr) + " \"" + c.raw + "\"");
    DcmDataset match;
    add(match, DcmTagKey(0x0011, 0x1010), c.vr, c.raw);
    EXPECT_EQ(attribute_json(match, "00111010"), c.expected);
  }
}

TEST(DicomJson, BinaryAndNumericVrs) {
  DcmDataset match;
  const Uint8 bytes[] = {1, 2, 3, 4};
  const Uint16 words[] = {0x0102, 0xFFFF};
  const Float32 floats[] = {0.1f, -2.5f};
  const Float64 doubles[] = {0.1, 1e300};
  DcmElement* element = nullptr;
  auto insert = [&](const DcmTagKey& key, DcmEVR vr) {
    EXPECT_TRUE(DcmItem::newDicomElementWithVR(element, DcmTag(key, vr)).good());
    EXPECT_TRUE(match.insert(element, true).good());
  };
  insert(DcmTagKey(0x0011, 0x1001), EVR_OB); element->putUint8Array(bytes, 4);
  insert(DcmTagKey(0x0011, 0x1002), EVR_OW); element->putUint16Array(words, 2);
  insert(DcmTagKey(0x0011, 0x1003), EVR_UN); element->putUint8Array(bytes, 4);
  insert(DcmTagKey(0x0011, 0x1004), EVR_OF); element->putFloat32Array(floats, 1);
  insert(DcmTagKey(0x0011, 0x1005), EVR_OW);  // empty
  insert(DcmTagKey(0x0011, 0x1010), EVR_US); element->putUint16Array(words, 2);
  insert(DcmTagKey(0x0011, 0x1011), EVR_SS); element->putString("-32768\\5");
  insert(DcmTagKey(0x0011, 0x1012), EVR_UL); element->putString("4294967295");
  insert(DcmTagKey(0x0011, 0x1013), EVR_SL); element->putString("-2147483648");
  insert(DcmTagKey(0x0011, 0x1014), EVR_FL); element->putFloat32Array(floats, 2);
  insert(DcmTagKey(0x0011, 0x1015), EVR_FD); element->putFloat64Array(doubles, 2);
  insert(DcmTagKey(0x0011, 0x1016), EVR_UV); element->putString("18446744073709551615");
  insert(DcmTagKey(0x0011, 0x1017), EVR_SV); element->putString("-9223372036854775808");
  insert(DcmTagKey(0x0011, 0x1018), EVR_US);  // empty

  EXPECT_EQ(json_of(match),
            "{\"00111001\": {\"vr\": \"OB\", \"InlineBinary\": \"AQIDBA==\"}, "
            "\"00111002\": {\"vr\": \"OW\", \"InlineBinary\": \"AgH//w==\"}, "
            "\"00111003\": {\"vr\": \"UN\", \"InlineBinary\": \"AQIDBA==\"}, "
            "\"00111004\": {\"vr\": \"OF\", \"InlineBinary\": \"zczMPQ==\"}, "
            "\"00111005\": {\"vr\": \"OW\"}, "
            "\"00111010\": {\"vr\": \"US\", \"Value\": [258, 65535]}, "
            "\"00111011\": {\"vr\": \"SS\", \"Value\": [-32768, 5]}, "
            "\"00111012\": {\"vr\": \"UL\", \"Value\": [4294967295]}, "
            "\"00111013\": {\"vr\": \"SL\", \"Value\": [-2147483648]}, "
            "\"00111014\": {\"vr\": \"FL\", \"Value\": [0.1, -2.5]}, "
            "\"00111015\": {\"vr\": \"FD\", \"Value\": [0.1, 1e+300]}, "
            "\"00111016\": {\"vr\": \"UV\", \"Value\": [18446744073709551615]}, "
            "\"00111017\": {\"vr\": \"SV\", \"Value\": [-9223372036854775808]}, "
            "\"00111018\": {\"vr\": \"US\"}}");
}

struct CharsetCase {
  std::string charset;  // empty: no SpecificCharacterSet at all
  std::string raw_name;
  std::string expected_name;  // serialised PN value
};

TEST(DicomJson, TextsAreDecodedPerSpecificCharacterSet) {
  const CharsetCase cases[] = {
      {"ISO_IR 100", "M\xFCller^J\xFCrgen", R"([{"Alphabetic": "M\u00fcller^J\u00fcrgen"}])"},
      {"ISO_IR 192", "M\xC3\xBCller", R"([{"Alphabetic": "M\u00fcller"}])"},
      {"ISO_IR 144", "\xB8\xD2\xD0\xDD", R"([{"Alphabetic": "\u0418\u0432\u0430\u043d"}])"},
      {"\\ISO 2022 IR 87",
       "Yamada^Tarou=\x1B$B;3ED\x1B(B^\x1B$BB@O:\x1B(B=\x1B$B$d$^$@\x1B(B^\x1B$B$?$m$&\x1B(B",
       R"([{"Alphabetic": "Yamada^Tarou", "Ideographic": "\u5c71\u7530^\u592a\u90ce", )"
       R"("Phonetic": "\u3084\u307e\u3060^\u305f\u308d\u3046"}])"},
      // Bytes that the declared (or default) repertoire cannot hold come out as U+FFFD.
      {"", "M\xFCller", R"([{"Alphabetic": "M\ufffdller"}])"},
      {"ISO_IR 192", "M\xFCller\xC3", R"([{"Alphabetic": "M\ufffdller\ufffd"}])"},
      {"ISO_IR 192", "\xED\xA0\x80", R"([{"Alphabetic": "\ufffd\ufffd\ufffd"}])"},
      {"ISO_IR 999", "M\xFCller", R"([{"Alphabetic": "M\ufffdller"}])"},
  };
  for (const CharsetCase& c : cases) {
    SCOPED_TRACE(c.charset + " " + c.expected_name);
    DcmDataset match;
    if (!c.charset.empty()) add(match, DCM_SpecificCharacterSet, "CS", c.charset);
    add(match, DCM_PatientName, "PN", c.raw_name);
    const vorlane::json::Value result = vorlane::dicom_json::dataset_to_json(match);
    const vorlane::json::Value* name = result.get("00100010");
    ASSERT_NE(name, nullptr);
    ASSERT_NE(name->get("Value"), nullptr);
    EXPECT_EQ(vorlane::json::serialize(*name->get("Value")), c.expected_name);
  }
}

TEST(DicomJson, NestedItemsInheritOrDeclareTheirCharacterSet) {
  DcmDataset match;
  add(match, DCM_SpecificCharacterSet, "CS", "ISO_IR 100");
  auto* sequence = new DcmSequenceOfItems(DCM_ReferencedPatientSequence);  // the data set owns it
  ASSERT_TRUE(match.insert(sequence, true).good());
  auto* inheriting = new DcmItem();  // the sequence owns both items
  auto* declaring = new DcmItem();
  ASSERT_TRUE(sequence->append(inheriting).good());
  ASSERT_TRUE(sequence->append(declaring).good());
  ASSERT_TRUE(sequence->append(new DcmItem()).good());
  add(*inheriting, DCM_PatientName, "PN", "J\xFCrgen");
  add(*declaring, DCM_SpecificCharacterSet, "CS", "ISO_IR 192");
  add(*declaring, DCM_PatientName, "PN", "J\xC3\xBCrgen");
  auto* empty_sequence = new DcmSequenceOfItems(DCM_ReferencedStudySequence);
  ASSERT_TRUE(match.insert(empty_sequence, true).good());

  EXPECT_EQ(json_of(match),
            "{\"00080005\": {\"vr\": \"CS\", \"Value\": [\"ISO_IR 100\"]}, "
            "\"00081110\": {\"vr\": \"SQ\"}, "
            "\"00081120\": {\"vr\": \"SQ\", \"Value\": ["
            "{\"00100010\": {\"vr\": \"PN\", \"Value\": [{\"Alphabetic\": \"J\\u00fcrgen\"}]}}, "
            "{\"00080005\": {\"vr\": \"CS\", \"Value\": [\"ISO_IR 192\"]}, "
            "\"00100010\": {\"vr\": \"PN\", \"Value\": [{\"Alphabetic\": \"J\\u00fcrgen\"}]}}, "
            "{}]}}");
}

TEST(DicomJson, ThousandsOfAttributesInAscendingOrder) {
  DcmDataset match;
  for (Uint16 element = 0x1000; element < 0x1000 + 5000; ++element)
    add(match, DcmTagKey(0x0019, element), "LO", std::string("v").append(std::to_string(element)));
  const vorlane::json::Value result = vorlane::dicom_json::dataset_to_json(match);
  const auto& members = result.as_object().members();
  ASSERT_EQ(members.size(), 5000u);
  EXPECT_EQ(members.front().first, "00191000");
  EXPECT_EQ(members.back().first, "00192387");
  for (std::size_t i = 1; i < members.size(); ++i) ASSERT_LT(members[i - 1].first, members[i].first);
}

// Values whose length does not fit their VR, as a careless peer may send them.
TEST(DicomJson, WrongLengthValuesDoNotBreakTheMatch) {
  DcmDataset match;
  ASSERT_TRUE(read_dataset(encode({{0x0010, 0x0010, "PN", "Doe"},
                                   {0x0011, 0x1010, "US", std::string("\x01\x02\x03", 3)},
                                   {0x0011, 0x1011, "AT", std::string("\x10\x00\x10\x00\x20\x00", 6)},
                                   {0x0011, 0x1012, "FD", std::string("\x00\x00\x00\x00\x00", 5)},
                                   {0x0011, 0x1013, "SL", std::string("\x01", 1)},
                                   {0x0011, 0x1014, "OW", std::string("\x01\x02\x03", 3)},
                                   {0x0011, 0x1015, "DS", "12a"},
                                   {0x0020, 0x000D, "UI", "1.2"}}),
                           match));
  const vorlane::json::Value result = vorlane::dicom_json::dataset_to_json(match);
  EXPECT_EQ(vorlane::json::serialize(*result.get("00100010")), R"({"vr": "PN", "Value": [{"Alphabetic": "Doe"}]})");
  EXPECT_EQ(vorlane::json::serialize(*result.get("00111015")), R"({"vr": "DS", "Value": ["12a"]})");
  EXPECT_EQ(vorlane::json::serialize(*result.get("0020000D")), R"({"vr": "UI", "Value": ["1.2"]})");
  for (const char* key : {"00111010", "00111011", "00111012", "00111013", "00111014"}) {
    SCOPED_TRACE(key);
    const vorlane::json::Value* attribute = result.get(key);
    ASSERT_NE(attribute, nullptr);
    EXPECT_TRUE(attribute->get("vr")->is_string());
  }
  // Whole values that fit are kept.
  EXPECT_EQ(vorlane::json::serialize(result.get("00111010")->get("Value")->as_array().at(0)), "513");
  EXPECT_EQ(vorlane::json::serialize(*result.get("00111011")), R"({"vr": "AT", "Value": ["00100010"]})");
}

// Undefined lengths: an unknown attribute holding items, and encapsulated pixel data.
TEST(DicomJson, UndefinedLengthValuesFromAPeer) {
  std::string bytes;
  auto put16 = [&](std::uint32_t v) { bytes += static_cast<char>(v & 0xFF); bytes += static_cast<char>(v >> 8 & 0xFF); };
  auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
  put16(0x0011); put16(0x1001); bytes += "UN"; put16(0); put32(0xFFFFFFFF);
  put16(0xFFFE); put16(0xE000); put32(0xFFFFFFFF);  // items inside are implicit VR
  put16(0x0010); put16(0x0020); put32(2); bytes += "AB";
  put16(0xFFFE); put16(0xE00D); put32(0);
  put16(0xFFFE); put16(0xE0DD); put32(0);
  put16(0x7FE0); put16(0x0010); bytes += "OB"; put16(0); put32(0xFFFFFFFF);
  put16(0xFFFE); put16(0xE000); put32(0);
  put16(0xFFFE); put16(0xE000); put32(4); bytes += "\x01\x02\x03\x04";
  put16(0xFFFE); put16(0xE0DD); put32(0);
  DcmDataset match;
  ASSERT_TRUE(read_dataset(bytes, match));
  EXPECT_EQ(json_of(match),
            "{\"00111001\": {\"vr\": \"SQ\", \"Value\": [{\"00100020\": {\"vr\": \"LO\", \"Value\": [\"AB\"]}}]}, "
            "\"7FE00010\": {\"vr\": \"OB\"}}");
}

// Mutated encodings of a match with every kind of value: whatever DCMTK makes of the bytes,
// the conversion must hold and give text the writer can put out.
TEST(DicomJson, MutatedMatchesConvertWithoutFault) {
  DcmDataset original;
  add(original, DCM_SpecificCharacterSet, "CS", "ISO_IR 100");
  add(original, DCM_PatientName, "PN", "M\xFCller^J\xFCrgen=Ideo=Phon\\Doe");
  add(original, DCM_ModalitiesInStudy, "CS", "CT\\MR");
  add(original, DCM_NumberOfStudyRelatedInstances, "IS", "12\\x");
  add(original, DCM_PatientWeight, "DS", "72.5\\1e3");
  add(original, DCM_Rows, "US", "512\\7");
  add(original, DcmTagKey(0x0020, 0x9165), "AT", "(0010,0010)");
  add(original, DcmTagKey(0x0011, 0x1010), "FD", "0.5");
  add(original, DcmTagKey(0x0011, 0x1011), "OB", "");
  auto* sequence = new DcmSequenceOfItems(DCM_ReferencedStudySequence);  // the data set owns it
  ASSERT_TRUE(original.insert(sequence, true).good());
  auto* item = new DcmItem();  // the sequence owns it
  ASSERT_TRUE(sequence->append(item).good());
  add(*item, DCM_SpecificCharacterSet, "CS", "ISO_IR 192");
  add(*item, DCM_ReferencedSOPInstanceUID, "UI", "1.2");

  std::vector<char> buffer(4096);
  DcmOutputBufferStream out(buffer.data(), buffer.size());
  original.transferInit();
  ASSERT_TRUE(original.write(out, EXS_LittleEndianExplicit, EET_UndefinedLength, nullptr).good());
  original.transferEnd();
  void* written = nullptr;
  offile_off_t length = 0;
  out.flushBuffer(written, length);
  const std::string encoded(static_cast<const char*>(written), static_cast<std::size_t>(length));

  OFLog::configure(OFLogger::FATAL_LOG_LEVEL);  // DCMTK's complaints about every mutation
  std::mt19937 random(20240101);
  int parsed = 0;
  for (int round = 0; round < 500; ++round) {
    std::string bytes = encoded;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i) bytes[random() % bytes.size()] = static_cast<char>(random() % 256);
    if (random() % 8 == 0) bytes.resize(random() % bytes.size());
    // What does not parse never reaches the conversion: the network layer drops it.
    DcmDataset match;
    if (!read_dataset(bytes, match)) continue;
    ++parsed;
    const vorlane::json::Value converted = vorlane::dicom_json::dataset_to_json(match);
    const std::string text = vorlane::json::serialize(converted);
    ASSERT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << "round " << round;
  }
  EXPECT_GT(parsed, 100);
  OFLog::configure(OFLogger::WARN_LOG_LEVEL);
}

}  // namespace
