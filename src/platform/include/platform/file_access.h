// SPDX-License-Identifier: GPL-2.0-or-later
// The one way the program opens a file to read it. The file is opened first and what was
// opened is checked afterwards, so that nothing can be swapped in between: a regular file or
// a refusal (a FIFO or a device is never waited on or read without end), no link followed
// where the caller says so, a size the caller sets as the limit, checked on the open file and
// again while reading. Names are paths made by path_from_utf8; Windows opens them wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>

namespace vorlane::platform {

inline constexpr std::uint64_t NO_SIZE_LIMIT = std::numeric_limits<std::uint64_t>::max();

// Where a library takes an open file by its POSIX descriptor, the open file itself is handed
// over; on Windows it is opened again by name, after the checks.
#ifdef _WIN32
inline constexpr bool FILES_SHARE_DESCRIPTORS = false;
#else
inline constexpr bool FILES_SHARE_DESCRIPTORS = true;
#endif

struct ReadRules {
  // Files larger than this are refused.
  std::uint64_t max_bytes = NO_SIZE_LIMIT;
  // False: a name that is a symbolic link (a reparse point on Windows) is refused, not followed.
  bool follow_links = true;
  // True: on POSIX a file whose owner is not the effective user is refused. A file that the
  // program itself wrote and later acts on is owned by it; one planted by another user is not.
  bool owned_by_user = false;
};

// Why a file was refused; what() is "cannot open <what> <path>: <reason>" ("cannot read" for a
// fault while reading), one line naming the file.
class FileAccessError : public std::runtime_error {
 public:
  enum class Kind { missing, directory, not_regular, link, too_large, foreign_owner, system };
  FileAccessError(Kind kind, const std::string& message, std::string reason)
      : std::runtime_error(message), kind_(kind), reason_(std::move(reason)) {}
  Kind kind() const { return kind_; }
  // The reason alone: "not a regular file", "it is larger than 4 MiB", the system's text.
  const std::string& reason() const { return reason_; }

 private:
  Kind kind_;
  std::string reason_;
};

// "1024 MiB", "4 KiB", "12 bytes": a limit as a person reads it.
std::string size_text(std::uint64_t bytes);

// A regular file open for reading; closed when the object goes.
class InputFile {
 public:
  // Opens `path` and checks what was opened; throws FileAccessError. `what` names the file in
  // messages before its path ("PDF document", "template"); empty names it by its path alone.
  InputFile(const std::filesystem::path& path, const ReadRules& rules = {}, std::string what = {});
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;

  // The size the open file had when it was checked.
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

  // Up to `count` bytes from `offset` into `buffer`; fewer only at the end of the file. Safe
  // from several threads at once. Throws FileAccessError when the system fails.
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t count) const;

  // The whole file; throws when it has grown beyond the limit since it was opened.
  std::string read_all() const;

  // A descriptor of the same open file for a library that takes one and closes it; POSIX
  // only (FILES_SHARE_DESCRIPTORS).
  int duplicate_descriptor() const;

  // Throws FileAccessError "cannot read <what> <path>: <reason>".
  [[noreturn]] void fail_reading(const std::string& reason) const;

 private:
  std::filesystem::path path_;
  std::string what_;
  std::uint64_t max_bytes_ = NO_SIZE_LIMIT;
  std::uint64_t size_ = 0;
  std::intptr_t handle_ = -1;
};

// The whole file at `path`, opened by the rules.
std::string read_whole_file(const std::filesystem::path& path, const ReadRules& rules = {}, std::string what = {});

namespace detail {
// "<what> <path>" or "<path>": how messages name a file.
std::string file_label(const std::string& what, const std::filesystem::path& path);
}  // namespace detail

}  // namespace vorlane::platform
