// SPDX-License-Identifier: GPL-2.0-or-later
#include "vorlane/file_names.h"

#include <gtest/gtest.h>

namespace {

// Windows opens "report.pdf." and "report.pdf " as report.pdf, and the pages are named after
// the file it opens; elsewhere trailing dots and spaces belong to the name.
constexpr bool windows_names = std::filesystem::path::preferred_separator == '\\';

TEST(FileNames, StemDropsOnlyARealLastExtension) {
  const struct {
    const char* path;
    const char* stem;
  } cases[] = {
      {"/in/report.pdf", "report"},
      {"report.v2.pdf", "report.v2"},
      {".pdf", ".pdf"},
      {"report.", windows_names ? "report" : "report."},
      {"/in/report.pdf.", windows_names ? "report" : "report.pdf."},
      {"/in/report.pdf ", "report"},
      {"report", "report"},
      {"/in/a.b/report", "report"},
      {"/in/..pdf", "."},
      {"x.dcm", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(vorlane::file_stem(c.path), c.stem) << c.path;
}

TEST(FileNames, ParentOfABareNameIsTheCurrentDirectory) {
  EXPECT_EQ(vorlane::parent_directory("/in/report.pdf"), std::filesystem::path("/in"));
  EXPECT_EQ(vorlane::parent_directory("a/b/report.pdf"), std::filesystem::path("a/b"));
  EXPECT_EQ(vorlane::parent_directory("report.pdf"), std::filesystem::path("."));
  EXPECT_EQ(vorlane::parent_directory("/report.pdf"), std::filesystem::path("/"));
}

}  // namespace
