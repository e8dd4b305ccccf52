// SPDX-License-Identifier: GPL-2.0-or-later
// The platform unit on POSIX systems.
#include "platform/os.h"
#include "platform/file_access.h"

#include "file_checks.h"
#include "file_moves.h"
#include "os_common.h"
#include "text/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlane::platform {
namespace fs = std::filesystem;
using detail::directory_of;
using detail::require_valid_utf8;
using detail::WRITE_BLOCK_SIZE;

namespace {

std::string errno_text(int error = errno) { return std::strerror(error); }

}  // namespace

// File names are bytes here: UTF-8 text names the file with those bytes.
fs::path path_from_utf8(std::string_view text) {
  require_valid_utf8(text);
  return text::path_of_utf8(text);
}

std::string narrow_system_path(const fs::path& path, std::size_t) { return path.native(); }

fs::path system_file_name(const fs::path& path) { return path; }

fs::path file_name_as_opened(const fs::path& path) { return path.filename(); }

std::string last_file_error() { return std::strerror(errno); }

bool name_taken(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

fs::path executable_path() {
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot locate the program's own file: " + error.message());
  return executable;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_environment_variable(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) {
    throw std::runtime_error(std::string("cannot set the environment variable ") + name + ": " + errno_text());
  }
}

void remove_environment_variable(const char* name) {
  if (::unsetenv(name) != 0) {
    throw std::runtime_error(std::string("cannot remove the environment variable ") + name + ": " + errno_text());
  }
}

void open_missing_standard_streams() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free number, which is this one.
    const int opened = ::open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != descriptor) ::close(opened);
  }
}

void use_binary_standard_streams() {}

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

void send_without_delay(std::uintptr_t socket) {
  const int on = 1;
  ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void acknowledge_at_once([[maybe_unused]] std::uintptr_t socket) {
#ifdef TCP_QUICKACK
  const int on = 1;
  ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
}

SharedLibrary::SharedLibrary(const fs::path& path) : path_(path) {
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error("cannot load " + utf8_of(path) + ": " + ::dlerror());
}

// The library stays loaded for the rest of the process: objects it made may outlive this.
SharedLibrary::~SharedLibrary() = default;

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

namespace {

// The start of a file, as far as it is there: the ELF header and, usually, the segment table.
struct ElfStart {
  union {
    ElfW(Ehdr) header;
    unsigned char bytes[4096];
  };
  std::size_t length = 0;  // bytes of `bytes` the file holds
  std::uint64_t file_size = 0;
};

ElfStart read_elf_start(const fs::path& path, const std::string& name) {
  ElfStart start;
  try {
    const InputFile file(path);
    start.file_size = file.size();
    start.length = file.read_at(0, start.bytes, sizeof start.bytes);
  } catch (const FileAccessError& error) {
    throw std::runtime_error(name + ": " + error.reason());
  }
  return start;
}

}  // namespace

void check_shared_library(const fs::path& path) {
  const std::string name = utf8_of(path);
  const ElfStart library = read_elf_start(path, name);
  const ElfW(Ehdr)& header = library.header;
  if (library.length < EI_NIDENT || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    throw std::runtime_error(name + " is no shared library: " + (library.file_size == 0 ? "the file is empty" : "it is no ELF file"));
  }
  // The program's own header says what this system runs; read once for every library checked.
  static const ElfStart self = read_elf_start("/proc/self/exe", "the program's own file");
  const ElfW(Ehdr)& own = self.header;
  if (header.e_ident[EI_CLASS] != own.e_ident[EI_CLASS] || header.e_ident[EI_DATA] != own.e_ident[EI_DATA]) {
    throw std::runtime_error(name + " is a library for another word size or byte order than this program's");
  }
  if (library.length < sizeof header) throw std::runtime_error(name + " is cut short inside its ELF header");
  if (header.e_machine != own.e_machine) throw std::runtime_error(name + " is a library for another processor");
  if (header.e_type != ET_DYN) throw std::runtime_error(name + " is no shared library: it is an ELF file of another kind");
  // The tables of segments and sections lie at the two ends of the file: a copy cut short, or
  // still being written, lacks one of them.
  const std::uint64_t segments_end = header.e_phoff + std::uint64_t{header.e_phnum} * header.e_phentsize;
  const std::uint64_t sections_end = header.e_shoff + std::uint64_t{header.e_shnum} * header.e_shentsize;
  if (header.e_phnum == 0 || segments_end > library.file_size || sections_end > library.file_size) {
    throw std::runtime_error(name + " is cut short: " + std::to_string(library.file_size) + " bytes, its tables reach to " +
                             std::to_string(std::max(segments_end, sections_end)));
  }
  // A program built position-independent is ELF of the same type; it names its interpreter.
  for (std::uint64_t offset = header.e_phoff; offset + sizeof(ElfW(Phdr)) <= std::min<std::uint64_t>(segments_end, library.length);
       offset += header.e_phentsize) {
    ElfW(Phdr) segment;
    std::memcpy(&segment, library.bytes + offset, sizeof segment);
    if (segment.p_type == PT_INTERP) throw std::runtime_error(name + " is no shared library: it is a program");
  }
}

void suppress_system_error_dialogs() {}

unsigned usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

void fill_random(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(bytes + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot read the system's random source: " + errno_text());
    }
    filled += static_cast<std::size_t>(got);
  }
}

std::tm local_time(std::time_t seconds) {
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) throw std::runtime_error("cannot read the local time");
  return local;
}

// The lock is the file's flock. Whoever holds it removes the file before releasing it, so a
// waiter may wake up holding the lock of a file no longer there: it checks that the name still
// leads to the file it locked and starts again otherwise.
NamedLock::NamedLock(const fs::path& lock_file) : path_(lock_file) {
  for (;;) {
    const int descriptor = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (descriptor < 0) throw std::runtime_error("cannot create the lock file " + utf8_of(lock_file) + ": " + errno_text());
    try {
      detail::check_opened_file(descriptor, lock_file, "the lock file", {});
    } catch (...) {
      ::close(descriptor);
      throw;
    }
    int locked;
    while ((locked = ::flock(descriptor, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      const int error = errno;
      ::close(descriptor);
      throw std::runtime_error("cannot lock " + utf8_of(lock_file) + ": " + errno_text(error));
    }
    struct stat held {}, named {};
    if (::fstat(descriptor, &held) == 0 && ::lstat(lock_file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      handle_ = descriptor;
      return;
    }
    ::close(descriptor);
  }
}

NamedLock::~NamedLock() {
  ::unlink(path_.c_str());
  ::close(static_cast<int>(handle_));
}

PendingFile::PendingFile(const fs::path& target, std::string_view hidden_prefix) : target_(target) {
  const fs::path directory = directory_of(target);
  // Without a name nobody can open it, and a process that dies leaves nothing behind. Linking it
  // in later goes through /proc.
  int descriptor = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (descriptor >= 0 && ::access("/proc/self/fd", F_OK) != 0) {
    ::close(descriptor);
    descriptor = -1;
  }
  // Where the file system has no unnamed files: a random name, created new (O_EXCL follows no
  // link), removed again unless published.
  for (int attempt = 0; descriptor < 0 && attempt < 16; ++attempt) {
    temporary_ = directory / random_name(hidden_prefix);
    descriptor = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0 && errno != EEXIST) {
      temporary_.clear();
      fail(errno_text());
    }
  }
  if (descriptor < 0) {
    temporary_.clear();
    fail("no free temporary name");
  }
  handle_ = descriptor;
  buffer_.reserve(WRITE_BLOCK_SIZE);
}

PendingFile::~PendingFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  if (!published_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

namespace {

void write_all(int descriptor, const char* data, std::size_t size, const PendingFile& file) {
  while (size > 0) {
    const ssize_t done = ::write(descriptor, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      file.fail(errno_text());
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
}

}  // namespace

void PendingFile::write_out(const char* data, std::size_t size) { write_all(static_cast<int>(handle_), data, size, *this); }

void PendingFile::check_complete() {
  flush_buffer();
  struct stat file {};
  if (::fstat(static_cast<int>(handle_), &file) != 0) fail(errno_text());
  if (static_cast<std::uint64_t>(file.st_size) != written_) fail("the file came out short");
}

// Links a file that has no name yet under `prefix` and random digits in its target's directory.
// Linking straight to the target would fail when a file is there.
fs::path PendingFile::name_unnamed_file(std::string_view prefix) {
  const fs::path directory = directory_of(target_);
  const std::string self = "/proc/self/fd/" + std::to_string(handle_);
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path name = directory / random_name(prefix);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
    if (errno != EEXIST) fail(errno_text());
  }
  fail("no free temporary name");
}

void PendingFile::publish() {
  check_complete();
  if (temporary_.empty()) temporary_ = name_unnamed_file(".vl-");
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary_.c_str());
    temporary_.clear();
    fail(errno_text(error));
  }
  published_ = true;
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

fs::path PendingFile::stage(std::string_view name_prefix) {
  check_complete();
  fs::path staged;
  if (temporary_.empty()) {
    staged = name_unnamed_file(name_prefix);
  } else {
    staged = directory_of(target_) / random_name(name_prefix);
    if (::rename(temporary_.c_str(), staged.c_str()) != 0) fail(errno_text());
  }
  temporary_.clear();
  published_ = true;
  ::close(static_cast<int>(handle_));
  handle_ = -1;
  std::string().swap(buffer_);
  return staged;
}

void move_replacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw std::runtime_error("cannot move " + utf8_of(from) + " to " + utf8_of(to) + ": " + errno_text());
  }
}

bool remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0; }

std::string bytes_of_path(const fs::path& path) { return text::utf8_of_path(path); }

fs::path path_of_bytes(std::string_view bytes) { return text::path_of_utf8(bytes); }

// Nothing stops a rename here but the directory's permissions, which the staged files share:
// holding a file is knowing it is there and is no directory.
std::optional<HeldFile> HeldFile::hold(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error("cannot write " + utf8_of(path) + ": " + errno_text());
  }
  if (S_ISDIR(status.st_mode)) throw std::runtime_error("cannot write " + utf8_of(path) + ": it is a directory");
  return HeldFile(path, -1);
}

HeldFile::~HeldFile() = default;

void HeldFile::move_to(const fs::path& name) {
  move_replacing(path_, name);
  path_ = name;
}

void HeldFile::release() {}

bool HeldFile::remove() { return remove_file(path_); }

}  // namespace vorlane::platform
