// SPDX-License-Identifier: GPL-2.0-or-later
// What the POSIX and the Windows halves of the file access share.
#include "platform/file_access.h"

#include "platform/os.h"

#include "file_checks.h"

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

void refuse_file(FileAccessError::Kind kind, const std::string& verb, const std::string& what,
                 const std::filesystem::path& path, const std::string& reason) {
  throw FileAccessError(kind, verb + " " + file_label(what, path) + ": " + reason, reason);
}

std::uint64_t check_opened_file(std::intptr_t handle, const std::filesystem::path& path, const std::string& what,
                                const ReadRules& rules) {
  using Kind = FileAccessError::Kind;
  const OpenedFile file = describe_opened_file(handle, path, what);
  const auto refuse = [&](Kind kind, const std::string& reason) { refuse_file(kind, "cannot open", what, path, reason); };
  if (file.reparse_point && !rules.follow_links) {
    refuse(Kind::link, "it is a link (a reparse point), which is not followed here");
  }
  if (file.type == OpenedFile::Type::directory) refuse(Kind::directory, "it is a directory");
  if (file.type != OpenedFile::Type::regular) refuse(Kind::not_regular, "not a regular file");
  if (rules.owned_by_user && file.other_owner) {
    refuse(Kind::foreign_owner, "it belongs to another user (uid " + std::to_string(*file.other_owner) + ")");
  }
  if (file.size > rules.max_bytes) refuse(Kind::too_large, "it is larger than " + size_text(rules.max_bytes));
  return file.size;
}

}  // namespace detail

InputFile::InputFile(InputFile&& other) noexcept
    : path_(std::move(other.path_)),
      what_(std::move(other.what_)),
      max_bytes_(other.max_bytes_),
      size_(other.size_),
      handle_(std::exchange(other.handle_, -1)) {}

void InputFile::fail_reading(const std::string& reason) const {
  detail::refuse_file(FileAccessError::Kind::system, "cannot read", what_, path_, reason);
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
      detail::refuse_file(FileAccessError::Kind::too_large, "cannot read", what_, path_,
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
