// SPDX-License-Identifier: GPL-2.0-or-later
#include "page_renderer.h"

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <ErrorCodes.h>
#include <Error.h>
#include <GfxState.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <Stream.h>
#include <goo/gfile.h>
#include <splash/SplashBitmap.h>

#include "document_file.h"
#include "platform/os.h"
#include "text/paths.h"
#include "vorlane/error.h"
#include "warning.h"

namespace vorlane {
namespace {

// Rows and Columns are unsigned 16-bit values.
constexpr double MAX_IMAGE_SIDE = 65535;
// Messages from one page beyond this many are counted, not repeated.
constexpr std::size_t MAX_MESSAGES_NAMED = 3;

// Poppler reports what it finds wrong through one process-wide function without a context
// argument. Each thread collects the messages of the document or page it is working on.
thread_local std::vector<std::string>* collected_messages = nullptr;

void receive_message(ErrorCategory, Goffset, const char* message) {
  if (collected_messages != nullptr && message != nullptr) collected_messages->emplace_back(message);
}

// The longest name the renderer appends to its data directory's own, the separator included.
std::size_t longest_entry_of(const std::filesystem::path& directory) {
  const std::filesystem::path listed = platform::system_file_name(directory);
  std::size_t longest = 0;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator entry(listed, error), end; !error && entry != end;
       entry.increment(error)) {
    longest = std::max(longest, entry->path().native().size() - listed.native().size());
  }
  return longest;
}

// A program that ships the renderer's data (the character maps for fonts a document does not
// embed) keeps it in a "poppler" directory beside itself, as the Windows package does; elsewhere
// the renderer's own data directory serves. The renderer takes that directory's name as narrow
// text; where no such name reaches it, it would draw the text of those fonts as nothing, and a
// page without its text is no page to hand on: the run fails instead, naming the directory.
std::unique_ptr<GlobalParams> renderer_configuration() {
  std::error_code error;
  const std::filesystem::path shipped = platform::executable_path().parent_path() / "poppler";
  if (std::filesystem::is_directory(platform::system_file_name(shipped / "unicodeMap"), error)) {
    const std::string name = platform::narrow_system_path(shipped, longest_entry_of(shipped));
    if (name.empty()) {
      throw Error("the renderer cannot reach its data directory " + platform::utf8_of(shipped) +
                  ": neither its name in the system's code page nor a short name of it reads the same to the "
                  "renderer within 259 characters; install the program under a shorter name in ASCII letters, or "
                  "give the program UTF-8 as its code page in its manifest");
    }
    return std::make_unique<GlobalParams>(name.c_str());
  }
  return std::make_unique<GlobalParams>();
}

// What the renderer needs in the process, as pdftoppm sets it up: its configuration (fonts and
// data) and where its messages go. A program that uses the renderer itself has made its
// configuration before it converts (no document opens without one), and perhaps given the
// renderer a message callback of its own; both stay as that program set them. Only where
// there is no configuration, at the first renderer or after the program removed its own, are
// ours made, with our callback.
void set_up_renderer() {
  static std::mutex mutex;
  static bool colour_profiles_ready = false;
  std::lock_guard lock(mutex);
  if (!globalParams) {
    globalParams = renderer_configuration();
    setErrorCallback(&receive_message);
  }
  if (!colour_profiles_ready) {
    // The first graphics state made in the process sets up the renderer's shared colour
    // profiles, without a lock; made here once, before any thread draws.
    const PDFRectangle box(0, 0, 1, 1);
    const GfxState first_state(72, 72, &box, 0, false);
    colour_profiles_ready = true;
  }
  // Where the renderer builds a table of the system's fonts on first use, a thread that asks
  // while another builds it finds the table half made and draws with a substitute: the table
  // is built here, once per configuration, before any thread draws. Its complaints about fonts
  // the system lacks concern no page and are collected by none.
  static const GlobalParams* fonts_ready_for = nullptr;
  if (platform::RENDERER_BUILDS_FONT_TABLE && fonts_ready_for != globalParams.get()) {
    globalParams->setupBaseFonts(nullptr);
    fonts_ready_for = globalParams.get();
  }
}

// Messages of one piece of work, collected while it runs on this thread.
class MessageCollector {
 public:
  MessageCollector() : previous_(std::exchange(collected_messages, &messages_)) {}
  ~MessageCollector() { collected_messages = previous_; }
  MessageCollector(const MessageCollector&) = delete;
  MessageCollector& operator=(const MessageCollector&) = delete;

  bool empty() const { return messages_.empty(); }
  // The distinct messages in the order they came, the first few named.
  std::string summary() const {
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const std::string& message : messages_) {
      if (seen.insert(message).second) distinct.push_back(message);
    }
    std::string text;
    for (std::size_t i = 0; i < distinct.size() && i < MAX_MESSAGES_NAMED; ++i) {
      if (i > 0) text += "; ";
      text += distinct[i];
    }
    if (distinct.size() > MAX_MESSAGES_NAMED) {
      text += " (and " + std::to_string(distinct.size() - MAX_MESSAGES_NAMED) + " more messages)";
    }
    return text;
  }

 private:
  std::vector<std::string> messages_;
  std::vector<std::string>* previous_;
};

// The size of a page's bitmap: the slice pdftoppm asks for, the whole page (its crop box,
// turned by its rotation) in whole pixels.
std::pair<long long, long long> pixel_size(Page& page, int dpi) {
  const double scale = dpi / 72.0;
  double width = std::abs(page.getCropWidth() * scale), height = std::abs(page.getCropHeight() * scale);
  const int rotation = page.getRotate();
  if (rotation == 90 || rotation == 270) std::swap(width, height);
  // Far beyond any size allowed, but still a number.
  width = std::min(width, 1e12);
  height = std::min(height, 1e12);
  return {std::max(static_cast<long long>(std::ceil(width)), 1LL), std::max(static_cast<long long>(std::ceil(height)), 1LL)};
}

bool all_paper(const std::uint8_t* pixels, std::size_t count) {
  return std::all_of(pixels, pixels + count, [](std::uint8_t byte) { return byte == 0xFF; });
}

}  // namespace

struct DocumentFile::Handle {
  std::unique_ptr<GooFile> file;
  Goffset size = 0;
};

namespace {

// The renderer's file for the document opened and checked: the same open file where the
// renderer takes a descriptor, otherwise opened again by its native name (wide on Windows).
template <class File>
std::unique_ptr<File> renderer_file(const platform::InputFile& document) {
  if constexpr (platform::FILES_SHARE_DESCRIPTORS) {
    return File::open(document.duplicate_descriptor());
  } else {
    // By its native name: wide on Windows, in the long form there, which no registry switch
    // limits to 260 characters.
    return File::open(platform::system_file_name(document.path()).c_str());
  }
}

}  // namespace

DocumentFile::DocumentFile(const std::filesystem::path& path) : path_(path), handle_(std::make_unique<Handle>()) {
  const platform::InputFile document = open_document_file(path);
  handle_->size = static_cast<Goffset>(document.size());
  handle_->file = renderer_file<GooFile>(document);
  if (!handle_->file) throw Error("cannot open PDF document " + platform::utf8_of(path) + ": " + platform::last_file_error());
}

DocumentFile::~DocumentFile() = default;

struct PageRenderer::State {
  std::filesystem::path path;
  int dpi = 0;
  std::unique_ptr<PDFDoc> document;
  std::unique_ptr<SplashOutputDev> device;
};

PageRenderer::PageRenderer(const DocumentFile& document, int dpi) : state_(std::make_unique<State>()) {
  if (dpi <= 0) throw Error("the rendering resolution must be positive, not " + std::to_string(dpi));
  set_up_renderer();
  const std::filesystem::path& path = document.path();
  state_->path = path;
  state_->dpi = dpi;

  MessageCollector messages;
  // The document owns the stream (Poppler deletes it); the stream reads the shared file by
  // offset, so the renderers of all threads read it at once.
  auto* stream = new FileStream(document.handle_->file.get(), 0, true, document.handle_->size, Object(objNull));
  state_->document = std::make_unique<PDFDoc>(stream);
  if (!state_->document->isOk()) {
    if (state_->document->getErrorCode() == errEncrypted) {
      throw Error("cannot open " + text::utf8_of_path(path) + ": the PDF document is password-protected");
    }
    throw Error("cannot open " + text::utf8_of_path(path) + ": not a readable PDF document" +
                (messages.empty() ? std::string() : " (" + messages.summary() + ")"));
  }

  // White paper, 8-bit RGB rows without padding, anti-aliased text and vector graphics: what
  // pdftoppm draws by default.
  SplashColor paper;
  paper[0] = paper[1] = paper[2] = 255;
  state_->device = std::make_unique<SplashOutputDev>(splashModeRGB8, 1, false, paper, true);
  state_->device->setFontAntialias(true);
  state_->device->setVectorAntialias(true);
  state_->device->setEnableFreeType(true);
  state_->device->startDoc(state_->document.get());
}

PageRenderer::~PageRenderer() = default;

int PageRenderer::page_count() const { return state_->document->getNumPages(); }

std::pair<std::uint64_t, std::uint64_t> PageRenderer::page_size(int index) const {
  MessageCollector ignored;  // the page's own rendering reports them
  Page* page = state_->document->getPage(index + 1);
  if (page == nullptr) return {0, 0};
  const auto [columns, rows] = pixel_size(*page, state_->dpi);
  return {static_cast<std::uint64_t>(columns), static_cast<std::uint64_t>(rows)};
}

std::uint64_t PageRenderer::drawing_bytes(int index) const {
  const auto [columns, rows] = page_size(index);
  // Three bytes of colour and one of coverage per pixel.
  return columns * rows * 4;
}

void PageRenderer::release_drawing() { std::unique_ptr<SplashBitmap> last(state_->device->takeBitmap()); }

RenderedPage PageRenderer::render(int index) {
  const int number = index + 1;
  const std::string what = "page " + std::to_string(number) + " of " + text::utf8_of_path(state_->path);
  MessageCollector messages;
  Page* page = state_->document->getPage(number);
  if (page == nullptr) {
    throw Error("cannot read " + what + (messages.empty() ? std::string() : ": " + messages.summary()));
  }

  // The page's size at this resolution, as the renderer will allocate it; refused before it
  // is allocated when no DICOM image or no renderer buffer can hold it.
  const auto [columns, rows] = pixel_size(*page, state_->dpi);
  if (columns > MAX_IMAGE_SIDE || rows > MAX_IMAGE_SIDE) {
    throw Error(what + " would be " + std::to_string(columns) + " x " + std::to_string(rows) +
                " pixels; a DICOM image holds at most 65535 rows and 65535 columns");
  }
  // The renderer keeps colour and coverage in buffers indexed by int.
  if (static_cast<double>(columns) * rows * 3 > std::numeric_limits<int>::max()) {
    throw Error("cannot render " + what + ": at " + std::to_string(columns) + " x " + std::to_string(rows) +
                " pixels the page is too large to render");
  }

  // The crop box (not the media box), unclipped beyond the slice, not for printing: as
  // pdftoppm -cropbox draws it, which is plain pdftoppm wherever the two boxes agree.
  state_->document->displayPageSlice(state_->device.get(), number, state_->dpi, state_->dpi, 0, false, false, false, 0,
                                     0, static_cast<int>(columns), static_cast<int>(rows));
  SplashBitmap* bitmap = state_->device->getBitmap();
  // Where it cannot allocate the page, the renderer draws into one pixel instead.
  if (bitmap == nullptr || bitmap->getDataPtr() == nullptr || bitmap->getWidth() != columns ||
      bitmap->getHeight() != rows || bitmap->getRowSize() != bitmap->getWidth() * 3) {
    throw Error("cannot render " + what + ": the renderer could not hold the page of " + std::to_string(columns) +
                " x " + std::to_string(rows) + " pixels");
  }
  RenderedPage rendered{static_cast<std::uint32_t>(bitmap->getWidth()),
                        static_cast<std::uint32_t>(bitmap->getHeight()), bitmap->getDataPtr()};
  if (!messages.empty()) {
    if (all_paper(rendered.pixels, rendered.byte_count())) throw Error("cannot render " + what + ": " + messages.summary());
    warn(what + ": " + messages.summary());
  }
  return rendered;
}

}  // namespace vorlane
