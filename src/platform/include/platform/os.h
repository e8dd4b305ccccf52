// SPDX-License-Identifier: GPL-2.0-or-later
// The one place that knows which operating system runs the program. Everything outside it names
// files by std::filesystem::path, takes text as UTF-8 and calls these functions; os_posix.cpp and
// os_windows.cpp implement them, os.cpp what the two share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane::platform {

#ifdef _WIN32
inline constexpr std::string_view LINE_END = "\r\n";
inline constexpr char PATH_LIST_SEPARATOR = ';';
inline constexpr std::string_view SHARED_LIBRARY_SUFFIX = ".dll";
// The renderer finds the system's fonts for those a document does not embed in a table it
// builds once, on first use, rather than asking the system's font service each time.
inline constexpr bool RENDERER_BUILDS_FONT_TABLE = true;
#else
inline constexpr std::string_view LINE_END = "\n";
inline constexpr char PATH_LIST_SEPARATOR = ':';
inline constexpr std::string_view SHARED_LIBRARY_SUFFIX = ".so";
inline constexpr bool RENDERER_BUILDS_FONT_TABLE = false;
#endif

// A path named by UTF-8 text, and the UTF-8 text of a path. On Windows paths are UTF-16 inside.
// Text that is not valid UTF-8 is refused rather than turned into another file's name, and on
// Windows so is a name holding a lone surrogate, which UTF-8 cannot express; on POSIX a name is
// bytes and its text is those bytes.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path& path);

// The name of an existing file or directory for the renderer, which takes narrow names: on
// Windows bytes that mean the same name in the system's code page and read as UTF-8 with
// Latin-1 for the other bytes (it lists directories one way and opens files the other), the
// short name where the long one does not; empty when no such name exists, or when the name
// with `longest_entry` more characters (the longest name the renderer appends to it) would
// not fit the 259 characters of the renderer's own file names on Windows.
std::string narrow_system_path(const std::filesystem::path& path, std::size_t longest_entry = 0);

// The name under which a library's wide file functions find `path` whatever its length: on
// Windows its long "\\?\" form, normalised as Windows normalises names (no registry switch then
// limits it to 260 characters); elsewhere `path` itself.
std::filesystem::path system_file_name(const std::filesystem::path& path);

// The last component of `path` as the system names the file it opens there: on Windows without
// the trailing dots and spaces that Windows drops ("a.pdf." and "a.pdf " open a.pdf);
// elsewhere as it stands.
std::filesystem::path file_name_as_opened(const std::filesystem::path& path);

// The system's reason for the last file function that failed on this thread: errno's text on
// POSIX, the Windows error's text (the last error) on Windows, where a wide open sets only that.
std::string last_file_error();

// The running program's own file, resolved.
std::filesystem::path executable_path();

// An environment variable as UTF-8 text; empty when it is not set.
std::optional<std::string> environment_variable(const char* name);
void set_environment_variable(const char* name, const std::string& value);
void remove_environment_variable(const char* name);

// Opens each of standard input, output and error that the process was started without on the
// null device, so that no file the program opens later takes one of their numbers.
void open_missing_standard_streams();

// Standard output and error write exactly the bytes given: no line-end translation.
void use_binary_standard_streams();

// A write to a connection the peer has closed fails instead of ending the process (POSIX sends
// a signal for it; Windows only reports the error).
void ignore_broken_pipe_signal();

// Small writes on the connected TCP socket go out at once rather than wait for the peer to
// acknowledge the earlier ones (Nagle's algorithm): a peer that delays its acknowledgements
// would turn each message written in parts into a pause of some 40 ms.
void send_without_delay(std::uintptr_t socket);

// What arrived on the socket is acknowledged at once rather than after the system's usual
// delay, for the rest of a read: a peer whose Nagle's algorithm holds its next small write
// until then would otherwise pause some 40 ms. Called after each read; does nothing where the
// system offers no such switch.
void acknowledge_at_once(std::uintptr_t socket);

// A loaded shared library that stays loaded until the object goes.
class SharedLibrary {
 public:
  // Throws with the system's reason when the library cannot be loaded.
  explicit SharedLibrary(const std::filesystem::path& path);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // The address of an exported symbol, or nullptr.
  void* symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
  std::filesystem::path path_;
};

// Throws, saying why, unless the file at `path` is a shared library that this program could
// load: one for this system's processor and word size, not cut short. Only its headers are read,
// so this costs next to nothing beside loading it; a library whose own dependencies are missing
// passes, and fails only when it is loaded.
void check_shared_library(const std::filesystem::path& path);

// Keeps the system from opening dialog boxes that nobody at a host without a desktop answers:
// for a crash, a missing drive or a file that cannot be opened the program gets an error, or
// ends, instead. Called once at start-up.
void suppress_system_error_dialogs();

// The number of cores this process may run on (fewer than the machine has under an affinity
// mask), at least 1.
unsigned usable_cores();

// Fills `buffer` from the operating system's cryptographic random source.
void fill_random(void* buffer, std::size_t size);

// The local calendar time of `seconds` since the epoch.
std::tm local_time(std::time_t seconds);

// An exclusive lock that other processes taking the same lock wait for. The lock file exists
// only while some process holds or waits for the lock; it never follows a symbolic link.
class NamedLock {
 public:
  explicit NamedLock(const std::filesystem::path& lock_file);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

 private:
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;
};

// A new file that takes the place of `target` only when published; until then nobody can open
// it (on POSIX it has no name at all where the file system allows), and a run that ends without
// publishing or staging it (an error, a signal, a crash) leaves whatever was at `target` untouched. Writes are buffered into blocks of a size the
// system copies fast.
class PendingFile {
 public:
  // Where the file needs a name before it is published, it begins with `hidden_prefix`.
  explicit PendingFile(const std::filesystem::path& target, std::string_view hidden_prefix = ".vl-");
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;

  void write(const void* data, std::size_t size);
  std::uint64_t size() const { return written_; }

  // Puts the complete file at the target's name, replacing a file there, in one step.
  void publish();

  // Gives the complete file a hidden name in its target's directory, `name_prefix` followed by
  // random digits, and closes it; returns that name. The file stays there, whatever becomes of
  // this object or the process, until it is moved or removed (see Publication).
  std::filesystem::path stage(std::string_view name_prefix);

  const std::filesystem::path& target() const { return target_; }

  // Throws "cannot write <target>: <reason>".
  [[noreturn]] void fail(const std::string& reason) const;

 private:
  void flush_buffer();
  // Hands the rest to the system and checks that all of it arrived.
  void check_complete();
  std::filesystem::path name_unnamed_file(std::string_view prefix);
  // Hands `size` bytes to the system, all of them or a failure.
  void write_out(const char* data, std::size_t size);

  std::filesystem::path target_;
  std::intptr_t handle_ = -1;
  std::filesystem::path temporary_;  // a name the file has while unpublished, where it needs one
  std::string buffer_;
  std::uint64_t written_ = 0;
  bool published_ = false;
};

}  // namespace vorlane::platform
