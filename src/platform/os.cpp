#include "platform/os.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#ifdef _WIN32
#error "the Windows side of the platform unit is not written yet"
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {
namespace fs = std::filesystem;

namespace {

// Blocks of this size reach the kernel several times faster than one write of a whole page
// image, which the kernel copies in one go.
constexpr std::size_t WRITE_BLOCK_SIZE = 128 * 1024;

// A short random name for a file of ours beside a target: of fixed length, so that it never
// makes a legal name too long, and unguessable, so that nobody can plant anything at it.
std::string random_file_name() {
  unsigned char bytes[8];
  fill_random(bytes, sizeof bytes);
  static constexpr char digits[] = "0123456789abcdef";
  std::string name = ".vl-";
  for (unsigned char byte : bytes) {
    name.push_back(digits[byte >> 4]);
    name.push_back(digits[byte & 15]);
  }
  return name;
}

fs::path directory_of(const fs::path& target) {
  fs::path directory = target.parent_path();
  return directory.empty() ? fs::path(".") : directory;
}

}  // namespace

#ifndef _WIN32

namespace {

std::string errno_text(int error = errno) { return std::strerror(error); }

// Unpublished files stay open until a run publishes them all: a long document needs more
// descriptors than the usual soft limit, which the hard limit allows to raise.
void raise_open_file_limit() {
  static const bool raised = [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return true;
  }();
  (void)raised;
}

}  // namespace

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string utf8_of(const fs::path& path) { return path.string(); }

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

void open_missing_standard_streams() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free number, which is this one.
    const int opened = ::open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != descriptor) ::close(opened);
  }
}

void use_binary_standard_streams() {}

SharedLibrary::SharedLibrary(const fs::path& path) : path_(path) {
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error("cannot load " + path.string() + ": " + ::dlerror());
}

// The library stays loaded for the rest of the process: objects it made may outlive this.
SharedLibrary::~SharedLibrary() = default;

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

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
    const int descriptor = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) throw std::runtime_error("cannot create the lock file " + lock_file.string() + ": " + errno_text());
    int locked;
    while ((locked = ::flock(descriptor, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      const int error = errno;
      ::close(descriptor);
      throw std::runtime_error("cannot lock " + lock_file.string() + ": " + errno_text(error));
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

PendingFile::PendingFile(const fs::path& target) : target_(target) {
  raise_open_file_limit();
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
    temporary_ = directory / random_file_name();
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

PendingFile::PendingFile(PendingFile&& other) noexcept
    : target_(std::move(other.target_)),
      handle_(std::exchange(other.handle_, -1)),
      temporary_(std::move(other.temporary_)),
      buffer_(std::move(other.buffer_)),
      written_(other.written_),
      published_(other.published_) {
  other.temporary_.clear();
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

void PendingFile::flush_buffer() {
  write_all(static_cast<int>(handle_), buffer_.data(), buffer_.size(), *this);
  buffer_.clear();
}

void PendingFile::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  written_ += size;
  while (size > 0) {
    // Whole blocks go out from where they are; only the ends of a write are gathered.
    if (buffer_.empty() && size >= WRITE_BLOCK_SIZE) {
      write_all(static_cast<int>(handle_), bytes, WRITE_BLOCK_SIZE, *this);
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

void PendingFile::publish() {
  flush_buffer();
  struct stat file {};
  if (::fstat(static_cast<int>(handle_), &file) != 0) fail(errno_text());
  if (static_cast<std::uint64_t>(file.st_size) != written_) fail("the file came out short");
  const fs::path directory = directory_of(target_);
  if (temporary_.empty()) {
    // A name of our own first: linking straight to the target fails when a file is there.
    const std::string self = "/proc/self/fd/" + std::to_string(handle_);
    for (int attempt = 0; temporary_.empty() && attempt < 16; ++attempt) {
      const fs::path name = directory / random_file_name();
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary_ = name;
      } else if (errno != EEXIST) {
        fail(errno_text());
      }
    }
    if (temporary_.empty()) fail("no free temporary name");
  }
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

#endif

void PendingFile::flush() {
  flush_buffer();
  std::string().swap(buffer_);
}

void PendingFile::fail(const std::string& reason) const {
  throw std::runtime_error("cannot write " + utf8_of(target_) + ": " + reason);
}

}  // namespace platform
