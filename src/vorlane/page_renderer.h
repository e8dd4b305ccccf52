// SPDX-License-Identifier: GPL-2.0-or-later
// Pages of a PDF drawn by Poppler's own renderer (the one pdftoppm uses), the same pixels as
// `pdftoppm -r <dpi> -cropbox`. The Poppler types stay inside page_renderer.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace vorlane {

// A rendered page as the renderer holds it: rows from the top down, width * 3 bytes each (red,
// green, blue), nothing between rows. Valid until the renderer draws its next page.
struct RenderedPage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* pixels = nullptr;
  std::size_t byte_count() const { return std::size_t{width} * height * 3; }
};

// A PDF document's file, opened once for all the renderers of a run. Each reads the parts it
// needs where they lie, all at once; none holds the document whole, so memory does not grow
// with the file. At most the bytes the file had when opened are read.
class DocumentFile {
 public:
  // Throws when `path` is no regular file, is larger than the documents taken, or cannot be
  // opened.
  explicit DocumentFile(const std::filesystem::path& path);
  ~DocumentFile();
  DocumentFile(const DocumentFile&) = delete;
  DocumentFile& operator=(const DocumentFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  friend class PageRenderer;
  struct Handle;
  std::filesystem::path path_;
  std::unique_ptr<Handle> handle_;
};

// One thread's renderer: its own view of the document and one drawing device, kept for all
// the pages it draws, so that fonts and glyphs are set up once per thread, not once per page.
// A renderer is used by one thread at a time; several renderers work at once.
class PageRenderer {
 public:
  // `document` must outlive the renderer. Throws when the document cannot be read as a PDF or
  // asks for a password.
  PageRenderer(const DocumentFile& document, int dpi);
  ~PageRenderer();
  PageRenderer(const PageRenderer&) = delete;
  PageRenderer& operator=(const PageRenderer&) = delete;

  int page_count() const;

  // The size page `index` (from 0) is drawn at, columns and rows; 0 x 0 for a page it cannot
  // read. Reads only that page's own entry.
  std::pair<std::uint64_t, std::uint64_t> page_size(int index) const;

  // The bytes the renderer holds while it draws page `index` (from 0): its colour and coverage
  // buffers; 0 for a page it cannot read. Reads only that page's own entry.
  std::uint64_t drawing_bytes(int index) const;

  // Gives back the memory of the last page drawn, which the renderer otherwise keeps for the
  // next one.
  void release_drawing();

  // Draws page `index` (from 0). What the renderer reports about the page becomes a warning
  // naming the page; a page it reported errors for and drew nothing of fails.
  RenderedPage render(int index);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorlane
