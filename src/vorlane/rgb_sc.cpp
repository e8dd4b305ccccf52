#include "vorlane/rgb_sc.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcvrus.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "vorlane/file_names.h"
#include "vorlane/utils/uid.h"

namespace vorlane {
namespace {

// Rows and Columns are unsigned 16-bit values.
constexpr std::uint64_t MAX_IMAGE_SIDE = 65535;

void check(const OFCondition& condition, const char* what) {
  if (condition.bad()) throw std::runtime_error(std::string("cannot set ") + what + ": " + condition.text());
}

void put_us(DcmDataset& dataset, const DcmTagKey& key, Uint16 value, const char* what) {
  // An explicit US element, also for attributes whose dictionary entry allows US or SS.
  auto element = std::make_unique<DcmUnsignedShort>(DcmTag(key, EVR_US));
  check(element->putUint16(value), what);
  check(dataset.insert(element.get(), true), what);
  element.release();  // the data set owns it now
}

void check_image_size(std::uint64_t width, std::uint64_t height, const std::string& what) {
  if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE) {
    throw std::runtime_error(what + " would be " + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels; a DICOM image holds at most 65535 rows and 65535 columns");
  }
}

// Poppler reports what it finds wrong with a document through one process-wide function.
// Its messages would reach standard error as stray lines; the last one is kept instead and
// named in the error when a document cannot be opened or rendered.
class RendererMessages {
 public:
  static RendererMessages& instance() {
    static RendererMessages messages;
    return messages;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    last_.clear();
  }
  std::string last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  // " (poppler: <last message>)", or nothing when poppler said nothing.
  std::string detail() {
    const std::string message = last();
    return message.empty() ? std::string() : " (poppler: " + message + ")";
  }

 private:
  RendererMessages() { poppler::set_debug_error_function(&RendererMessages::receive, this); }
  static void receive(const std::string& message, void* closure) {
    auto* self = static_cast<RendererMessages*>(closure);
    std::lock_guard lock(self->mutex_);
    self->last_ = message;
  }

  std::mutex mutex_;
  std::string last_;
};

std::string read_whole_file(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    throw std::runtime_error("cannot open PDF document " + path.string() + ": it is a directory");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open PDF document " + path.string());
  std::string bytes;
  try {
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // The stream library reports a failed read by an exception of its own, without the path.
    throw std::runtime_error("cannot read PDF document " + path.string() + ": " + std::strerror(errno));
  }
  if (file.bad()) throw std::runtime_error("cannot read PDF document " + path.string());
  return bytes;
}

// The document must outlive nothing but `bytes`, which poppler reads in place.
std::unique_ptr<poppler::document> open_document(const std::string& bytes, const std::filesystem::path& path) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::runtime_error("PDF document " + path.string() + " is too large to render");
  }
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) {
    throw std::runtime_error("cannot open " + path.string() + ": not a readable PDF document" +
                             RendererMessages::instance().detail());
  }
  if (document->is_locked()) {
    throw std::runtime_error("cannot open " + path.string() + ": the PDF document is password-protected");
  }
  return document;
}

// Renders one page (index from 0) straight into a page image; the renderer's own image is
// freed before the next page starts.
PageImage render_page(const poppler::document& document, const poppler::page_renderer& renderer, int index,
                      int dpi, const std::filesystem::path& path) {
  const std::string what = "page " + std::to_string(index + 1) + " of " + path.string();
  std::unique_ptr<poppler::page> page(document.create_page(index));
  if (!page) throw std::runtime_error("cannot read " + what);

  // Refuse a page too large for Rows and Columns before the renderer allocates it.
  const poppler::rectf box = page->page_rect(poppler::crop_box);
  double width = std::abs(box.width()) * dpi / 72.0, height = std::abs(box.height()) * dpi / 72.0;
  const poppler::page::orientation_enum orientation = page->orientation();
  if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) std::swap(width, height);
  check_image_size(static_cast<std::uint64_t>(std::llround(width)), static_cast<std::uint64_t>(std::llround(height)),
                   what);

  PageImage result;
  {
    const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
    if (!image.is_valid() || image.format() != poppler::image::format_rgb24) {
      throw std::runtime_error("cannot render " + what + RendererMessages::instance().detail());
    }
    result.width = static_cast<std::uint32_t>(image.width());
    result.height = static_cast<std::uint32_t>(image.height());
    check_image_size(result.width, result.height, what);
    // Poppler pads each row to four bytes; the page image has nothing between rows.
    const std::size_t row_bytes = std::size_t{result.width} * 3;
    const std::size_t stride = static_cast<std::size_t>(image.bytes_per_row());
    result.bytes.resize(row_bytes * result.height);
    const char* source = image.const_data();
    for (std::uint32_t row = 0; row < result.height; ++row) {
      std::memcpy(result.bytes.data() + row * row_bytes, source + row * stride, row_bytes);
    }
  }
  return result;
}

bool is_empty_path(const std::filesystem::path& path) { return path.empty() || path == "."; }

}  // namespace

RgbScConverter::RgbScConverter(int dpi, bool merge_pages, std::vector<std::string> repersonalisation_fields)
    : BaseConverter(std::move(repersonalisation_fields)), dpi(dpi), merge_pages_flag(merge_pages) {}

std::unique_ptr<DcmMetaInfo> RgbScConverter::_get_rgbsc_meta() {
  std::unique_ptr<DcmMetaInfo> meta = _get_dicom_meta();
  check(meta->putAndInsertString(DCM_MediaStorageSOPClassUID, RGB_SC_MEDIA_SOP_CLASS_UID),
        "MediaStorageSOPClassUID");
  check(meta->putAndInsertString(DCM_ImplementationClassUID, RGB_SC_IMPL_CLASS_UID), "ImplementationClassUID");
  return meta;
}

std::unique_ptr<DcmFileFormat> RgbScConverter::generate_rgb_sc(const DcmMetaInfo& file_meta, PageImage&& img,
                                                               int frameID) {
  PageImage page = std::move(img);
  check_image_size(page.width, page.height, "the image of page " + std::to_string(frameID));
  const std::size_t byte_count = std::size_t{page.width} * page.height * 3;
  if (page.bytes.size() != byte_count) {
    throw std::invalid_argument("page image of " + std::to_string(page.width) + " x " + std::to_string(page.height) +
                                " pixels holds " + std::to_string(page.bytes.size()) + " bytes instead of " +
                                std::to_string(byte_count));
  }

  std::unique_ptr<DcmFileFormat> file = _get_dicom_body(std::make_unique<DcmMetaInfo>(file_meta));
  DcmDataset& dataset = *file->getDataset();
  check(dataset.putAndInsertString(DCM_SOPClassUID, RGB_SC_MEDIA_SOP_CLASS_UID), "SOPClassUID");
  check(dataset.putAndInsertString(DCM_PhotometricInterpretation, "RGB"), "PhotometricInterpretation");
  put_us(dataset, DCM_SamplesPerPixel, 3, "SamplesPerPixel");
  put_us(dataset, DCM_BitsAllocated, 8, "BitsAllocated");
  put_us(dataset, DCM_BitsStored, 8, "BitsStored");
  put_us(dataset, DCM_HighBit, 7, "HighBit");
  put_us(dataset, DCM_Rows, static_cast<Uint16>(page.height), "Rows");
  put_us(dataset, DCM_Columns, static_cast<Uint16>(page.width), "Columns");
  put_us(dataset, DcmTagKey(0x0028, 0x0006), 0, "PlanarConfiguration");
  check(dataset.putAndInsertString(DCM_InstanceNumber, std::to_string(frameID).c_str()), "InstanceNumber");

  auto pixel_data = std::make_unique<DcmPixelData>(DcmTag(DCM_PixelData, EVR_OB));
  if (byte_count > std::numeric_limits<Uint32>::max() - 1) throw std::runtime_error("page image too large");
  Uint8* pixels = nullptr;
  check(pixel_data->createUint8Array(static_cast<Uint32>(byte_count), pixels), "PixelData");
  if (byte_count > 0) std::memcpy(pixels, page.bytes.data(), byte_count);
  page.bytes = {};  // one copy of the pixels at a time
  check(dataset.insert(pixel_data.get(), true), "PixelData");
  pixel_data.release();  // the data set owns it now

  put_us(dataset, DCM_PixelRepresentation, 0, "PixelRepresentation");
  put_us(dataset, DCM_LargestImagePixelValue, 255, "LargestImagePixelValue");
  put_us(dataset, DCM_SmallestImagePixelValue, 0, "SmallestImagePixelValue");
  return file;
}

std::vector<PageImage> RgbScConverter::merge_pages(std::vector<PageImage> pages) {
  if (pages.empty()) throw std::runtime_error("cannot stack the pages of a document that has no pages");
  std::uint64_t width = 0, height = 0;
  for (const PageImage& page : pages) {
    width = std::max<std::uint64_t>(width, page.width);
    height += page.height;
  }
  check_image_size(width, height, "the stacked image of " + std::to_string(pages.size()) + " pages");

  PageImage canvas;
  canvas.width = static_cast<std::uint32_t>(width);
  canvas.height = static_cast<std::uint32_t>(height);
  canvas.bytes.assign(width * height * 3, 0);
  std::size_t top = 0;
  for (PageImage& page : pages) {
    const std::size_t row_bytes = std::size_t{page.width} * 3;
    for (std::uint32_t row = 0; row < page.height; ++row) {
      std::memcpy(canvas.bytes.data() + (top + row) * width * 3, page.bytes.data() + row * row_bytes, row_bytes);
    }
    top += page.height;
    page.bytes = {};
  }
  std::vector<PageImage> merged;
  merged.push_back(std::move(canvas));
  return merged;
}

std::vector<PageImage> RgbScConverter::render_pages(const std::filesystem::path& path_pdf) const {
  if (dpi <= 0) throw std::invalid_argument("the rendering resolution must be positive, not " + std::to_string(dpi));
  RendererMessages::instance().clear();
  // Read once; every rendering thread opens its own document on the same bytes.
  const std::string bytes = read_whole_file(path_pdf);
  std::unique_ptr<poppler::document> first_document = open_document(bytes, path_pdf);
  const int page_count = first_document->pages();
  std::vector<PageImage> pages(static_cast<std::size_t>(std::max(page_count, 0)));
  if (pages.empty()) return pages;

  std::atomic<int> next_page{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_error;
  std::mutex error_mutex;
  auto render_share = [&](std::unique_ptr<poppler::document> document) {
    try {
      if (!document) document = open_document(bytes, path_pdf);
      poppler::page_renderer renderer;
      // Anti-aliased text and vector graphics, on a white page, as Poppler's own renderer.
      renderer.set_render_hint(poppler::page_renderer::antialiasing);
      renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
      renderer.set_image_format(poppler::image::format_rgb24);
      for (int index; !failed && (index = next_page++) < page_count;) {
        pages[static_cast<std::size_t>(index)] = render_page(*document, renderer, index, dpi, path_pdf);
      }
    } catch (...) {
      failed = true;
      std::lock_guard lock(error_mutex);
      if (!first_error) first_error = std::current_exception();
    }
  };

  const unsigned thread_count =
      std::clamp(std::thread::hardware_concurrency(), 1u, static_cast<unsigned>(page_count));
  {
    std::vector<std::jthread> threads;
    for (unsigned i = 1; i < thread_count; ++i) threads.emplace_back(render_share, nullptr);
    render_share(std::move(first_document));
  }
  if (first_error) std::rethrow_exception(first_error);
  return pages;
}

std::vector<std::filesystem::path> RgbScConverter::run(const std::filesystem::path& path_pdf,
                                                       const std::filesystem::path& path_template_dcm,
                                                       const std::string& suffix) {
  // Checked once, before anything is rendered: a missing template fails the run here.
  const bool personalise = !is_empty_path(path_template_dcm) && check_valid_dcm(path_template_dcm);
  const std::unique_ptr<DcmMetaInfo> file_meta = _get_rgbsc_meta();

  std::vector<PageImage> pages = render_pages(path_pdf);
  if (merge_pages_flag) pages = merge_pages(std::move(pages));

  const std::string stem = file_stem(path_pdf);
  const std::filesystem::path directory = parent_directory(path_pdf);
  const std::string series_uid = generate_uid();

  // A template without StudyInstanceUID gets one made up by personalisation; the first page's
  // is kept for the others, since the pages of one series belong to one study.
  const bool copies_study = std::find(repersonalisation_fields.begin(), repersonalisation_fields.end(),
                                      "StudyInstanceUID") != repersonalisation_fields.end();
  OFString run_study_uid;

  std::vector<std::filesystem::path> written;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const int number = static_cast<int>(i + 1);
    const std::filesystem::path output = directory / (stem + "_" + std::to_string(number) + suffix);
    std::unique_ptr<DcmFileFormat> file = generate_rgb_sc(*file_meta, std::move(pages[i]), number);
    if (personalise) {
      personalize_dcm(path_template_dcm, *file);
      if (copies_study && i == 0) {
        file->getDataset()->findAndGetOFStringArray(DCM_StudyInstanceUID, run_study_uid);
      } else if (copies_study && !run_study_uid.empty()) {
        check(file->getDataset()->putAndInsertString(DCM_StudyInstanceUID, run_study_uid.c_str()),
              "StudyInstanceUID");
      }
    }
    // After personalisation, so that a template never overrides the run's series.
    check(file->getDataset()->putAndInsertString(DCM_SeriesInstanceUID, series_uid.c_str()), "SeriesInstanceUID");
    written.push_back(_store_ds(output, *file));
  }
  return written;
}

}  // namespace vorlane
