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

#include "platform/os.h"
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

// A page whose pixels sit in the element that becomes its PixelData, copied there once from
// the renderer's image, so that no second copy waits beside the data set.
struct PixelDataPage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::unique_ptr<DcmPixelData> pixels;
};

// A PixelData element holding a copy of `byte_count` bytes of pixels.
std::unique_ptr<DcmPixelData> pixel_data_of(const std::uint8_t* pixels, std::size_t byte_count) {
  if (byte_count >= std::numeric_limits<Uint32>::max()) throw std::runtime_error("page image too large");
  auto element = std::make_unique<DcmPixelData>(DcmTag(DCM_PixelData, EVR_OB));
  check(element->putUint8Array(pixels, static_cast<unsigned long>(byte_count)), "PixelData");
  return element;
}

// A page of the kind asked for, holding the `width` x `height` RGB pixels at `pixels`.
template <class Page>
Page make_page(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels);

template <>
PageImage make_page<PageImage>(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels) {
  return {width, height, std::vector<std::uint8_t>(pixels, pixels + std::size_t{width} * height * 3)};
}

template <>
PixelDataPage make_page<PixelDataPage>(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels) {
  return {width, height, pixel_data_of(pixels, std::size_t{width} * height * 3)};
}

// Renders one page (index from 0); the renderer's own image is freed before the next page
// starts.
template <class Page>
Page render_page(const poppler::document& document, const poppler::page_renderer& renderer, int index, int dpi,
                 const std::filesystem::path& path) {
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
  // The renderer holds a page in one buffer of at most INT_MAX bytes, rows padded to four
  // bytes; past that it writes a line of its own on standard error and gives a blank pixel.
  const double renderer_bytes = (std::ceil(width + 1) * 3 + 3) * std::ceil(height + 1);
  if (renderer_bytes > static_cast<double>(std::numeric_limits<int>::max())) {
    throw std::runtime_error("cannot render " + what + ": at " + std::to_string(std::llround(width)) + " x " +
                             std::to_string(std::llround(height)) + " pixels the page is too large to render");
  }

  poppler::image image = renderer.render_page(page.get(), dpi, dpi);
  if (!image.is_valid() || image.format() != poppler::image::format_rgb24) {
    throw std::runtime_error("cannot render " + what + RendererMessages::instance().detail());
  }
  const auto columns = static_cast<std::uint32_t>(image.width()), rows = static_cast<std::uint32_t>(image.height());
  check_image_size(columns, rows, what);
  // The renderer answers a page too large for its own buffers with a tiny blank image
  // rather than an error; a page must come out at the size its box gives.
  const auto off = [](double expected, std::uint32_t actual) {
    return std::abs(expected - actual) > 2 + expected / 100;
  };
  if (off(width, columns) || off(height, rows)) {
    throw std::runtime_error("cannot render " + what + ": the renderer gave " + std::to_string(columns) + " x " +
                             std::to_string(rows) + " pixels for a page of " + std::to_string(std::llround(width)) +
                             " x " + std::to_string(std::llround(height)) + "; the page is too large to render");
  }
  // Poppler pads each row to four bytes; a page image has nothing between rows. The rows
  // close up in place, so the pixels are copied once, straight into the page.
  const std::size_t row_bytes = std::size_t{columns} * 3;
  const auto stride = static_cast<std::size_t>(image.bytes_per_row());
  auto* pixels = reinterpret_cast<std::uint8_t*>(image.data());
  if (stride != row_bytes) {
    for (std::uint32_t row = 1; row < rows; ++row) {
      std::memmove(pixels + row * row_bytes, pixels + row * stride, row_bytes);
    }
  }
  return make_page<Page>(columns, rows, pixels);
}

// Every rendering thread keeps its freed working images (two pages' worth) in its own heap
// for its next page; past this many threads they cost more memory than the threads save time.
constexpr unsigned MAX_THREADS = 8;

// Runs `work(index)` for every index below `count` on up to all cores, each thread taking the
// next index in turn; `make_worker(thread)` makes a thread's `work` on that thread. After a
// failure no further index is started; once the started ones have ended, the failure of the
// lowest index is rethrown.
template <class MakeWorker>
void run_in_parallel(std::size_t count, MakeWorker make_worker) {
  if (count == 0) return;
  std::atomic<std::size_t> next_index{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::size_t error_index = count;
  std::exception_ptr error;
  auto record = [&](std::size_t index) {
    failed = true;
    std::lock_guard lock(error_mutex);
    if (index < error_index) {
      error_index = index;
      error = std::current_exception();
    }
  };
  auto share = [&](unsigned thread) {
    std::size_t index = 0;
    try {
      auto work = make_worker(thread);
      while (!failed && (index = next_index++) < count) work(index);
    } catch (...) {
      record(index);
    }
  };
  const unsigned thread_count = static_cast<unsigned>(
      std::clamp<std::size_t>(std::min(platform::usable_cores(), MAX_THREADS), 1, count));
  {
    std::vector<std::jthread> threads;
    for (unsigned thread = 1; thread < thread_count; ++thread) threads.emplace_back(share, thread);
    share(0);
  }
  if (error) std::rethrow_exception(error);
}

// Poppler sets up process-wide drawing state (its colour profiles) the first time a page is
// drawn, without a lock: threads that draw their first page at the same moment free it
// twice. One pixel of the first page, drawn before the threads start, does it once.
void draw_first_slice(const poppler::document& document) {
  std::unique_ptr<poppler::page> page(document.create_page(0));
  if (!page) return;
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_rgb24);
  renderer.render_page(page.get(), 72, 72, 0, 0, 1, 1);
}

// Every page of the PDF at `dpi`, in page order, rendered on all cores. Each thread opens its
// own document on the bytes read once.
template <class Page>
std::vector<Page> render_document(const std::filesystem::path& path_pdf, int dpi) {
  if (dpi <= 0) throw std::invalid_argument("the rendering resolution must be positive, not " + std::to_string(dpi));
  RendererMessages::instance().clear();
  const std::string bytes = read_whole_file(path_pdf);
  std::unique_ptr<poppler::document> first_document = open_document(bytes, path_pdf);
  const int page_count = first_document->pages();
  std::vector<Page> pages(static_cast<std::size_t>(std::max(page_count, 0)));
  if (pages.size() > 1) draw_first_slice(*first_document);

  run_in_parallel(pages.size(), [&](unsigned thread) {
    std::unique_ptr<poppler::document> document =
        thread == 0 ? std::move(first_document) : open_document(bytes, path_pdf);
    auto renderer = std::make_unique<poppler::page_renderer>();
    // Anti-aliased text and vector graphics on a white page, as Poppler's own renderer
    // draws them by default.
    renderer->set_render_hint(poppler::page_renderer::antialiasing);
    renderer->set_render_hint(poppler::page_renderer::text_antialiasing);
    renderer->set_image_format(poppler::image::format_rgb24);
    return [&, document = std::move(document), renderer = std::move(renderer)](std::size_t index) {
      pages[index] = render_page<Page>(*document, *renderer, static_cast<int>(index), dpi, path_pdf);
    };
  });
  return pages;
}

// The bytes of a page image moved into a PixelData element.
PixelDataPage pixel_data_page(PageImage&& img) {
  PageImage page = std::move(img);
  check_image_size(page.width, page.height, "a page image");
  const std::size_t byte_count = std::size_t{page.width} * page.height * 3;
  if (page.bytes.size() != byte_count) {
    throw std::invalid_argument("page image of " + std::to_string(page.width) + " x " + std::to_string(page.height) +
                                " pixels holds " + std::to_string(page.bytes.size()) + " bytes instead of " +
                                std::to_string(byte_count));
  }
  return {page.width, page.height, pixel_data_of(page.bytes.data(), byte_count)};
}

// The data set of one page around its own file meta information and its PixelData element
// (both taken over).
std::unique_ptr<DcmFileFormat> secondary_capture(std::unique_ptr<DcmMetaInfo> file_meta, std::uint32_t width,
                                                 std::uint32_t height, std::unique_ptr<DcmPixelData> pixels,
                                                 int frameID) {
  check_image_size(width, height, "the image of page " + std::to_string(frameID));
  std::unique_ptr<DcmFileFormat> file = BaseConverter::_get_dicom_body(std::move(file_meta));
  DcmDataset& dataset = *file->getDataset();
  check(dataset.putAndInsertString(DCM_SOPClassUID, RGB_SC_MEDIA_SOP_CLASS_UID), "SOPClassUID");
  check(dataset.putAndInsertString(DCM_PhotometricInterpretation, "RGB"), "PhotometricInterpretation");
  put_us(dataset, DCM_SamplesPerPixel, 3, "SamplesPerPixel");
  put_us(dataset, DCM_BitsAllocated, 8, "BitsAllocated");
  put_us(dataset, DCM_BitsStored, 8, "BitsStored");
  put_us(dataset, DCM_HighBit, 7, "HighBit");
  put_us(dataset, DCM_Rows, static_cast<Uint16>(height), "Rows");
  put_us(dataset, DCM_Columns, static_cast<Uint16>(width), "Columns");
  put_us(dataset, DcmTagKey(0x0028, 0x0006), 0, "PlanarConfiguration");
  check(dataset.putAndInsertString(DCM_InstanceNumber, std::to_string(frameID).c_str()), "InstanceNumber");
  check(dataset.insert(pixels.get(), true), "PixelData");
  pixels.release();  // the data set owns it now
  put_us(dataset, DCM_PixelRepresentation, 0, "PixelRepresentation");
  put_us(dataset, DCM_LargestImagePixelValue, 255, "LargestImagePixelValue");
  put_us(dataset, DCM_SmallestImagePixelValue, 0, "SmallestImagePixelValue");
  return file;
}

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
  PixelDataPage page = pixel_data_page(std::move(img));
  return secondary_capture(std::make_unique<DcmMetaInfo>(file_meta), page.width, page.height, std::move(page.pixels),
                           frameID);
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
  return render_document<PageImage>(path_pdf, dpi);
}

std::vector<std::filesystem::path> RgbScConverter::run(const std::filesystem::path& path_pdf,
                                                       const std::filesystem::path& path_template_dcm,
                                                       const std::string& suffix) {
  // Checked once, before anything is rendered: a missing template fails the run here.
  const bool personalise = !is_empty_path(path_template_dcm) && check_valid_dcm(path_template_dcm);
  const std::unique_ptr<DcmMetaInfo> file_meta = _get_rgbsc_meta();

  // Without stacking, each page is rendered straight into its PixelData.
  std::vector<PixelDataPage> pages;
  if (merge_pages_flag) {
    for (PageImage& stacked : merge_pages(render_pages(path_pdf))) pages.push_back(pixel_data_page(std::move(stacked)));
  } else {
    pages = render_document<PixelDataPage>(path_pdf, dpi);
  }

  const std::string stem = file_stem(path_pdf);
  const std::filesystem::path directory = parent_directory(path_pdf);
  const std::string series_uid = generate_uid();

  // Copying a DCMTK item moves the source's own cursor, so one copy of the run's file meta
  // information is made at a time.
  std::mutex file_meta_mutex;
  auto build = [&](std::size_t i, const OFString& study_uid) {
    const int number = static_cast<int>(i + 1);
    std::unique_ptr<DcmMetaInfo> page_meta;
    {
      std::lock_guard lock(file_meta_mutex);
      page_meta = std::make_unique<DcmMetaInfo>(*file_meta);
    }
    std::unique_ptr<DcmFileFormat> file =
        secondary_capture(std::move(page_meta), pages[i].width, pages[i].height, std::move(pages[i].pixels), number);
    if (personalise) {
      personalize_dcm(path_template_dcm, *file);
      if (!study_uid.empty()) {
        check(file->getDataset()->putAndInsertString(DCM_StudyInstanceUID, study_uid.c_str()), "StudyInstanceUID");
      }
    }
    // After personalisation, so that a template never overrides the run's series.
    check(file->getDataset()->putAndInsertString(DCM_SeriesInstanceUID, series_uid.c_str()), "SeriesInstanceUID");
    return file;
  };

  // A template without StudyInstanceUID gets one made up by personalisation; the first page's
  // goes on every page, since the pages of one series belong to one study.
  std::vector<std::unique_ptr<DcmFileFormat>> files(pages.size());
  OFString run_study_uid;
  if (!pages.empty()) {
    files[0] = build(0, run_study_uid);
    const bool copies_study = std::find(repersonalisation_fields.begin(), repersonalisation_fields.end(),
                                        "StudyInstanceUID") != repersonalisation_fields.end();
    if (personalise && copies_study) files[0]->getDataset()->findAndGetOFStringArray(DCM_StudyInstanceUID, run_study_uid);
  }

  // Pages are built and stored on all cores: writing each file out in full before it takes
  // its name dominates the run. A failure at page n still leaves pages 1 to n-1 written.
  std::vector<std::filesystem::path> written(pages.size());
  run_in_parallel(pages.size(), [&](unsigned) {
    return [&](std::size_t i) {
      std::unique_ptr<DcmFileFormat> file = i == 0 ? std::move(files[0]) : build(i, run_study_uid);
      written[i] = _store_ds(directory / (stem + "_" + std::to_string(i + 1) + suffix), *file);
    };
  });
  return written;
}

}  // namespace vorlane
