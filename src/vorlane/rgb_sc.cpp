// SPDX-License-Identifier: GPL-2.0-or-later
#include "vorlane/rgb_sc.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmdata/dcvrus.h>

#include "dicom_io/elements.h"
#include "document_file.h"
#include "dicom_io/files.h"
#include "dicom_io/pixels.h"
#include "output_files.h"
#include "page_renderer.h"
#include "platform/os.h"
#include "vorlane/error.h"
#include "vorlane/file_names.h"
#include "vorlane/utils/uid.h"

namespace vorlane {
namespace {

namespace fs = std::filesystem;

// Rows and Columns are unsigned 16-bit values.
constexpr std::uint64_t MAX_IMAGE_SIDE = 65535;

void check(const OFCondition& condition, const char* what) {
  if (condition.bad()) throw Error(std::string("cannot set ") + what + ": " + condition.text());
}

void put_us(DcmDataset& dataset, const DcmTagKey& key, Uint16 value, const char* what) {
  // An explicit US element, also for attributes whose dictionary entry allows US or SS.
  auto element = std::make_unique<DcmUnsignedShort>(DcmTag(key, EVR_US));
  check(element->putUint16(value), what);
  dicom_io::insert_owned(dataset, std::move(element), what);
}

void check_image_size(std::uint64_t width, std::uint64_t height, const std::string& what) {
  if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE) {
    throw Error(what + " would be " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels; a DICOM image holds at most 65535 rows and 65535 columns");
  }
}

// Every rendering thread keeps a page's bitmap and its heap for its next page; past this many
// threads they cost more memory than they save time.
constexpr unsigned MAX_THREADS = 8;
// Threads draw at once only as many pages as fit in this together: huge pages are drawn one
// after the other rather than asking for all cores' worth of memory at once.
constexpr std::uint64_t DRAWING_BUDGET_BYTES = std::uint64_t{1} << 30;

// Runs `work(index)` for every index below `count` on up to all cores, each thread taking the
// next index in turn; `make_worker(thread)` makes a thread's `work` on that thread (thread 0
// is the calling one). After a failure no further index is started; once the started ones
// have ended, the failure of the lowest index is rethrown.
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

// The document opened once, and the renderer of the calling thread, which the other threads'
// renderers follow. Nothing here reads more of the document than its page count needs.
struct OpenDocument {
  std::unique_ptr<DocumentFile> file;
  std::unique_ptr<PageRenderer> first_renderer;
  std::size_t page_count = 0;
};

OpenDocument open_document(const fs::path& path_pdf, int dpi) {
  OpenDocument document;
  document.file = std::make_unique<DocumentFile>(path_pdf);
  document.first_renderer = std::make_unique<PageRenderer>(*document.file, dpi);
  document.page_count = static_cast<std::size_t>(std::max(document.first_renderer->page_count(), 0));
  return document;
}

// The pages' sizes are known once the document is parsed: a stack no DICOM image can hold
// fails before any page is drawn.
void check_stacked_size(const OpenDocument& document) {
  std::uint64_t width = 0, height = 0;
  for (std::size_t i = 0; i < document.page_count; ++i) {
    const auto [columns, rows] = document.first_renderer->page_size(static_cast<int>(i));
    width = std::max(width, columns);
    height += rows;
  }
  check_image_size(width, height, "the stacked image of " + std::to_string(document.page_count) + " pages");
}

// The memory the threads' renderers draw into, shared out page by page: a page is started
// only while the pages being drawn and kept fit in the budget together, or when nothing else
// is drawn, so huge pages are drawn one after the other.
class DrawingBudget {
 public:
  explicit DrawingBudget(std::uint64_t bytes) : budget_(bytes) {}

  // One thread's part: what its renderer holds, from the start of a page until the next.
  class Share {
   public:
    explicit Share(DrawingBudget& budget) : budget_(budget) {}
    ~Share() { budget_.change(held_, 0, {}); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Waits until a page of `bytes` may be drawn; `release_kept` gives back the last page's
    // memory before the wait, so that a waiting thread holds nothing.
    template <class Release>
    void resize(std::uint64_t bytes, Release release_kept) {
      budget_.change(held_, bytes, release_kept);
    }

   private:
    DrawingBudget& budget_;
    std::uint64_t held_ = 0;
  };

 private:
  void change(std::uint64_t& held, std::uint64_t wanted, const std::function<void()>& release_kept) {
    std::unique_lock lock(mutex_);
    in_use_ -= held;
    held = 0;
    changed_.notify_all();
    auto fits = [&] { return in_use_ == 0 || in_use_ + wanted <= budget_; };
    if (wanted > 0 && !fits()) {
      if (release_kept) release_kept();
      changed_.wait(lock, fits);
    }
    in_use_ += wanted;
    held = wanted;
  }

  const std::uint64_t budget_;
  std::uint64_t in_use_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Runs `use(index, page)` for every page, on all cores, each thread with its own renderer.
template <class Use>
void render_each_page(OpenDocument& document, int dpi, Use use) {
  DrawingBudget budget(DRAWING_BUDGET_BYTES);
  // What one thread keeps from page to page: its renderer and its part of the budget, given
  // back once the renderer is gone.
  struct ThreadRenderer {
    explicit ThreadRenderer(DrawingBudget& budget) : share(budget) {}
    DrawingBudget::Share share;
    std::unique_ptr<PageRenderer> renderer;
  };
  run_in_parallel(document.page_count, [&](unsigned thread) {
    auto state = std::make_shared<ThreadRenderer>(budget);
    state->renderer =
        thread == 0 ? std::move(document.first_renderer) : std::make_unique<PageRenderer>(*document.file, dpi);
    return [&use, state](std::size_t index) {
      PageRenderer& renderer = *state->renderer;
      state->share.resize(renderer.drawing_bytes(static_cast<int>(index)), [&] { renderer.release_drawing(); });
      use(index, renderer.render(static_cast<int>(index)));
    };
  });
}

// The data set of one page without its pixels, around its own file meta information.
std::unique_ptr<DcmFileFormat> secondary_capture(std::unique_ptr<DcmMetaInfo> file_meta, std::uint32_t width,
                                                 std::uint32_t height, int frameID) {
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
  put_us(dataset, DCM_PixelRepresentation, 0, "PixelRepresentation");
  put_us(dataset, DCM_LargestImagePixelValue, 255, "LargestImagePixelValue");
  put_us(dataset, DCM_SmallestImagePixelValue, 0, "SmallestImagePixelValue");
  return file;
}

// Every page of the document, in page order, copied out of the renderer.
std::vector<PageImage> render_all(OpenDocument& document, int dpi) {
  std::vector<PageImage> pages(document.page_count);
  render_each_page(document, dpi, [&](std::size_t index, const RenderedPage& page) {
    pages[index] = {page.width, page.height, std::vector<std::uint8_t>(page.pixels, page.pixels + page.byte_count())};
  });
  return pages;
}

// Writes a page's data set into `out` with its pixels, compressed as `encoding` says.
void write_page(DcmFileFormat& file, platform::PendingFile& out, const std::uint8_t* pixels, std::size_t count,
                PixelEncoding encoding) {
  if (encoding == PixelEncoding::uncompressed) {
    dicom_io::write_file(file, out, pixels, count);
    return;
  }
  const E_TransferSyntax syntax = DcmXfer(transfer_syntax_uid(encoding)).getXfer();
  dicom_io::write_file(file, out, dicom_io::encode_pixels(*file.getDataset(), pixels, count, syntax));
}

// What a page of the run carries beyond its own image: the patient and study (from the
// template, or empty), the series, and the Type 2 attributes of the series and image that
// nothing here knows a value for.
class RunIdentity {
 public:
  RunIdentity(BaseConverter& converter, const fs::path& path_template_dcm, bool personalise,
              const std::vector<std::string>& fields_when_present)
      : series_uid_(generate_uid()) {
    // Personalised once for the whole run, so that a made-up StudyInstanceUID is the same on
    // every page and the template is read once.
    // Without a template the pages name no patient and no study: nothing is made up.
    if (personalise) {
      converter.personalize_dcm(path_template_dcm, identity_, fields_when_present);
      complete_identity(*identity_.getDataset());
    }
  }

  void apply(DcmDataset& dataset) {
    {
      // Copying from a DCMTK item moves its cursor: one copy at a time.
      std::lock_guard lock(mutex_);
      DcmDataset& identity = *identity_.getDataset();
      for (unsigned long i = 0; i < identity.card(); ++i) {
        dicom_io::insert_copy(dataset, *identity.getElement(i), "an attribute of the template");
      }
    }
    add_empty_attributes(dataset, {DCM_SeriesNumber, DCM_Laterality, DCM_PatientOrientation});
    // After personalisation, so that a template never overrides the run's series.
    check(dataset.putAndInsertString(DCM_SeriesInstanceUID, series_uid_.c_str()), "SeriesInstanceUID");
  }

 private:
  DcmFileFormat identity_;
  std::string series_uid_;
  std::mutex mutex_;
};

}  // namespace

const char* transfer_syntax_uid(PixelEncoding encoding) {
  switch (encoding) {
    case PixelEncoding::rle_lossless:
      return UID_RLELosslessTransferSyntax;
    case PixelEncoding::jpeg_ls_lossless:
      return UID_JPEGLSLosslessTransferSyntax;
    case PixelEncoding::uncompressed:
      break;
  }
  return UID_LittleEndianExplicitTransferSyntax;
}

std::optional<PixelEncoding> pixel_encoding_of(std::string_view uid) {
  for (PixelEncoding encoding :
       {PixelEncoding::uncompressed, PixelEncoding::rle_lossless, PixelEncoding::jpeg_ls_lossless}) {
    if (uid == transfer_syntax_uid(encoding)) return encoding;
  }
  return std::nullopt;
}

RgbScConverter::RgbScConverter(int dpi, bool merge_pages, std::vector<std::string> repersonalisation_fields,
                               PixelEncoding pixel_encoding)
    : BaseConverter(std::move(repersonalisation_fields)),
      dpi(dpi),
      merge_pages_flag(merge_pages),
      pixel_encoding(pixel_encoding) {}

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
  check_image_size(page.width, page.height, "a page image");
  const std::size_t byte_count = std::size_t{page.width} * page.height * 3;
  if (page.bytes.size() != byte_count) {
    throw Error("page image of " + std::to_string(page.width) + " x " + std::to_string(page.height) + " pixels holds " +
                std::to_string(page.bytes.size()) + " bytes instead of " + std::to_string(byte_count));
  }
  std::unique_ptr<DcmFileFormat> file =
      secondary_capture(std::make_unique<DcmMetaInfo>(file_meta), page.width, page.height, frameID);
  with_library_errors([&] { dicom_io::insert_pixel_data(*file->getDataset(), page.bytes.data(), byte_count); });
  return file;
}

std::vector<PageImage> RgbScConverter::merge_pages(std::vector<PageImage> pages) {
  if (pages.empty()) throw Error("cannot stack the pages of a document that has no pages");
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
  return with_library_errors([&] {
    OpenDocument document = open_document(path_pdf, dpi);
    return render_all(document, dpi);
  });
}

std::vector<std::filesystem::path> RgbScConverter::run(const std::filesystem::path& path_pdf,
                                                       const std::filesystem::path& path_template_dcm,
                                                       const std::string& suffix, const OutputPath& output_path) {
  return run(path_pdf, path_template_dcm, suffix, output_path, {});
}

std::vector<std::filesystem::path> RgbScConverter::run(const std::filesystem::path& path_pdf,
                                                       const std::filesystem::path& path_template_dcm,
                                                       const std::string& suffix, const OutputPath& output_path,
                                                       const std::vector<std::string>& fields_when_present) {
  return with_library_errors([&]() -> std::vector<fs::path> {
    // Checked once, before anything is rendered: a missing template fails the run here.
    const bool personalise = !is_empty_path(path_template_dcm) && check_valid_dcm(path_template_dcm);
    const std::unique_ptr<DcmMetaInfo> file_meta = _get_rgbsc_meta();
    const std::string stem = file_stem(path_pdf);
    // The caller names each output once; an earlier run's record may ask for names beyond the
    // pages of this document.
    std::vector<fs::path> named;
    auto target_of = [&](std::size_t index) {
      while (named.size() <= index) named.push_back(output_path(stem + "_" + std::to_string(named.size() + 1) + suffix));
      return named[index];
    };

    if (merge_pages_flag) {
      const fs::path target = target_of(0);
      RunOutputs outputs(target);
      OpenDocument document = open_document(path_pdf, dpi);
      check_stacked_size(document);
      std::vector<PageImage> stacked = merge_pages(render_all(document, dpi));
      RunIdentity identity(*this, path_template_dcm, personalise, fields_when_present);
      std::unique_ptr<DcmFileFormat> file = secondary_capture(std::make_unique<DcmMetaInfo>(*file_meta),
                                                              stacked[0].width, stacked[0].height, 1);
      identity.apply(*file->getDataset());
      platform::PendingFile pending = outputs.create(target);
      write_page(*file, pending, stacked[0].bytes.data(), stacked[0].bytes.size(), pixel_encoding);
      outputs.add(0, std::move(pending));
      return outputs.publish();
    }

    // Held from before anything is drawn until every page has its name.
    RunOutputs outputs{RunOutputs::OutputNames(target_of)};
    OpenDocument document = open_document(path_pdf, dpi);
    if (document.page_count == 0) return {};
    std::vector<fs::path> targets(document.page_count);
    for (std::size_t i = 0; i < targets.size(); ++i) targets[i] = target_of(i);

    RunIdentity identity(*this, path_template_dcm, personalise, fields_when_present);
    std::mutex file_meta_mutex;
    // Each page is stored as soon as it is drawn, into a file nobody sees yet, straight from
    // the renderer's bitmap, and handed to publishing when complete; only a page per thread is
    // ever in memory or open.
    render_each_page(document, dpi, [&](std::size_t index, const RenderedPage& page) {
      std::unique_ptr<DcmMetaInfo> page_meta;
      {
        // Copying a DCMTK item moves the source's own cursor: one copy at a time.
        std::lock_guard meta_lock(file_meta_mutex);
        page_meta = std::make_unique<DcmMetaInfo>(*file_meta);
      }
      std::unique_ptr<DcmFileFormat> file =
          secondary_capture(std::move(page_meta), page.width, page.height, static_cast<int>(index + 1));
      identity.apply(*file->getDataset());
      platform::PendingFile pending = outputs.create(targets[index]);
      write_page(*file, pending, page.pixels, page.byte_count(), pixel_encoding);
      outputs.add(index, std::move(pending));
    });
    return outputs.publish();
  });
}

}  // namespace vorlane
