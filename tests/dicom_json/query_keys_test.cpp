// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_json/query_keys.h"
#include "dicom_json/dicom_json.h"

#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcwcache.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

DcmDataset identifier_for(const std::string& tags_json) {
  DcmDataset identifier;
  vorlane::dicom_json::add_query_keys(vorlane::json::parse(tags_json), identifier);
  return identifier;
}

DcmElement* element_of(DcmDataset& identifier, const DcmTagKey& tag) {
  DcmElement* element = nullptr;
  if (identifier.findAndGetElement(tag, element).bad()) return nullptr;
  return element;
}

// The element's value bytes as they will go on the wire (text VRs only).
std::string raw_text(DcmDataset& identifier, const DcmTagKey& tag) {
  DcmElement* element = element_of(identifier, tag);
  if (element == nullptr) return "<absent>";
  char* data = nullptr;
  Uint32 length = 0;
  if (element->getString(data, length).bad() || data == nullptr) return {};
  return std::string(data, length);
}

struct TextKeyCase {
  std::string tags;
  DcmTagKey tag;
  std::string vr;
  std::string stored;
};

TEST(QueryKeys, KeysByTagOrKeywordWithEveryKindOfValue) {
  const TextKeyCase cases[] = {
      {R"({"00100010": {"vr": "PN", "value": "DOE*"}})", DCM_PatientName, "PN", "DOE*"},
      {R"({"0020000d": {"vr": "UI", "value": "1.2.3"}})", DCM_StudyInstanceUID, "UI", "1.2.3"},
      {R"({"PatientID": {"vr": "LO", "value": ""}})", DCM_PatientID, "LO", ""},
      {R"({"StudyDate": {"vr": "DA", "value": null}})", DCM_StudyDate, "DA", ""},
      {R"({"00201206": {"vr": "IS", "value": 42}})", DCM_NumberOfStudyRelatedSeries, "IS", "42"},
      {R"({"00101030": {"vr": "DS", "value": 72.5}})", DCM_PatientWeight, "DS", "72.5"},
      {R"({"00101030": {"vr": "DS", "value": 2e0}})", DCM_PatientWeight, "DS", "2"},
      {R"({"00080061": {"vr": "CS", "value": ["CT", "MR"]}})", DCM_ModalitiesInStudy, "CS", "CT\\MR"},
      {R"({"00080061": {"vr": "CS", "value": ["CT", null, 3]}})", DCM_ModalitiesInStudy, "CS", "CT\\\\3"},
      {R"({"00080061": {"vr": "CS", "value": []}})", DCM_ModalitiesInStudy, "CS", ""},
      {R"({"00080061": {"vr": "CS", "value": "CT\\MR"}})", DCM_ModalitiesInStudy, "CS", "CT\\MR"},
      // The host's VR counts, not the dictionary's.
      {R"({"00100020": {"vr": "SH", "value": "X"}})", DCM_PatientID, "SH", "X"},
  };
  for (const TextKeyCase& c : cases) {
    SCOPED_TRACE(c.tags);
    DcmDataset identifier = identifier_for(c.tags);
    EXPECT_EQ(identifier.card(), 1u);
    DcmElement* element = element_of(identifier, c.tag);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(DcmVR(element->getVR()).getVRName(), c.vr);
    EXPECT_EQ(raw_text(identifier, c.tag), c.stored);
  }
}

TEST(QueryKeys, NumericTagAndEmptyBinaryValues) {
  DcmDataset identifier = identifier_for(R"({
      "00280010": {"vr": "US", "value": [512, 65535]},
      "00181310": {"vr": "SS", "value": "-3\\4"},
      "00209165": {"vr": "AT", "value": ["00100010", "0020000D"]},
      "00186011": {"vr": "SQ", "value": ""},
      "7FE00010": {"vr": "OW", "value": null},
      "00420011": {"vr": "OB", "value": []}})");
  EXPECT_EQ(identifier.card(), 6u);

  Uint16 rows = 0;
  EXPECT_TRUE(identifier.findAndGetUint16(DCM_Rows, rows, 0).good());
  EXPECT_EQ(rows, 512);
  EXPECT_TRUE(identifier.findAndGetUint16(DCM_Rows, rows, 1).good());
  EXPECT_EQ(rows, 65535);
  Sint16 signed_value = 0;
  EXPECT_TRUE(identifier.findAndGetSint16(DcmTagKey(0x0018, 0x1310), signed_value, 0).good());
  EXPECT_EQ(signed_value, -3);

  DcmElement* pointer = element_of(identifier, DcmTagKey(0x0020, 0x9165));
  ASSERT_NE(pointer, nullptr);
  DcmTagKey first, second;
  EXPECT_TRUE(pointer->getTagVal(first, 0).good());
  EXPECT_TRUE(pointer->getTagVal(second, 1).good());
  EXPECT_EQ(first, DCM_PatientName);
  EXPECT_EQ(second, DCM_StudyInstanceUID);

  DcmSequenceOfItems* sequence = nullptr;
  ASSERT_TRUE(identifier.findAndGetSequence(DcmTagKey(0x0018, 0x6011), sequence).good());
  EXPECT_EQ(sequence->card(), 0u);
  EXPECT_EQ(element_of(identifier, DCM_PixelData)->getLength(), 0u);
  EXPECT_EQ(element_of(identifier, DCM_EncapsulatedDocument)->getLength(), 0u);
}

// The identifier must also survive the trip to the peer: written and read back by DCMTK.
TEST(QueryKeys, IdentifierReadsBackAfterEncoding) {
  DcmDataset identifier = identifier_for(R"({
      "SpecificCharacterSet": {"vr": "CS", "value": "ISO_IR 100"},
      "PatientName": {"vr": "PN", "value": "M\u00fcller*"},
      "00080061": {"vr": "CS", "value": ["CT", "MR"]},
      "00081110": {"vr": "SQ", "value": ""},
      "00280010": {"vr": "US", "value": 7}})");
  for (E_TransferSyntax syntax : {EXS_LittleEndianExplicit, EXS_LittleEndianImplicit}) {
    std::vector<char> buffer(4096);
    DcmOutputBufferStream out(buffer.data(), buffer.size());
    identifier.transferInit();
    ASSERT_TRUE(identifier.write(out, syntax, EET_ExplicitLength, nullptr).good());
    identifier.transferEnd();
    void* bytes = nullptr;
    offile_off_t length = 0;
    out.flushBuffer(bytes, length);

    DcmInputBufferStream in;
    in.setBuffer(bytes, length);
    in.setEos();
    DcmDataset read_back;
    read_back.transferInit();
    ASSERT_TRUE(read_back.read(in, syntax).good());
    read_back.transferEnd();
    EXPECT_EQ(read_back.card(), 5u);
    EXPECT_EQ(raw_text(read_back, DCM_PatientName), "M\xFCller*");
    EXPECT_EQ(raw_text(read_back, DCM_ModalitiesInStudy), "CT\\MR");
  }
}

struct CharsetCase {
  std::string tags;
  std::string stored_name;  // bytes of PatientName
};

TEST(QueryKeys, TextsAreEncodedInTheDeclaredCharacterSet) {
  const CharsetCase cases[] = {
      {R"({"00080005": {"vr": "CS", "value": "ISO_IR 100"}, "00100010": {"vr": "PN", "value": "M\u00fcller"}})",
       "M\xFCller"},
      // The declaration may come after the values it governs.
      {R"({"00100010": {"vr": "PN", "value": "M\u00fcller^J\u00fcrgen"}, "SpecificCharacterSet": {"vr": "CS", "value": "ISO_IR 100"}})",
       "M\xFCller^J\xFCrgen"},
      {R"({"00080005": {"vr": "CS", "value": "ISO_IR 192"}, "00100010": {"vr": "PN", "value": "\u5c71\u7530"}})",
       "\xE5\xB1\xB1\xE7\x94\xB0"},
      // A lone surrogate never reaches DICOM: it becomes U+FFFD.
      {R"({"00080005": {"vr": "CS", "value": "ISO_IR 192"}, "00100010": {"vr": "PN", "value": "A\ud800"}})",
       "A\xEF\xBF\xBD"},
      {R"({"00080005": {"vr": "CS", "value": "ISO_IR 100"}, "00100010": {"vr": "PN", "value": ["\u00e9", "\u00e8"]}})",
       "\xE9\\\xE8"},
      // JIS through ISO 2022 escapes, back to ASCII before each delimiter and at the end.
      {R"({"00080005": {"vr": "CS", "value": "\\ISO 2022 IR 87"}, )"
       R"("00100010": {"vr": "PN", "value": "Yamada^Tarou=\u5c71\u7530^\u592a\u90ce=\u3084\u307e\u3060^\u305f\u308d\u3046"}})",
       "Yamada^Tarou=\x1B$B;3ED\x1B(B^\x1B$BB@O:\x1B(B=\x1B$B$d$^$@\x1B(B^\x1B$B$?$m$&\x1B(B"},
      {R"({"00080005": {"vr": "CS", "value": ["", "ISO 2022 IR 87"]}, "00100010": {"vr": "PN", "value": ["\u5c71\u7530*", "X"]}})",
       "\x1B$B;3ED\x1B(B*\\X"},
      // ASCII needs no declaration and is left as it is under one.
      {R"({"00100010": {"vr": "PN", "value": "DOE^J*"}})", "DOE^J*"},
      {R"({"00080005": {"vr": "CS", "value": "ISO_IR 144"}, "00100010": {"vr": "PN", "value": "DOE"}})", "DOE"},
  };
  for (const CharsetCase& c : cases) {
    SCOPED_TRACE(c.tags);
    DcmDataset identifier = identifier_for(c.tags);
    EXPECT_EQ(raw_text(identifier, DCM_PatientName), c.stored_name);
  }
  DcmDataset identifier = identifier_for(cases[0].tags);
  EXPECT_EQ(raw_text(identifier, DCM_SpecificCharacterSet), "ISO_IR 100");
}

// Every declaration the decoding of matches reads, the ISO 2022 forms too.
TEST(QueryKeys, EveryDecodableCharacterSetEncodesTheKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"\\\\ISO 2022 IR 149", "Hong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd4\xd7"},
      {"ISO 2022 IR 100", "Hong^Gildong=\xc9"},
      {"ISO 2022 IR 13\\\\ISO 2022 IR 87", "Hong^Gildong=\x1b$B;3ED\x1b(J"},
      {"ISO 2022 IR 6\\\\ISO 2022 IR 58", "Hong^Gildong=\x1b$)A\xd5\xc5"},
      {"ISO 2022 IR 6\\\\ISO 2022 IR 159", "Hong^Gildong=\x1b$(D0!\x1b(B"},
      {"ISO 2022 IR 144", "Hong^Gildong=\xb8"},
      {"ISO_IR 166", "Hong^Gildong=\xb9"},
      {"GB18030", "Hong^Gildong=\xcd\xf5"},
      {"GBK", "Hong^Gildong=\xcd\xf5"},
  };
  const std::string names[] = {"\u6d2a^\u5409\u6d1e", "\u00c9", "\u5c71\u7530", "\u5f20", "\u4e02", "\u0418",
                               "\u0e19", "\u738b", "\u738b"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].first);
    DcmDataset identifier = identifier_for("{\"00080005\": {\"vr\": \"CS\", \"value\": \"" + cases[i].first +
                                           "\"}, \"00100010\": {\"vr\": \"PN\", \"value\": \"Hong^Gildong=" + names[i] +
                                           "\"}}");
    EXPECT_EQ(raw_text(identifier, DCM_PatientName), cases[i].second);
  }
}

// What the host sends in a character set comes back unchanged when a peer answers with it.
TEST(QueryKeys, EncodedTextsDecodeToTheHostsText) {
  const std::pair<std::string, std::string> cases[] = {
      {"ISO_IR 100", "M\u00fcller^J\u00fcrgen"},
      {"ISO_IR 192", "\u5c71\u7530^\u592a\u90ce"},
      {"ISO_IR 144", "\u0418\u0432\u0430\u043d"},
      {"\\\\ISO 2022 IR 87", "Yamada^Tarou=\u5c71\u7530^\u592a\u90ce"},
  };
  for (const auto& [charset, name] : cases) {
    SCOPED_TRACE(charset);
    const std::string name_json = "\"" + name + "\"";
    DcmDataset identifier = identifier_for("{\"00080005\": {\"vr\": \"CS\", \"value\": \"" + charset +
                                           "\"}, \"00100010\": {\"vr\": \"PN\", \"value\": " + name_json + "}}");
    const vorlane::json::Value match = vorlane::dicom_json::dataset_to_json(identifier);
    const vorlane::json::Value& person = match.get("00100010")->get("Value")->as_array().at(0);
    std::string rebuilt = person.get("Alphabetic")->as_string();
    if (const vorlane::json::Value* ideographic = person.get("Ideographic")) rebuilt += "=" + ideographic->as_string();
    EXPECT_EQ(rebuilt, vorlane::json::parse(name_json).as_string());
  }
}

struct ErrorCase {
  std::string tags;
  std::string message_part;
};

TEST(QueryKeys, BadKeysFailWithAMessageNamingTheKey) {
  const ErrorCase cases[] = {
      {R"([])", "\"tags\" must be an object"},
      {R"("00100010")", "\"tags\" must be an object"},
      {R"({"00100010": {"value": "X"}})", "\"00100010\": member \"vr\" is missing"},
      {R"({"00100010": {"vr": "PN"}})", "\"00100010\": member \"value\" is missing"},
      {R"({"00100010": "DOE"})", "\"00100010\": must be an object"},
      {R"({"0010001": {"vr": "PN", "value": ""}})", "\"0010001\": not a tag"},
      {R"({"0010001G": {"vr": "PN", "value": ""}})", "\"0010001G\": not a tag"},
      {R"j({"(0010,0010)": {"vr": "PN", "value": ""}})j", "\"(0010,0010)\": not a tag"},
      {R"({"NoSuchKeyword": {"vr": "PN", "value": ""}})", "\"NoSuchKeyword\": not a tag"},
      {R"({"": {"vr": "PN", "value": ""}})", "\"\": not a tag"},
      {R"({"FFFEE000": {"vr": "PN", "value": "x"}})", "\"FFFEE000\": an item or delimitation tag"},
      {R"({"fffee0dd": {"vr": "SQ", "value": ""}})", "\"fffee0dd\": an item or delimitation tag"},
      {R"({"00000100": {"vr": "US", "value": 32}})", "\"00000100\": a command element (group 0000)"},
      {R"({"MoveDestination": {"vr": "AE", "value": "X"}})", "\"MoveDestination\": a command element"},
      {R"({"00020010": {"vr": "UI", "value": "1.2.840.10008.1.2"}})", "\"00020010\": a file meta information element"},
      {R"({"MediaStorageSOPClassUID": {"vr": "UI", "value": ""}})", "a file meta information element (group 0002)"},
      {R"({"00100010": {"vr": "XX", "value": ""}})", "\"00100010\": \"vr\" must be the name"},
      {R"({"00100010": {"vr": "pn", "value": ""}})", "\"vr\" must be the name"},
      {R"({"00100010": {"vr": "ox", "value": ""}})", "\"vr\" must be the name"},
      {R"({"00100010": {"vr": 5, "value": ""}})", "\"vr\" must be the name"},
      {R"({"00100010": {"vr": "PN", "value": true}})", "found a boolean"},
      {R"({"00100010": {"vr": "PN", "value": {"Alphabetic": "X"}}})", "found an object"},
      {R"({"00100010": {"vr": "PN", "value": [["X"]]}})", "may hold only texts"},
      {R"({"00101030": {"vr": "DS", "value": NaN}})", "not a finite number"},
      {R"({"7FE00010": {"vr": "OB", "value": "AAAA"}})", "\"7FE00010\": VR OB takes only an empty value"},
      {R"({"00420011": {"vr": "UN", "value": [1]}})", "VR UN takes only an empty value"},
      {R"({"00081110": {"vr": "SQ", "value": "x"}})", "VR SQ takes only an empty value"},
      {R"({"00280010": {"vr": "US", "value": "abc"}})", "\"abc\" is not a valid US value"},
      {R"({"00280010": {"vr": "US", "value": 70000}})", "\"70000\" is not a valid US value"},
      {R"({"00280010": {"vr": "US", "value": "1\\"}})", "\"\" is not a valid US value"},
      {R"({"00209165": {"vr": "AT", "value": "0010"}})", "AT value \"0010\" is not a tag"},
      {R"({"00100010": {"vr": "PN", "value": "A"}, "PatientName": {"vr": "PN", "value": "B"}})",
       "\"PatientName\": names the same attribute as \"00100010\""},
      // Characters outside ASCII
      {R"({"00100010": {"vr": "PN", "value": "M\u00fcller"}})",
       "\"00100010\": a value with non-ASCII characters needs SpecificCharacterSet (00080005)"},
      {R"({"00080005": {"vr": "CS", "value": "ISO_IR 100"}, "00080061": {"vr": "CS", "value": "\u00e9"}})",
       "\"00080061\": VR CS holds only ASCII characters"},
      {R"({"00080005": {"vr": "CS", "value": "ISO_IR 100"}, "00100010": {"vr": "PN", "value": "\u5c71"}})",
       "\"00100010\": \"\xE5\xB1\xB1\" cannot be encoded in character set \"ISO_IR 100\""},
      {R"({"00080005": {"vr": "CS", "value": "\\ISO 2022 IR 87"}, "00100010": {"vr": "PN", "value": "Ren\u00e9"}})",
       "\"00100010\": \"Ren\xC3\xA9\" cannot be encoded in character set \"\\ISO 2022 IR 87\""},
      {R"({"00080005": {"vr": "CS", "value": "ISO_IR 999"}, "00100010": {"vr": "PN", "value": "\u00fc"}})",
       "\"00080005\": cannot encode into character set \"ISO_IR 999\""},
      {R"({"00080005": {"vr": "CS", "value": ""}, "00100010": {"vr": "PN", "value": "\u00fc"}})",
       "cannot be encoded in character set \"\""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.tags);
    DcmDataset identifier;
    try {
      vorlane::dicom_json::add_query_keys(vorlane::json::parse(c.tags), identifier);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }
  }
}

}  // namespace
