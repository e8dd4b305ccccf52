// SPDX-License-Identifier: GPL-2.0-or-later
// What the POSIX and the Windows halves of the platform unit share: the write buffering of
// PendingFile, the random names, the checks of UTF-8 names and the text of a path (both from
// the text unit). os_posix.cpp and os_windows.cpp hold the rest; the build compiles the one for
// its system.
#include "platform/os.h"

#include "file_moves.h"
#include "os_common.h"
#include "text/paths.h"
#include "text/utf8.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vorlane::platform {
namespace fs = std::filesystem;
using detail::WRITE_BLOCK_SIZE;

std::string random_name(std::string_view prefix) {
  unsigned char bytes[8];
  fill_random(bytes, sizeof bytes);
  static constexpr char digits[] = "0123456789abcdef";
  std::string name(prefix);
  for (unsigned char byte : bytes) {
    name.push_back(digits[byte >> 4]);
    name.push_back(digits[byte & 15]);
  }
  return name;
}

namespace detail {

fs::path directory_of(const fs::path& target) {
  fs::path directory = target.parent_path();
  return directory.empty() ? fs::path(".") : directory;
}

void require_valid_utf8(std::string_view text) {
  if (!text::is_valid_utf8(text)) throw std::runtime_error("a path that is not valid UTF-8 names no file");
}

}  // namespace detail

std::string utf8_of(const fs::path& path) { return text::utf8_of_path(path); }

void PendingFile::flush_buffer() {
  write_out(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void PendingFile::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  written_ += size;
  while (size > 0) {
    // Whole blocks go out from where they are; only the ends of a write are gathered.
    if (buffer_.empty() && size >= WRITE_BLOCK_SIZE) {
      write_out(bytes, WRITE_BLOCK_SIZE);
      bytes += WRITE_BLOCK_SIZE;
      size -= WRITE_BLOCK_SIZE;
      continue;
    }
    const std::size_t take = std::min(size, WRITE_BLOCK_SIZE - buffer_.size());
    buffer_.append(bytes, take);
    bytes += take;
    size -= take;
    if (buffer_.size() == WRITE_BLOCK_SIZE) flush_buffer();
  }
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)),
      handle_(std::exchange(other.handle_, -1)),
      temporary_(std::move(other.temporary_)),
      buffer_(std::move(other.buffer_)),
      written_(other.written_),
      published_(other.published_) {
  other.temporary_.clear();
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void PendingFile::fail(const std::string& reason) const {
  throw std::runtime_error("cannot write " + utf8_of(target_) + ": " + reason);
}

}  // namespace vorlane::platform
