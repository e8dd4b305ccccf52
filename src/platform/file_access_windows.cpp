// SPDX-License-Identifier: GPL-2.0-or-later
// Opening files to read on Windows: by their wide names, sharing them as a reader should
// (others may read, write, rename or remove them meanwhile).
#include "platform/file_access.h"

#include "file_checks.h"
#include "os_common.h"
#include "windows_paths.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace vorlane::platform {
namespace fs = std::filesystem;

namespace {

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

namespace detail {

// A device that the name leads to (a console, a pipe, a port) is no disk file; a directory
// opens only with backup semantics, which lets it be named as such.
OpenedFile describe_opened_file(std::intptr_t handle, const fs::path& path, const std::string& what) {
  const auto fail = [&] {
    refuse_file(FileAccessError::Kind::system, "cannot open", what, path, windows_error_text(::GetLastError()));
  };
  HANDLE file = handle_of(handle);
  OpenedFile opened;
  if (::GetFileType(file) != FILE_TYPE_DISK) return opened;
  FILE_ATTRIBUTE_TAG_INFO attributes{};
  if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &attributes, sizeof attributes)) fail();
  opened.reparse_point = (attributes.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  opened.type = (attributes.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? OpenedFile::Type::directory
                                                                           : OpenedFile::Type::regular;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) fail();
  opened.size = static_cast<std::uint64_t>(size.QuadPart);
  return opened;
}

}  // namespace detail

InputFile::InputFile(const fs::path& path, const ReadRules& rules, std::string what)
    : path_(path), what_(std::move(what)), max_bytes_(rules.max_bytes) {
  using Kind = FileAccessError::Kind;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS |
                      (rules.follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  // In the long form, which no registry switch limits to 260 characters.
  HANDLE file = ::CreateFileW(extended_path(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                              nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      detail::refuse_file(Kind::missing, "cannot open", what_, path_, "no such file");
    }
    detail::refuse_file(Kind::system, "cannot open", what_, path_, detail::windows_error_text(error));
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  try {
    size_ = detail::check_opened_file(handle_, path_, what_, rules);
  } catch (...) {
    ::CloseHandle(file);
    handle_ = -1;
    throw;
  }
}

InputFile::~InputFile() {
  if (handle_ != -1) ::CloseHandle(handle_of(handle_));
}

// Each read names its own offset, so threads that share the file do not move each other's
// position.
std::size_t InputFile::read_at(std::uint64_t offset, void* buffer, std::size_t count) const {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const std::uint64_t at = offset + done;
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD take = static_cast<DWORD>(std::min<std::size_t>(count - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(handle_of(handle_), bytes + done, take, &got, &position)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      fail_reading(detail::windows_error_text(error));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

int InputFile::duplicate_descriptor() const {
  throw std::logic_error("open files are handed over by descriptor on POSIX systems only");
}

}  // namespace vorlane::platform
