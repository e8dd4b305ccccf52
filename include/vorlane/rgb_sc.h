// SPDX-License-Identifier: GPL-2.0-or-later
// The RGB Secondary Capture converter: one image per PDF page (or all pages stacked).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/base.h"
#include "vorlane/export.h"

namespace vorlane {

// An 8-bit RGB raster: rows from the top down, pixels left to right, samples red, green,
// blue next to each other, nothing between rows (width * height * 3 bytes).
struct PageImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;
};

// How the pages' pixels are stored in the files run() writes: as they are, or compressed
// without loss (every pixel the same after decompression).
enum class PixelEncoding {
  uncompressed,      // Explicit VR Little Endian, "1.2.840.10008.1.2.1"
  rle_lossless,      // RLE Lossless, "1.2.840.10008.1.2.5"
  jpeg_ls_lossless,  // JPEG-LS Lossless, "1.2.840.10008.1.2.4.80"
};

// The transfer syntax UID of the files written with `encoding`.
VORLANE_EXPORT const char* transfer_syntax_uid(PixelEncoding encoding);

// The encoding whose transfer syntax UID is `uid`; none for any other text.
VORLANE_EXPORT std::optional<PixelEncoding> pixel_encoding_of(std::string_view uid);

// Pages are drawn by Poppler, whose configuration (`globalParams`) and message callback belong
// to the whole process. A program that uses Poppler itself and has made its `globalParams`
// before it converts keeps both as it set them: the library neither replaces nor deletes them,
// and draws with that configuration. Poppler's messages then go to the program's callback (or,
// without one, to Poppler's default on standard error) instead of becoming the library's
// warnings, so a page Poppler found fault with is not named and a page it could draw nothing of
// comes out blank rather than failing the run. Where there is no `globalParams` when a
// document is opened, the library makes its own (Poppler's data from a "poppler" directory
// beside the program when there is one) and takes Poppler's messages, for the rest of the
// process or until the program replaces them. Poppler offers no way to ask for the callback in
// place, so a program that set a callback without making `globalParams` sees it replaced: make
// `globalParams` first.
class VORLANE_EXPORT RgbScConverter : public BaseConverter {
 public:
  explicit RgbScConverter(int dpi = 144, bool merge_pages = false,
                          std::vector<std::string> repersonalisation_fields = {},
                          PixelEncoding pixel_encoding = PixelEncoding::uncompressed);

  using BaseConverter::run;
  std::vector<std::filesystem::path> run(const std::filesystem::path& path_pdf,
                                         const std::filesystem::path& path_template_dcm, const std::string& suffix,
                                         const OutputPath& output_path) override;

  // The same, and every page also carries those attributes of `fields_when_present` that the
  // template holds, with no warning for the others, which stay present and empty when they
  // are the patient's or study's (see personalize_dcm).
  std::vector<std::filesystem::path> run(const std::filesystem::path& path_pdf,
                                         const std::filesystem::path& path_template_dcm, const std::string& suffix,
                                         const OutputPath& output_path,
                                         const std::vector<std::string>& fields_when_present);

  // The base file meta information plus the Secondary Capture SOP class and implementation
  // class UIDs.
  static std::unique_ptr<DcmMetaInfo> _get_rgbsc_meta();

  // A new data set for one page image; `frameID` becomes InstanceNumber. The image is taken and
  // its bytes become the PixelData element exactly as run() writes an uncompressed page's,
  // uncompressed whatever `pixel_encoding` says.
  std::unique_ptr<DcmFileFormat> generate_rgb_sc(const DcmMetaInfo& file_meta, PageImage&& img, int frameID);

  // The pages stacked top to bottom, left-aligned on black, as a list of one image.
  static std::vector<PageImage> merge_pages(std::vector<PageImage> pages);

  // Every page of the PDF rendered at `dpi`, in page order.
  std::vector<PageImage> render_pages(const std::filesystem::path& path_pdf) const;

  int dpi;
  bool merge_pages_flag;
  // Each page is compressed by the thread that drew it, as soon as it is drawn.
  PixelEncoding pixel_encoding;
};

}  // namespace vorlane
