// SPDX-License-Identifier: GPL-2.0-or-later
// Writes an image-heavy PDF for the benchmarks: pages that each hold one large photograph,
// JPEG-compressed as cameras and scanners make them, with a caption. The pictures are made up
// (landscape-like gradients, textures at several scales and sensor grain) so that they compress
// as photographs do, about 4.8 MB per picture at the default size, 96 MB for the default document.
//
//   bench_photo_pdf OUT.pdf [PAGES] [WIDTH HEIGHT]     (defaults: 20 pages of 4560 x 3420 pixels)

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "pdf_writer.h"

namespace {

// A value noise of one octave: smooth random values on a grid of `cell` pixels.
class ValueNoise {
 public:
  ValueNoise(unsigned seed, int cell) : cell_(cell), values_(257 * 257) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (float& value : values_) value = unit(random);
  }
  float at(int x, int y) const {
    const float fx = static_cast<float>(x) / cell_, fy = static_cast<float>(y) / cell_;
    const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
    const float tx = smooth(fx - x0), ty = smooth(fy - y0);
    auto v = [&](int gx, int gy) { return values_[(gy % 257) * 257 + (gx % 257)]; };
    const float top = v(x0, y0) + (v(x0 + 1, y0) - v(x0, y0)) * tx;
    const float bottom = v(x0, y0 + 1) + (v(x0 + 1, y0 + 1) - v(x0, y0 + 1)) * tx;
    return top + (bottom - top) * ty;
  }

 private:
  static float smooth(float t) { return t * t * (3 - 2 * t); }
  int cell_;
  std::vector<float> values_;
};

std::uint8_t clamp_byte(float value) {
  return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// One made-up photograph as JPEG bytes: sky above a horizon, terrain below, textures at
// several scales, and grain.
std::string photograph(int width, int height, unsigned seed) {
  const ValueNoise coarse(seed, 400), middle(seed + 1, 60), fine(seed + 2, 9), finest(seed + 3, 2);
  std::mt19937 random(seed + 4);
  std::normal_distribution<float> grain(0.0f, 7.0f);
  const float hue = static_cast<float>(seed % 7) / 7.0f;

  jpeg_compress_struct compressor{};
  jpeg_error_mgr errors{};
  compressor.err = jpeg_std_error(&errors);
  jpeg_create_compress(&compressor);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&compressor, &buffer, &size);
  compressor.image_width = static_cast<JDIMENSION>(width);
  compressor.image_height = static_cast<JDIMENSION>(height);
  compressor.input_components = 3;
  compressor.in_color_space = JCS_RGB;
  jpeg_set_defaults(&compressor);
  jpeg_set_quality(&compressor, 92, TRUE);
  jpeg_start_compress(&compressor, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float horizon = height * (0.45f + 0.15f * coarse.at(x, 0));
      const float texture = 0.5f * middle.at(x, y) + 0.3f * fine.at(x, y) + 0.2f * finest.at(x, y);
      float r, g, b;
      if (y < horizon) {
        const float t = y / horizon;
        r = 90 + 80 * t + 30 * texture;
        g = 140 + 60 * t + 25 * texture;
        b = 220 - 30 * t + 20 * texture;
      } else {
        const float shade = 0.4f + 0.6f * coarse.at(x + 1000, y);
        r = (60 + 120 * hue) * shade + 90 * texture;
        g = (110 - 40 * hue) * shade + 100 * texture;
        b = (40 + 30 * hue) * shade + 60 * texture;
      }
      row[x * 3] = clamp_byte(r + grain(random));
      row[x * 3 + 1] = clamp_byte(g + grain(random));
      row[x * 3 + 2] = clamp_byte(b + grain(random));
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&compressor, rows, 1);
  }
  jpeg_finish_compress(&compressor);
  jpeg_destroy_compress(&compressor);
  std::string bytes(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " OUT.pdf [PAGES] [WIDTH HEIGHT]\n";
    return 2;
  }
  try {
    const int pages = argc > 2 ? std::atoi(argv[2]) : 20;
    const int width = argc > 4 ? std::atoi(argv[3]) : 4560, height = argc > 4 ? std::atoi(argv[4]) : 3420;
    if (pages < 1 || width < 16 || height < 16) throw std::runtime_error("pages and sizes must be positive");
    // A4 landscape; the picture fills the page above a caption line.
    const double page_width = 842, page_height = 595, margin = 28;
    const double picture_height = page_height - 2 * margin - 24;
    const double picture_width = std::min(page_width - 2 * margin, picture_height * width / height);
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (int page = 0; page < pages; ++page) {
      const int first = static_cast<int>(objects.size()) + 1;  // page, contents, image
      const std::string jpeg = photograph(width, height, 1234u + static_cast<unsigned>(page) * 17u);
      char content[512];
      std::snprintf(content, sizeof content,
                    "q %.2f 0 0 %.2f %.2f %.2f cm /Photo Do Q BT /F1 11 Tf %.2f %.2f Td (Site survey, picture %d of %d) Tj ET",
                    picture_width, picture_height, (page_width - picture_width) / 2, margin + 24, margin, margin + 6,
                    page + 1, pages);
      const std::string contents = content;
      objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(page_width) + " " +
                        std::to_string(page_height) + "] /Contents " + std::to_string(first + 1) +
                        " 0 R /Resources << /Font << /F1 3 0 R >> /XObject << /Photo " + std::to_string(first + 2) +
                        " 0 R >> >> >>");
      objects.push_back("<< /Length " + std::to_string(contents.size()) + " >>\nstream\n" + contents + "\nendstream");
      objects.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                        std::to_string(height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length " +
                        std::to_string(jpeg.size()) + " >>\nstream\n" + jpeg + "\nendstream");
      kids += std::to_string(first) + " 0 R ";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    const std::string pdf = test_support::assemble_pdf(objects);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(pdf.data(), static_cast<std::streamsize>(pdf.size()));
    if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[1]);
    std::printf("%s: %d pages, %.1f MB\n", argv[1], pages, pdf.size() / 1e6);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "bench_photo_pdf: " << error.what() << "\n";
    return 1;
  }
}
