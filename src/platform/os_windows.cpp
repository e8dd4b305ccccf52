// SPDX-License-Identifier: GPL-2.0-or-later
// The platform unit on Windows.
#include "platform/os.h"
#include "platform/file_access.h"

#include "file_checks.h"
#include "file_moves.h"
#include "os_common.h"
#include "windows_paths.h"
#include "text/paths.h"
#include "text/utf16.h"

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

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <bit>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

namespace vorlane::platform {
namespace fs = std::filesystem;
using detail::directory_of;
using detail::require_valid_utf8;
using detail::WRITE_BLOCK_SIZE;

namespace {

std::wstring wide_of(std::string_view utf8) {
  const std::optional<std::u16string> units = text::utf16_of_utf8(utf8);
  if (!units) throw std::runtime_error("text is not valid UTF-8");
  return std::wstring(units->begin(), units->end());
}

// Windows names may hold a lone surrogate, which no UTF-8 text can stand for: refused rather
// than turned into the name of another file.
std::optional<std::string> utf8_of_wide(std::wstring_view wide) {
  return text::utf8_of_utf16(std::u16string(wide.begin(), wide.end()));
}

// The system's own text for an error code, on one line.
std::string system_error_text(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0) text = utf8_of_wide(std::wstring_view(buffer, length)).value_or("");
  if (buffer != nullptr) ::LocalFree(buffer);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  if (text.empty()) text = "system error";
  return text + " (error " + std::to_string(error) + ")";
}

std::string last_error_text() { return system_error_text(::GetLastError()); }

}  // namespace

std::string detail::windows_error_text(unsigned long error) { return system_error_text(static_cast<DWORD>(error)); }

namespace {

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool set_delete_disposition(HANDLE file, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Switches with which the tests take, under Wine, the paths that a real Windows takes where
// Wine is kinder. Test builds read them; other builds have none.
#ifdef VORLANE_TEST_SWITCHES
bool test_switch(const wchar_t* name) {
  wchar_t value[2] = {};
  return ::GetEnvironmentVariableW(name, value, 2) == 1 && value[0] == L'1';
}
#else
constexpr bool test_switch(const wchar_t*) { return false; }
#endif

// Where long paths are not enabled in the registry, Windows refuses a name of 260 characters
// or more that is not in the long "\\?\" form; Wine never does. VORLANE_TEST_NO_LONG_PATHS=1
// refuses them here, where every name of ours reaches a file function, as such a Windows does.
bool refused_as_too_long(const std::wstring& name) {
  if (name.size() < MAX_PATH || name.starts_with(L"\\\\?\\") || !test_switch(L"VORLANE_TEST_NO_LONG_PATHS")) {
    return false;
  }
  ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
  return true;
}

HANDLE create_file(const std::wstring& name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  if (refused_as_too_long(name)) return INVALID_HANDLE_VALUE;
  return ::CreateFileW(name.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

bool move_file(const std::wstring& from, const std::wstring& to, DWORD flags) {
  if (refused_as_too_long(from) || refused_as_too_long(to)) return false;
  return ::MoveFileExW(from.c_str(), to.c_str(), flags) != 0;
}

bool delete_file(const std::wstring& name) { return !refused_as_too_long(name) && ::DeleteFileW(name.c_str()) != 0; }

// The long name without its "\\?\" or "\\?\UNC\", as programs that take names of the classic
// length want it.
std::wstring ordinary_form(const std::wstring& name) {
  if (name.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + name.substr(8);
  if (name.starts_with(L"\\\\?\\")) return name.substr(4);
  return name;
}

// Virus scanners and search indexers open a new or changed file for a moment, often without
// letting others rename or delete it meanwhile, and Windows' own tools that write files wait
// such a hold out. A step that another program's handle refuses (a sharing violation; access
// denied, which a file whose deletion is still pending also gives) is tried again with a
// growing pause for about two seconds in all; after that its error stands.
constexpr auto HOLD_PATIENCE = std::chrono::seconds(2);

bool refused_by_a_holder(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
}

// Runs `attempt`, which returns 0 or the system's error code, until it succeeds, fails for
// another reason or the patience is spent; returns what its last run returned.
template <typename Attempt>
DWORD patiently(Attempt&& attempt) {
  const auto deadline = std::chrono::steady_clock::now() + HOLD_PATIENCE;
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(2);
  for (;;) {
    const DWORD error = attempt();
    const auto now = std::chrono::steady_clock::now();
    if (error == 0 || !refused_by_a_holder(error) || now >= deadline) return error;
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace

std::wstring extended_path(const fs::path& path) {
  const std::wstring& name = path.native();
  if (name.empty() || name.starts_with(L"\\\\?\\")) return name;
  // GetFullPathNameW, unlike the file functions, takes and gives names of any length.
  std::wstring full(std::max<std::size_t>(name.size() + 16, MAX_PATH), L'\0');
  for (;;) {
    const DWORD length = ::GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return name;  // the file function says what is wrong with it
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);  // the size needed, with the terminator
  }
  if (full.starts_with(L"\\\\.\\") || full.starts_with(L"\\\\?\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

wchar_t ascii_upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// The name of the device a path component stands for, whatever directory it is in and
// whatever extension it has ("nul.pdf", "COM1 .txt"), or empty.
std::wstring device_named_by(std::wstring_view component) {
  std::wstring base(component.substr(0, component.find(L'.')));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  for (wchar_t& c : base) c = ascii_upper(c);
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
    if (base == device) return base;
  }
  if (base.size() == 4 && (base.starts_with(L"COM") || base.starts_with(L"LPT")) &&
      ((base[3] >= L'1' && base[3] <= L'9') || base[3] == L'\u00b9' || base[3] == L'\u00b2' || base[3] == L'\u00b3')) {
    return base;
  }
  return {};
}

// Windows reads some texts as something else than a file: "CON" anywhere is the console,
// "\\.\" opens devices, "C:x" is relative to whatever directory drive C: last had. None of
// them is the file a request means, and reading the console would wait for input forever.
void refuse_what_names_no_file(std::wstring_view wide, std::string_view text) {
  const auto refuse = [&](const std::string& why) {
    throw std::runtime_error("the path " + std::string(text) + " " + why);
  };
  if (wide.size() >= 4 && is_separator(wide[0]) && is_separator(wide[1]) && wide[2] == L'.' && is_separator(wide[3])) {
    refuse("is in the device namespace (\\\\.\\), not a file");
  }
  if (wide.size() >= 2 && wide[1] == L':' && ascii_upper(wide[0]) >= L'A' && ascii_upper(wide[0]) <= L'Z' &&
      (wide.size() == 2 || !is_separator(wide[2]))) {
    refuse("is relative to the current directory of drive " + std::string(text.substr(0, 2)) +
           ", which a host cannot know: give the full path");
  }
  std::size_t start = 0;
  while (start <= wide.size()) {
    std::size_t end = start;
    while (end < wide.size() && !is_separator(wide[end])) ++end;
    const std::wstring device = device_named_by(wide.substr(start, end - start));
    if (!device.empty()) refuse("names the device " + utf8_of_wide(device).value_or("") + ", not a file");
    start = end + 1;
  }
}

}  // namespace

fs::path path_from_utf8(std::string_view text) {
  require_valid_utf8(text);
  fs::path path = text::path_of_utf8(text);
  refuse_what_names_no_file(path.native(), text);
  return path;
}

namespace {

// `wide` in the system's code page; empty when some character has no place there.
std::string code_page_text(const std::wstring& wide) {
  if (wide.empty()) return {};
  BOOL lost = FALSE;
  const int length = static_cast<int>(wide.size());
  const int size = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), length, nullptr, 0, nullptr, &lost);
  if (size <= 0 || lost) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), length, text.data(), size, nullptr, &lost);
  return lost ? std::string() : text;
}

// `text` read as UTF-8 sequences of up to three bytes, every other byte standing for the
// character of its own value (Latin-1), as the renderer reads the names it opens.
std::wstring utf8_or_latin1_reading(const std::string& text) {
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const auto continues = [&](std::size_t i) { return (byte(i) & 0xC0u) == 0x80u; };
  std::wstring wide;
  for (std::size_t i = 0; i < text.size();) {
    if ((byte(i) & 0xE0u) == 0xC0u && continues(i + 1)) {
      wide += static_cast<wchar_t>(((byte(i) & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu));
      i += 2;
    } else if ((byte(i) & 0xF0u) == 0xE0u && continues(i + 1) && continues(i + 2)) {
      wide += static_cast<wchar_t>(((byte(i) & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu));
      i += 3;
    } else {
      wide += static_cast<wchar_t>(byte(i));
      i += 1;
    }
  }
  return wide;
}

// `wide` as bytes that name it both in the code page and read as the renderer reads them;
// empty when the two readings differ.
std::string text_read_alike(const std::wstring& wide) {
  std::string text = code_page_text(wide);
  return !text.empty() && utf8_or_latin1_reading(text) == wide ? text : std::string();
}

}  // namespace

// The renderer (Poppler) lists its data directories through the code page (FindFirstFileA) but
// opens the files it listed by reading the same bytes as UTF-8 and falling back to Latin-1
// (its openFile, then _wfopen). A name therefore serves only where both readings agree: ASCII
// always, an umlaut in code page 1252, the euro sign (0x80 there) or any letter of code page
// 1250, 1251 or 932 never; the short name, usually ASCII, stands in for the rest.
//
// The renderer also copies every name it opens into a buffer of 260 characters: a name that
// would not fit there with the longest entry serves no better than none.
//
// Under the UTF-8 code page (the worker's manifest asks for it) every name of characters up to
// U+FFFF reads alike. Short names exist only where the volume keeps them (NTFS volumes other
// than the system's often do not, ReFS never); VORLANE_TEST_NO_SHORT_NAMES=1 withholds them,
// as such a volume does, where Wine always makes them up.
std::string narrow_system_path(const fs::path& path, std::size_t longest_entry) {
  const auto fitting = [&](std::string text) {
    return !text.empty() && utf8_or_latin1_reading(text).size() + longest_entry < MAX_PATH ? text : std::string();
  };
  const std::wstring full = extended_path(path);
  std::string text = fitting(text_read_alike(ordinary_form(full)));
  if (!text.empty() || test_switch(L"VORLANE_TEST_NO_SHORT_NAMES")) return text;
  const DWORD size = ::GetShortPathNameW(full.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring short_name(size, L'\0');
  const DWORD length = ::GetShortPathNameW(full.c_str(), short_name.data(), size);
  if (length == 0 || length >= size) return {};
  short_name.resize(length);
  return fitting(text_read_alike(ordinary_form(short_name)));
}

fs::path system_file_name(const fs::path& path) { return fs::path(extended_path(path)); }

std::string last_file_error() { return last_error_text(); }

bool name_taken(const fs::path& path) {
  const std::wstring name = extended_path(path);
  return !refused_as_too_long(name) && ::GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

fs::path file_name_as_opened(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return name;
  const std::wstring full = extended_path(path);
  const std::size_t separator = full.find_last_of(L"\\/");
  return separator == std::wstring::npos ? name : fs::path(full.substr(separator + 1));
}

fs::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) throw std::runtime_error("cannot locate the program's own file: " + last_error_text());
    if (length < buffer.size()) {
      buffer.resize(length);
      return fs::path(buffer);
    }
    // Cut short: the name is longer than the buffer.
    if (buffer.size() >= 32768) throw std::runtime_error("cannot locate the program's own file: the name is too long");
    buffer.resize(buffer.size() * 2);
  }
}

// The process's environment block, not the C runtime's copy of it: it is what the host set and
// what every program the run starts inherits.
std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name = wide_of(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      if (::GetLastError() != ERROR_SUCCESS) {
        throw std::runtime_error(std::string("cannot read the environment variable ") + name + ": " + last_error_text());
      }
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      break;
    }
    value.resize(length);  // the size needed, with the terminator
  }
  std::optional<std::string> text = utf8_of_wide(value);
  if (!text) throw std::runtime_error(std::string("the environment variable ") + name + " is not valid Unicode text");
  return text;
}

// Both copies change: the block, which the programs the run starts inherit, and the C
// runtime's, which libraries read with getenv and from which the runtime's own spawn functions
// build a child's environment. The runtime cannot hold an empty value (setting one removes the
// variable, from the block too), so the block gets the empty value after it.
void set_environment_variable(const char* name, const std::string& value) {
  const std::wstring wide_name = wide_of(name);
  const std::wstring wide_value = wide_of(value);
  const std::wstring assignment = wide_name + L"=" + wide_value;
  if (::_wputenv(assignment.c_str()) != 0 ||
      (wide_value.empty() && !::SetEnvironmentVariableW(wide_name.c_str(), L""))) {
    throw std::runtime_error(std::string("cannot set the environment variable ") + name + ": " + last_error_text());
  }
}

// "NAME=" removes the variable from both copies.
void remove_environment_variable(const char* name) {
  const std::wstring assignment = wide_of(name) + L"=";
  if (::_wputenv(assignment.c_str()) != 0) {
    throw std::runtime_error(std::string("cannot remove the environment variable ") + name + ": " + last_error_text());
  }
}

// A host that starts the worker without standard handles (a GUI program, a service) leaves the
// C runtime's descriptors 0 to 2 unopened; writes to them would fail and the result be lost.
void open_missing_standard_streams() {
  static constexpr DWORD standard_handles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    const intptr_t handle = ::_get_osfhandle(descriptor);
    if (handle != -1 && handle != -2) continue;
    const int opened = ::_wopen(L"NUL", descriptor == 0 ? _O_RDONLY : _O_WRONLY);
    if (opened < 0) continue;
    if (opened != descriptor) {
      ::_dup2(opened, descriptor);
      ::_close(opened);
    }
    ::SetStdHandle(standard_handles[descriptor], reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor)));
  }
  if (::_fileno(stdout) < 0) std::freopen("NUL", "w", stdout);
  if (::_fileno(stderr) < 0) std::freopen("NUL", "w", stderr);
}

// Text mode would turn every "\n" into "\r\n", and the line ends the program writes are
// already the platform's.
void use_binary_standard_streams() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

void ignore_broken_pipe_signal() {}

void send_without_delay(std::uintptr_t socket) {
  const BOOL on = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void acknowledge_at_once(std::uintptr_t) {}

SharedLibrary::SharedLibrary(const fs::path& path) : path_(path) {
  // The module's own imports are looked for beside it, not in the working directory; a missing
  // one is an error here, not a dialog box that a host without a desktop never answers.
  DWORD previous_mode = 0;
  const bool quiet = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_mode) != 0;
  HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const DWORD error = ::GetLastError();
  if (quiet) ::SetThreadErrorMode(previous_mode, nullptr);
  if (module == nullptr) throw std::runtime_error("cannot load " + utf8_of(path) + ": " + system_error_text(error));
  handle_ = module;
}

// The library stays loaded for the rest of the process: objects it made may outlive this.
SharedLibrary::~SharedLibrary() = default;

void* SharedLibrary::symbol(const char* name) const {
  const FARPROC address = ::GetProcAddress(static_cast<HMODULE>(handle_), name);
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address));
}

void check_shared_library(const fs::path& path) {
  const std::string name = utf8_of(path);
  // The DOS header, the PE headers and the section table all lie in the first pages.
  std::vector<unsigned char> head(64 * 1024);
  std::uint64_t file_size = 0;
  try {
    const InputFile file(path);
    file_size = file.size();
    head.resize(file.read_at(0, head.data(), head.size()));
  } catch (const FileAccessError& error) {
    throw std::runtime_error(name + ": " + error.reason());
  }

  auto fits = [&](std::uint64_t offset, std::uint64_t length) { return offset + length <= head.size(); };
  if (!fits(0, sizeof(IMAGE_DOS_HEADER)) || head[0] != 'M' || head[1] != 'Z') {
    throw std::runtime_error(name + " is no shared library: " + (file_size == 0 ? "the file is empty" : "it is no Windows module"));
  }
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, head.data(), sizeof dos);
  const auto pe_offset = static_cast<std::uint64_t>(static_cast<std::uint32_t>(dos.e_lfanew));
  if (!fits(pe_offset, sizeof(IMAGE_NT_HEADERS)) || std::memcmp(head.data() + pe_offset, "PE\0\0", 4) != 0) {
    throw std::runtime_error(name + " is no shared library: it has no PE header" +
                             std::string(file_size < pe_offset + sizeof(IMAGE_NT_HEADERS) ? " (the file is cut short)" : ""));
  }
  IMAGE_NT_HEADERS headers;
  std::memcpy(&headers, head.data() + pe_offset, sizeof headers);
  // The program's own headers, as loaded, say what this system runs.
  const auto* own_base = reinterpret_cast<const unsigned char*>(::GetModuleHandleW(nullptr));
  const auto* own_dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(own_base);
  const auto* own = reinterpret_cast<const IMAGE_NT_HEADERS*>(own_base + own_dos->e_lfanew);
  if (headers.FileHeader.Machine != own->FileHeader.Machine || headers.OptionalHeader.Magic != own->OptionalHeader.Magic) {
    throw std::runtime_error(name + " is a library for another processor or word size than this program's");
  }
  if ((headers.FileHeader.Characteristics & IMAGE_FILE_DLL) == 0) {
    throw std::runtime_error(name + " is no shared library: it is a program");
  }
  // Every section's bytes must be in the file: a copy cut short, or still being written, lacks
  // the last ones.
  const std::uint64_t sections = pe_offset + offsetof(IMAGE_NT_HEADERS, OptionalHeader) + headers.FileHeader.SizeOfOptionalHeader;
  std::uint64_t end = sections + std::uint64_t{headers.FileHeader.NumberOfSections} * sizeof(IMAGE_SECTION_HEADER);
  if (!fits(sections, end - sections)) throw std::runtime_error(name + " is cut short inside its section table");
  for (WORD i = 0; i < headers.FileHeader.NumberOfSections; ++i) {
    IMAGE_SECTION_HEADER section;
    std::memcpy(&section, head.data() + sections + i * sizeof section, sizeof section);
    if (section.SizeOfRawData != 0) end = std::max<std::uint64_t>(end, std::uint64_t{section.PointerToRawData} + section.SizeOfRawData);
  }
  if (end > file_size) {
    throw std::runtime_error(name + " is cut short: " + std::to_string(file_size) + " bytes, its sections reach to " +
                             std::to_string(end));
  }
}

void suppress_system_error_dialogs() {
  // Inherited by every process the worker starts, as the system hands the mode down.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

unsigned usable_cores() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  }
  const DWORD active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return active > 0 ? static_cast<unsigned>(active) : 1u;
}

void fill_random(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ULONG take = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, bytes, take, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      throw std::runtime_error("cannot read the system's random source: status " + std::to_string(status));
    }
    bytes += take;
    size -= take;
  }
}

std::tm local_time(std::time_t seconds) {
  std::tm local{};
  if (::localtime_s(&local, &seconds) != 0) throw std::runtime_error("cannot read the local time");
  return local;
}

// The lock is the file itself, opened with no sharing: nobody else can open it while it is
// held, and the system removes it when the holder's handle goes, also when the holder dies.
// Waiters hold nothing and try again.
NamedLock::NamedLock(const fs::path& lock_file) : path_(lock_file) {
  using namespace std::chrono_literals;
  const std::wstring name = extended_path(lock_file);
  auto pause = 1ms;
  // A name whose removal is still pending also refuses to open, briefly; a name that refuses
  // for longer is another matter (no permission, a read-only directory).
  auto denied_since = std::chrono::steady_clock::time_point::max();
  for (;;) {
    HANDLE file = create_file(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT);
    if (file != INVALID_HANDLE_VALUE) {
      try {
        ReadRules rules;
        rules.follow_links = false;
        detail::check_opened_file(reinterpret_cast<std::intptr_t>(file), lock_file, "the lock file", rules);
      } catch (...) {
        ::CloseHandle(file);
        throw;
      }
      handle_ = reinterpret_cast<std::intptr_t>(file);
      return;
    }
    const DWORD error = ::GetLastError();
    const auto now = std::chrono::steady_clock::now();
    if (error == ERROR_ACCESS_DENIED) {
      if (denied_since == std::chrono::steady_clock::time_point::max()) denied_since = now;
      if (now - denied_since > 2s) {
        throw std::runtime_error("cannot create the lock file " + utf8_of(lock_file) + ": " + system_error_text(error));
      }
    } else if (error == ERROR_SHARING_VIOLATION) {
      denied_since = std::chrono::steady_clock::time_point::max();
    } else {
      throw std::runtime_error("cannot create the lock file " + utf8_of(lock_file) + ": " + system_error_text(error));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

NamedLock::~NamedLock() { ::CloseHandle(handle_of(handle_)); }

// The file gets a random name beside the target and is marked for deletion at once: until it
// is published nobody can open it, and when the process ends without publishing it, however it
// ends, the system removes it with the last handle. Publishing takes the mark away and renames
// the open file over the target through its handle, so what lands at the target is the very
// file written, never whatever someone might have put at the temporary name.
//
// The mark is a disposition set on the open file rather than FILE_FLAG_DELETE_ON_CLOSE: that
// flag cannot be taken back before Windows 10 1709 (FileDispositionInfoEx), and the rename
// would then publish a file the system deletes on close.
PendingFile::PendingFile(const fs::path& target, std::string_view hidden_prefix) : target_(target) {
  const fs::path directory = directory_of(target);
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; file == INVALID_HANDLE_VALUE && attempt < 16; ++attempt) {
    temporary_ = directory / random_name(hidden_prefix);
    file = create_file(extended_path(temporary_), GENERIC_READ | GENERIC_WRITE | DELETE, 0, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
      const std::string reason = last_error_text();
      temporary_.clear();
      fail(reason);
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    temporary_.clear();
    fail("no free temporary name");
  }
  if (!set_delete_disposition(file, true)) {
    const std::string reason = last_error_text();
    ::CloseHandle(file);
    delete_file(extended_path(temporary_));
    temporary_.clear();
    fail(reason);
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  buffer_.reserve(WRITE_BLOCK_SIZE);
}

// Closing the handle of an unpublished file removes it.
PendingFile::~PendingFile() {
  if (handle_ != -1) ::CloseHandle(handle_of(handle_));
}

namespace {

void write_all(HANDLE file, const char* data, std::size_t size, const PendingFile& pending) {
  while (size > 0) {
    const DWORD take = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(file, data, take, &done, nullptr)) pending.fail(last_error_text());
    if (done == 0) pending.fail("the system took no bytes");
    data += done;
    size -= done;
  }
}

}  // namespace

void PendingFile::write_out(const char* data, std::size_t size) { write_all(handle_of(handle_), data, size, *this); }

namespace {

// The name a rename through a handle takes: a full one. A full name already stays as it is,
// and the long "\\?\" form is no name to resolve again.
fs::path full_name(const fs::path& path, std::error_code& error) {
  if (path.is_absolute() || path.native().starts_with(L"\\\\?\\")) return path;
  return fs::absolute(path, error);
}

// Gives the open `file` the name `to`, replacing a file there when `replace` says so; 0, or the
// system's error code. A `patient` rename waits out another program's brief hold.
DWORD rename_open_file(HANDLE file, const fs::path& to, bool replace, bool patient) {
  const std::wstring name = extended_path(to);
  if (refused_as_too_long(name)) return ::GetLastError();
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  const auto attempt = [&]() -> DWORD {
    return ::SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())) ? 0
                                                                                                        : ::GetLastError();
  };
  return patient ? patiently(attempt) : attempt();
}

}  // namespace

void PendingFile::check_complete() {
  flush_buffer();
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(handle_), &size)) fail(last_error_text());
  if (static_cast<std::uint64_t>(size.QuadPart) != written_) fail("the file came out short");
}

// A file marked for deletion cannot be renamed: the mark goes first, and comes back when the
// rename fails, so that a failure leaves nothing behind.
void PendingFile::publish() {
  check_complete();
  HANDLE file = handle_of(handle_);
  std::error_code error;
  const fs::path target = full_name(target_, error);
  if (error) fail(error.message());
  if (!set_delete_disposition(file, false)) fail(last_error_text());
  if (const DWORD failure = rename_open_file(file, target, true, true); failure != 0) {
    set_delete_disposition(file, true);
    fail(system_error_text(failure));
  }
  published_ = true;
  ::CloseHandle(file);
  handle_ = -1;
}

fs::path PendingFile::stage(std::string_view name_prefix) {
  check_complete();
  HANDLE file = handle_of(handle_);
  std::error_code resolved;
  const fs::path directory = full_name(directory_of(target_), resolved);
  if (resolved) fail(resolved.message());
  if (!set_delete_disposition(file, false)) fail(last_error_text());
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path staged = directory / random_name(name_prefix);
    const DWORD error = rename_open_file(file, staged, false, false);
    if (error == 0) {
      published_ = true;
      ::CloseHandle(file);
      handle_ = -1;
      std::string().swap(buffer_);
      return staged;
    }
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
      set_delete_disposition(file, true);
      fail(system_error_text(error));
    }
  }
  set_delete_disposition(file, true);
  fail("no free temporary name");
}

void move_replacing(const fs::path& from, const fs::path& to) {
  const std::wstring source = extended_path(from), target = extended_path(to);
  const DWORD error = patiently([&]() -> DWORD {
    return move_file(source, target, MOVEFILE_REPLACE_EXISTING) ? 0 : ::GetLastError();
  });
  if (error != 0) {
    throw std::runtime_error("cannot move " + utf8_of(from) + " to " + utf8_of(to) + ": " + system_error_text(error));
  }
}

bool remove_file(const fs::path& path) {
  const std::wstring name = extended_path(path);
  return patiently([&]() -> DWORD { return delete_file(name) ? 0 : ::GetLastError(); }) == 0;
}

std::string bytes_of_path(const fs::path& path) {
  std::optional<std::string> text = utf8_of_wide(path.native());
  if (!text) throw std::runtime_error("a name that is not valid Unicode cannot be recorded");
  return *text;
}

fs::path path_of_bytes(std::string_view bytes) { return path_from_utf8(bytes); }

// Opened for delete and for nothing else, sharing reading and writing: another program's
// handle keeps this open from succeeding unless it lets others delete the file, and once it has
// succeeded, no program can open the file without letting it move.
std::optional<HeldFile> HeldFile::hold(const fs::path& path) {
  const std::wstring name = extended_path(path);
  HANDLE file = INVALID_HANDLE_VALUE;
  const DWORD error = patiently([&]() -> DWORD {
    file = create_file(name, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    return file == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  });
  if (file == INVALID_HANDLE_VALUE) {
    if (error == ERROR_FILE_NOT_FOUND) return std::nullopt;
    std::string reason = system_error_text(error);
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) {
      reason += "; another program may hold it open";
    }
    throw std::runtime_error("cannot write " + utf8_of(path) + ": " + reason);
  }
  FILE_ATTRIBUTE_TAG_INFO attributes{};
  if (::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &attributes, sizeof attributes) &&
      (attributes.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(file);
    throw std::runtime_error("cannot write " + utf8_of(path) + ": it is a directory");
  }
  return HeldFile(path, reinterpret_cast<std::intptr_t>(file));
}

HeldFile::~HeldFile() { release(); }

void HeldFile::move_to(const fs::path& name) {
  if (handle_ == -1) {
    move_replacing(path_, name);
  } else {
    std::error_code resolved;
    const fs::path full = full_name(name, resolved);
    if (resolved) throw std::runtime_error("cannot move " + utf8_of(path_) + " aside: " + resolved.message());
    if (const DWORD error = rename_open_file(handle_of(handle_), full, false, true); error != 0) {
      throw std::runtime_error("cannot move " + utf8_of(path_) + " aside: " + system_error_text(error));
    }
  }
  path_ = name;
}

void HeldFile::release() {
  if (handle_ != -1) ::CloseHandle(handle_of(handle_));
  handle_ = -1;
}

bool HeldFile::remove() {
  if (handle_ == -1) return remove_file(path_);
  const bool marked = set_delete_disposition(handle_of(handle_), true);
  release();
  return marked;
}


}  // namespace vorlane::platform
