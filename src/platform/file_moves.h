// SPDX-License-Identifier: GPL-2.0-or-later
// What publishing a set of files needs from the system, beyond PendingFile: moving and removing
// names, and holding a file that is about to be replaced. Implemented in os_posix.cpp and
// os_windows.cpp; used by publication.cpp only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane::platform {

// `prefix` followed by 16 random hexadecimal digits: of fixed length, so that it never makes a
// legal name too long, and unguessable, so that nobody can plant anything at it.
std::string random_name(std::string_view prefix);

// Gives the file at `from` the name `to` in one step, replacing a file there; throws with the
// system's reason.
void move_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file at `path`; false when it could not be removed (or was not there).
bool remove_file(const std::filesystem::path& path);

// True when something has the name `path`, a dangling symbolic link included.
bool name_taken(const std::filesystem::path& path);

// A path as the bytes that name it, and back: exact on POSIX, UTF-8 on Windows.
std::string bytes_of_path(const std::filesystem::path& path);
std::filesystem::path path_of_bytes(std::string_view bytes);

// A file that is about to be moved aside for its replacement. On Windows it is opened for
// delete, as a rename needs: once that succeeds nobody can open it in a way that keeps it from
// moving, and a program that holds it open without allowing that is found before anything moves.
class HeldFile {
 public:
  // The file at `path`, or nullopt when nothing is there. Throws "cannot write <path>: <reason>"
  // when it cannot be moved: a directory, or a file another program holds open.
  static std::optional<HeldFile> hold(const std::filesystem::path& path);

  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;

  // Moves it to `name`, in the same directory, which nothing may have.
  void move_to(const std::filesystem::path& name);
  // Lets go of it where it is now, so that a name-based move can take it.
  void release();
  // Removes it where it is now; on Windows a program that holds it open keeps it until it
  // lets go. False when it could not be removed.
  bool remove();

 private:
  explicit HeldFile(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;
};

}  // namespace vorlane::platform
