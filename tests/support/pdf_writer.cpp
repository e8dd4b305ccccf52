// SPDX-License-Identifier: GPL-2.0-or-later
#include "pdf_writer.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace test_support {
namespace {

std::string number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.4f", value);
  std::string text = buffer;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  if (text == "-0") text = "0";
  return text;
}

std::string colour_operator(const PdfColour& colour) {
  return number(colour.red) + " " + number(colour.green) + " " + number(colour.blue) + " rg\n";
}

std::string literal_string(const std::string& text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// UTF-8 text as the big-endian UTF-16 code units of a hex string, as UniJIS-UCS2-H reads them.
std::string ucs2_hex_string(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "<";
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 0;
    if (length == 0 || i + length > text.size()) throw std::invalid_argument("not UTF-8 of the BMP: " + text);
    unsigned code = length == 1 ? lead : lead & (length == 2 ? 0x1Fu : 0x0Fu);
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(code >> shift) & 0xF];
    i += length;
  }
  return out + ">";
}

bool uses_font(const PdfDocument& document, PdfFont font) {
  for (const PdfPage& page : document.pages) {
    for (const PdfText& text : page.texts) {
      if (text.font == font) return true;
    }
  }
  return false;
}

std::string content_stream(const PdfPage& page) {
  std::string content;
  for (const PdfRectangle& rectangle : page.rectangles) {
    content += colour_operator(rectangle.colour);
    content += number(rectangle.x) + " " + number(rectangle.y) + " " + number(rectangle.width) + " " +
               number(rectangle.height) + " re f\n";
  }
  for (const PdfText& text : page.texts) {
    const bool japanese = text.font == PdfFont::mincho_uni_jis;
    content += std::string("BT\n") + (japanese ? "/F2 " : "/F1 ") + number(text.size) + " Tf\n";
    content += colour_operator(text.colour);
    content += number(text.x) + " " + number(text.y) + " Td\n" +
               (japanese ? ucs2_hex_string(text.text) : literal_string(text.text)) + " Tj\nET\n";
  }
  return content;
}

}  // namespace

PdfPage solid_page(double width, double height, PdfColour colour) {
  PdfPage page;
  page.width = width;
  page.height = height;
  page.rectangles.push_back({0, 0, width, height, colour});
  return page;
}

PdfPage japanese_text_page() {
  PdfPage page;
  page.width = 200;
  page.height = 60;
  page.rectangles.push_back({0, 40, 200, 20, {0.1, 0.25, 0.55}});
  // "Findings: no abnormality"
  const std::string findings =
      "\xE6\x89\x80\xE8\xA6\x8B\xEF\xBC\x9A\xE7\x95\xB0\xE5\xB8\xB8\xE3\x81\xAA\xE3\x81\x97";
  page.texts.push_back({10, 12, 18, findings, pdf_black, PdfFont::mincho_uni_jis});
  return page;
}

PdfPage report_page(int page_number, double width, double height) {
  PdfPage page;
  page.width = width;
  page.height = height;
  const double margin = 50;
  page.rectangles.push_back({0, height - 70, width, 70, {0.1, 0.25, 0.55}});
  page.texts.push_back({margin, height - 45, 22, "Radiology report", {1, 1, 1}});
  page.texts.push_back({width - 150, height - 45, 12, "Page " + std::to_string(page_number), {1, 1, 0.6}});
  double y = height - 110;
  const char* lines[] = {
      "Patient: Doe^Jane    Study: CT thorax with contrast",
      "Findings: No focal consolidation. Heart size within normal limits.",
      "The mediastinal contours are unremarkable; no pleural effusion.",
      "Impression: No acute cardiopulmonary abnormality (follow-up in 12 months).",
  };
  for (const char* line : lines) {
    page.texts.push_back({margin, y, 11, line, pdf_black});
    y -= 18;
  }
  // A table grid with shaded header row.
  const double table_top = y - 20, row_height = 20, table_width = width - 2 * margin;
  page.rectangles.push_back({margin, table_top - row_height, table_width, row_height, {0.85, 0.85, 0.9}});
  for (int row = 0; row <= 6; ++row) {
    page.rectangles.push_back({margin, table_top - row * row_height, table_width, 0.8, {0.3, 0.3, 0.3}});
  }
  for (int column = 0; column <= 3; ++column) {
    page.rectangles.push_back(
        {margin + column * table_width / 3, table_top - 6 * row_height, 0.8, 6 * row_height, {0.3, 0.3, 0.3}});
  }
  for (int row = 0; row < 6; ++row) {
    for (int column = 0; column < 3; ++column) {
      std::string cell = row == 0 ? std::string(column == 0 ? "Measurement" : column == 1 ? "Value" : "Reference")
                                  : "Item " + std::to_string(row) + "." + std::to_string(column + page_number);
      page.texts.push_back(
          {margin + column * table_width / 3 + 5, table_top - (row + 1) * row_height + 6, 10, cell, pdf_black});
    }
  }
  // A bar chart.
  const double chart_bottom = table_top - 6 * row_height - 220;
  for (int bar = 0; bar < 8; ++bar) {
    double bar_height = 30 + ((bar * 37 + page_number * 53) % 150);
    page.rectangles.push_back({margin + 10 + bar * 55, chart_bottom, 40, bar_height,
                               {0.2 + 0.1 * (bar % 3), 0.5, 0.9 - 0.08 * bar}});
  }
  page.rectangles.push_back({margin, chart_bottom, table_width, 1, pdf_black});
  page.texts.push_back({margin, chart_bottom - 20, 9, "Figure 1: Values by segment (arbitrary units)", pdf_black});
  return page;
}

std::string pdf_bytes(const PdfDocument& document) {
  // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content per page, then the
  // Japanese font's three objects where a text uses it.
  std::vector<std::string> objects;
  const std::size_t japanese_font = 4 + 2 * document.pages.size();
  std::string fonts = "/F1 3 0 R";
  if (uses_font(document, PdfFont::mincho_uni_jis)) fonts += " /F2 " + std::to_string(japanese_font) + " 0 R";
  std::string kids;
  for (std::size_t i = 0; i < document.pages.size(); ++i) {
    kids += std::to_string(4 + 2 * i) + " 0 R ";
  }
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [ " + kids + "] /Count " + std::to_string(document.pages.size()) +
                    " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (std::size_t i = 0; i < document.pages.size(); ++i) {
    const PdfPage& page = document.pages[i];
    std::string dictionary = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(page.width) + " " +
                             number(page.height) + "]";
    if (page.crop_box) {
      dictionary += " /CropBox [" + number(page.crop_box->x0) + " " + number(page.crop_box->y0) + " " +
                    number(page.crop_box->x1) + " " + number(page.crop_box->y1) + "]";
    }
    if (page.rotate != 0) dictionary += " /Rotate " + std::to_string(page.rotate);
    dictionary += " /Resources << /Font << " + fonts + " >> >> /Contents " + std::to_string(5 + 2 * i) + " 0 R >>";
    objects.push_back(dictionary);
    std::string content = content_stream(page);
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  if (uses_font(document, PdfFont::mincho_uni_jis)) {
    objects.push_back(
        "<< /Type /Font /Subtype /Type0 /BaseFont /MS-Mincho /Encoding /UniJIS-UCS2-H /DescendantFonts [" +
        std::to_string(japanese_font + 1) + " 0 R] >>");
    objects.push_back(
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /MS-Mincho"
        " /CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 2 >> /DW 1000 /FontDescriptor " +
        std::to_string(japanese_font + 2) + " 0 R >>");
    objects.push_back(
        "<< /Type /FontDescriptor /FontName /MS-Mincho /Flags 6 /FontBBox [0 -141 1000 859] /ItalicAngle 0"
        " /Ascent 859 /Descent -141 /CapHeight 709 /StemV 80 >>");
  }

  return assemble_pdf(objects);
}

void write_pdf(const std::filesystem::path& path, const PdfDocument& document) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = pdf_bytes(document);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string assemble_pdf(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref_offset = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[24];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref_offset) + "\n%%EOF\n";
  return out;
}

}  // namespace test_support
