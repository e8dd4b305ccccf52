// SPDX-License-Identifier: GPL-2.0-or-later
// The texts of a peer's C-FIND answer, made fit to be kept as a file that other code reads.
#pragma once

class DcmItem;

namespace vorlane::dicom_json {

// Decodes the texts of `item` (and of the items nested in it) by whatever character set each
// declares, and writes them again in ISO_IR 100 when every character fits there, in
// ISO_IR 192 (UTF-8) otherwise, declaring that set. The template file is read by the
// library's personalisation through DCMTK's converter, which decodes the ISO 2022, JIS,
// Thai and GB sets differently (or not at all) depending on how DCMTK was built; these two
// sets it reads alike everywhere, and Latin-1 where it suffices keeps the pages in the set
// their PACS has always used.
//
// An item whose texts are all ASCII is left as it is, and so is one that declares a set this
// worker does not know (with a warning on standard error).
void recode_answer_texts(DcmItem& item);

}  // namespace vorlane::dicom_json
