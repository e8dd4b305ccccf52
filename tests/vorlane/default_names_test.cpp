// SPDX-License-Identifier: GPL-2.0-or-later
// The names the converters give their outputs by default, for PDFs named in any script: the
// files on disk carry the PDF's own name, on Windows (UTF-16 names) as on POSIX.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "pdf_writer.h"
#include "scratch_directory.h"
#include "text/paths.h"
#include "vorlane/encaps_pdf.h"
#include "vorlane/file_names.h"
#include "vorlane/rgb_sc.h"

namespace {

namespace fs = std::filesystem;
using vorlane::text::path_of_utf8;
using vorlane::text::utf8_of_path;

// Stems in Latin, Greek, Japanese and beyond the Basic Multilingual Plane.
const char* const STEMS[] = {
    "Bericht M\xC3\xBCller",
    "\xCE\x91\xCE\xBD\xCE\xB1\xCF\x86\xCE\xBF\xCF\x81\xCE\xAC \xCE\xA0\xCE\xB1\xCF\x80\xCE\xB1\xCE\xB4\xCF\x8C\xCF\x80\xCE\xBF\xCF\x85\xCE\xBB\xCE\xBF\xCF\x82",
    "\xE5\xA0\xB1\xE5\x91\x8A\xE6\x9B\xB8 \xE5\xB1\xB1\xE7\x94\xB0",
    "\xF0\x9F\x93\x84 r\xC3\xA9sum\xC3\xA9",
};

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    names.insert(utf8_of_path(entry.path().filename()));
  }
  return names;
}

std::vector<std::string> file_names_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const fs::path& path : paths) names.push_back(utf8_of_path(path.filename()));
  return names;
}

test_support::PdfDocument two_pages() {
  return {{test_support::solid_page(20, 10, test_support::pdf_red), test_support::solid_page(20, 10, test_support::pdf_blue)}};
}

TEST(DefaultNames, PagesAreNamedAfterThePdfInAnyScript) {
  for (const std::string stem : STEMS) {
    test_support::ScratchDirectory directory;
    const fs::path pdf = directory.path() / path_of_utf8(stem + ".pdf");
    test_support::write_pdf(pdf, two_pages());
    EXPECT_EQ(vorlane::file_stem(pdf), stem);

    const std::vector<fs::path> written = vorlane::RgbScConverter().run(pdf, {}, ".dcm");
    const std::vector<std::string> expected = {stem + "_1.dcm", stem + "_2.dcm"};
    EXPECT_EQ(file_names_of(written), expected) << stem;
    EXPECT_EQ(names_in(directory.path()), (std::set<std::string>{stem + ".pdf", expected[0], expected[1]})) << stem;
    for (const fs::path& path : written) EXPECT_EQ(path.parent_path(), directory.path()) << stem;
  }
}

TEST(DefaultNames, TheEncapsulatedDocumentTakesAUnicodeSuffixAsGiven) {
  const std::string suffix = "_\xC3\x9C" "bersicht \xE6\x96\x87\xE6\x9B\xB8.dcm";
  for (const std::string stem : STEMS) {
    test_support::ScratchDirectory directory;
    const fs::path pdf = directory.path() / path_of_utf8(stem + ".pdf");
    test_support::write_pdf(pdf, two_pages());

    const std::vector<fs::path> written = vorlane::EncapsPdfConverter().run(pdf, {}, suffix);
    EXPECT_EQ(file_names_of(written), std::vector<std::string>{stem + suffix}) << stem;
    EXPECT_EQ(names_in(directory.path()), (std::set<std::string>{stem + ".pdf", stem + suffix})) << stem;
  }
}

}  // namespace
