// SPDX-License-Identifier: GPL-2.0-or-later
// Opening files to read on POSIX systems.
#include "platform/file_access.h"

#include "file_checks.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlane::platform {
namespace fs = std::filesystem;

namespace detail {

OpenedFile describe_opened_file(std::intptr_t handle, const fs::path& path, const std::string& what) {
  struct stat status {};
  if (::fstat(static_cast<int>(handle), &status) != 0) {
    refuse_file(FileAccessError::Kind::system, "cannot open", what, path, std::strerror(errno));
  }
  OpenedFile file;
  file.type = S_ISREG(status.st_mode)   ? OpenedFile::Type::regular
              : S_ISDIR(status.st_mode) ? OpenedFile::Type::directory
                                        : OpenedFile::Type::other;
  if (status.st_uid != ::geteuid()) file.other_owner = status.st_uid;
  file.size = static_cast<std::uint64_t>(status.st_size);
  return file;
}

}  // namespace detail

// Opened without waiting: a FIFO opened for reading would wait for a writer before the check
// could refuse it. The flag goes once the file is known to be a regular one.
InputFile::InputFile(const fs::path& path, const ReadRules& rules, std::string what)
    : path_(path), what_(std::move(what)), max_bytes_(rules.max_bytes) {
  using Kind = FileAccessError::Kind;
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (rules.follow_links ? 0 : O_NOFOLLOW);
  int descriptor;
  while ((descriptor = ::open(path.c_str(), flags)) < 0 && errno == EINTR) {
  }
  if (descriptor < 0) {
    const int error = errno;
    if (error == ENOENT) detail::refuse_file(Kind::missing, "cannot open", what_, path_, "no such file");
    if (error == ELOOP && !rules.follow_links) {
      detail::refuse_file(Kind::link, "cannot open", what_, path_, "it is a symbolic link, which is not followed here");
    }
    detail::refuse_file(Kind::system, "cannot open", what_, path_, std::strerror(error));
  }
  handle_ = descriptor;
  try {
    size_ = detail::check_opened_file(handle_, path_, what_, rules);
  } catch (...) {
    ::close(descriptor);
    handle_ = -1;
    throw;
  }
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
}

InputFile::~InputFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::size_t InputFile::read_at(std::uint64_t offset, void* buffer, std::size_t count) const {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(static_cast<int>(handle_), bytes + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_reading(std::strerror(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

int InputFile::duplicate_descriptor() const {
  const int copy = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) fail_reading(std::strerror(errno));
  return copy;
}

}  // namespace vorlane::platform
