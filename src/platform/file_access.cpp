// SPDX-License-Identifier: GPL-2.0-or-later
// What the POSIX and the Windows halves of the file access share.
#include "platform/file_access.h"

#include "platform/os.h"

#include <utility>

namespace vorlane::platform {

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t KIB = 1024, MIB = KIB * 1024;
  if (bytes >= MIB && bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
  if (bytes >= KIB && bytes % KIB == 0) return std::to_string(bytes / KIB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

namespace detail {

std::string file_label(const std::string& what, const std::filesystem::path& path) {
  std::string name;
  try {
    name = utf8_of(path);
  } catch (const std::exception&) {
    name = "(a name that is no Unicode text)";
  }
  return what.empty() ? name : what + " " + name;
}

}  // namespace detail

InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)),
      what_(std::move(other.what_)),
      max_bytes_(other.max_bytes_),
      size_(other.size_),
      handle_(std::exchange(other.handle_, -1)) {}

void InputFile::fail_reading(const std::string& reason) const {
  throw FileAccessError(FileAccessError::Kind::system, "cannot read " + detail::file_label(what_, path_) + ": " + reason,
                        reason);
}

std::string InputFile::read_all() const {
  std::string bytes;
  // What the file held when it was checked, then whatever it grew by meanwhile, up to the limit.
  bytes.resize(static_cast<std::size_t>(size_));
  std::size_t got = read_at(0, bytes.data(), bytes.size());
  bytes.resize(got);
  char more[4096];
  for (;;) {
    const std::size_t extra = read_at(bytes.size(), more, sizeof more);
    if (extra == 0) break;
    if (bytes.size() + extra > max_bytes_) {
      throw FileAccessError(FileAccessError::Kind::too_large,
                            "cannot read " + detail::file_label(what_, path_) + ": it is larger than " +
                                size_text(max_bytes_),
                            "it is larger than " + size_text(max_bytes_));
    }
    bytes.append(more, extra);
  }
  return bytes;
}

std::string read_whole_file(const std::filesystem::path& path, const ReadRules& rules, std::string what) {
  return InputFile(path, rules, std::move(what)).read_all();
}

}  // namespace vorlane::platform
