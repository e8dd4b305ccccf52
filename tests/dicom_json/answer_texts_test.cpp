// SPDX-License-Identifier: GPL-2.0-or-later
#include "dicom_json/answer_texts.h"

#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <string>

namespace {

// The value's bytes, without padding.
std::string raw(DcmItem& item, const DcmTagKey& tag) {
  DcmElement* element = nullptr;
  if (item.findAndGetElement(tag, element).bad()) return "<absent>";
  char* data = nullptr;
  Uint32 length = 0;
  element->getString(data, length);
  std::string text = data == nullptr ? "" : std::string(data, length);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

struct Answer {
  std::string declared;  // empty: none
  std::string name;      // as the peer sent it
  std::string kept_declared;
  std::string kept_name;
};

TEST(AnswerTexts, AnAnswerIsKeptInLatinOneWhereItFitsAndInUtf8Otherwise) {
  const std::string yamada_utf8 =
      "Yamada^Tarou=\u5c71\u7530^\u592a\u90ce=\u3084\u307e\u3060^\u305f\u308d\u3046";
  const Answer answers[] = {
      {"\\ISO 2022 IR 87",
       "Yamada^Tarou=\x1B$B;3ED\x1B(B^\x1B$BB@O:\x1B(B=\x1B$B$d$^$@\x1B(B^\x1B$B$?$m$&\x1B(B", "ISO_IR 192",
       yamada_utf8},
      {"ISO_IR 192", yamada_utf8, "ISO_IR 192", yamada_utf8},
      {"ISO_IR 192", "M\xC3\xBCller^J\xC3\xBCrgen", "ISO_IR 100", "M\xFCller^J\xFCrgen"},
      {"ISO_IR 100", "M\xFCller^J\xFCrgen", "ISO_IR 100", "M\xFCller^J\xFCrgen"},
      {"ISO 2022 IR 100\\ISO 2022 IR 144", "M\xFCller^\x1B-L\xB8\xD2\xD0\xDD", "ISO_IR 192",
       "M\xC3\xBCller^\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"},
      {"GB18030", "Wang^XiaoDong=\xCD\xF5^\xD0\xA1\xB6\xAB=", "ISO_IR 192",
       "Wang^XiaoDong=\xE7\x8E\x8B^\xE5\xB0\x8F\xE4\xB8\x9C="},
      {"ISO_IR 13", "\xD4\xCF\xC0\xDE", "ISO_IR 192", "\xEF\xBE\x94\xEF\xBE\x8F\xEF\xBE\x80\xEF\xBE\x9E"},
      // Nothing to decode, or nothing this worker can decode: the answer as it came.
      {"ISO_IR 192", "DOE^JANE", "ISO_IR 192", "DOE^JANE"},
      {"", "DOE^JANE", "<absent>", "DOE^JANE"},
      {"ISO_IR 999", "M\xFCller", "ISO_IR 999", "M\xFCller"},
  };
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.declared + " " + answer.name);
    DcmDataset identifier;
    if (!answer.declared.empty()) identifier.putAndInsertString(DCM_SpecificCharacterSet, answer.declared.c_str());
    identifier.putAndInsertString(DCM_PatientName, answer.name.c_str());
    identifier.putAndInsertString(DCM_PatientID, "ID-1");
    vorlane::dicom_json::recode_answer_texts(identifier);
    EXPECT_EQ(raw(identifier, DCM_SpecificCharacterSet), answer.kept_declared);
    EXPECT_EQ(raw(identifier, DCM_PatientName), answer.kept_name);
    EXPECT_EQ(raw(identifier, DCM_PatientID), "ID-1");
  }
}

TEST(AnswerTexts, NestedItemsAreRecodedByTheSetTheyDeclareOrInherit) {
  DcmDataset identifier;
  identifier.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 144");
  identifier.putAndInsertString(DCM_PatientName, "\xB8\xD2\xD0\xDD");
  auto* sequence = new DcmSequenceOfItems(DCM_OtherPatientIDsSequence);  // the data set owns it
  ASSERT_TRUE(identifier.insert(sequence).good());
  auto* inheriting = new DcmItem();  // the sequence owns both items
  auto* declaring = new DcmItem();
  ASSERT_TRUE(sequence->append(inheriting).good());
  ASSERT_TRUE(sequence->append(declaring).good());
  inheriting->putAndInsertString(DCM_IssuerOfPatientID, "\xB8");
  declaring->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
  declaring->putAndInsertString(DCM_IssuerOfPatientID, "\xFC");
  vorlane::dicom_json::recode_answer_texts(identifier);
  EXPECT_EQ(raw(identifier, DCM_SpecificCharacterSet), "ISO_IR 192");
  EXPECT_EQ(raw(identifier, DCM_PatientName), "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD");
  EXPECT_EQ(raw(*inheriting, DCM_IssuerOfPatientID), "\xD0\x98");
  EXPECT_EQ(raw(*declaring, DCM_SpecificCharacterSet), "ISO_IR 192");
  EXPECT_EQ(raw(*declaring, DCM_IssuerOfPatientID), "\xC3\xBC");
}

}  // namespace
