// SPDX-License-Identifier: GPL-2.0-or-later
// Pages of a PDF drawn by Poppler's own renderer (the one pdftoppm uses), the same pixels as
// `pdftoppm -r <dpi> -cropbox`. The Poppler types stay inside page_renderer.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace vorlane {

// A rendered page as the renderer holds it: rows from the top down, width * 3 bytes each (red,
// green, blue), nothing between rows. Valid until the renderer draws its next page.
struct RenderedPage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* pixels = nullptr;
  std::size_t byte_count() const { return std::size_t{width} * height * 3; }
};

// One thread's renderer: its own view of the document and one drawing device, kept for all
// the pages it draws, so that fonts and glyphs are set up once per thread, not once per page.
// A renderer is used by one thread at a time; several renderers work at once.
class PageRenderer {
 public:
  // `bytes` must outlive the renderer: the document is read from them in place. Throws when
  // the document cannot be opened or asks for a password.
  PageRenderer(const std::string& bytes, const std::filesystem::path& path, int dpi);
  ~PageRenderer();
  PageRenderer(const PageRenderer&) = delete;
  PageRenderer& operator=(const PageRenderer&) = delete;

  int page_count() const;

  // The bytes the renderer holds while it draws page `index` (from 0): its colour and coverage
  // buffers; 0 for a page it cannot read.
  std::uint64_t drawing_bytes(int index) const;

  // Draws page `index` (from 0). What the renderer reports about the page becomes a warning
  // naming the page; a page it reported errors for and drew nothing of fails.
  RenderedPage render(int index);

  // The renderer sets up process-wide state the first time anything is drawn, without a lock.
  // One pixel drawn here, before other threads start drawing, does it once.
  void prepare_drawing();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorlane
