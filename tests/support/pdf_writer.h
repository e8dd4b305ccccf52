// SPDX-License-Identifier: GPL-2.0-or-later
// A small PDF writer for fixtures: pages of chosen size, crop box and rotation, with filled
// rectangles and lines of text in chosen colours and fonts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A colour as three components from 0 to 1.
struct PdfColour {
  double red = 0, green = 0, blue = 0;
};

inline constexpr PdfColour pdf_red{1, 0, 0};
inline constexpr PdfColour pdf_green{0, 1, 0};
inline constexpr PdfColour pdf_blue{0, 0, 1};
inline constexpr PdfColour pdf_black{0, 0, 0};

// Coordinates are in points (1/72 inch) in the page's own space: origin at the lower left.
struct PdfRectangle {
  double x = 0, y = 0, width = 0, height = 0;
  PdfColour colour;
};

// Fonts the document names but does not embed: the renderer finds them, or a substitute, and
// whatever data their encoding needs on the system it runs on.
enum class PdfFont {
  helvetica,  // the standard font; ASCII text
  // A Japanese CID font (MS-Mincho, Adobe-Japan1) whose encoding is the predefined character
  // map UniJIS-UCS2-H, which only the renderer's data files hold; text of the Basic
  // Multilingual Plane in UTF-8.
  mincho_uni_jis,
};

struct PdfText {
  double x = 0, y = 0;  // start of the baseline
  double size = 12;
  std::string text;     // ASCII, or what the font takes
  PdfColour colour;
  PdfFont font = PdfFont::helvetica;
};

// A box as lower-left and upper-right corners.
struct PdfBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct PdfPage {
  double width = 612, height = 792;  // the MediaBox, from the origin
  std::optional<PdfBox> crop_box;
  int rotate = 0;                    // /Rotate, a multiple of 90
  std::vector<PdfRectangle> rectangles;
  std::vector<PdfText> texts;
};

struct PdfDocument {
  std::vector<PdfPage> pages;
};

// A page of the given size filled with one colour.
PdfPage solid_page(double width, double height, PdfColour colour);

// A small page with a filled bar, never blank, and a line of Japanese text in the font whose
// encoding only the renderer's data files hold (PdfFont::mincho_uni_jis).
PdfPage japanese_text_page();

// A page that looks like a report: a header bar, lines of text, a table grid and a chart.
PdfPage report_page(int page_number, double width = 612, double height = 792);

std::string pdf_bytes(const PdfDocument& document);

// A PDF file of the given objects, numbered from 1 in order (object 1 the catalog), with its
// cross-reference table: for tests that need objects the document writer never makes.
std::string assemble_pdf(const std::vector<std::string>& objects);
void write_pdf(const std::filesystem::path& path, const PdfDocument& document);

}  // namespace test_support
