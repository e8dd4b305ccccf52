// SPDX-License-Identifier: GPL-2.0-or-later
// Holds a file open as a viewer or a scanner does, until its standard input ends:
//   hold_file.exe PATH none|read|read-write|read-write-delete [MILLISECONDS]
// The word says what it lets other programs do with the file meanwhile; with MILLISECONDS it
// lets go that long after opening it, as a virus scanner does, and still waits for its input to
// end. It writes "held" and a line end on standard output once the file is open; it ends with 1
// when it cannot open it.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || (argc != 3 && argc != 4)) {
    std::fprintf(stderr, "usage: hold_file PATH none|read|read-write|read-write-delete [MILLISECONDS]\n");
    return 2;
  }
  DWORD share = 0;
  if (std::wcscmp(argv[2], L"read") == 0) {
    share = FILE_SHARE_READ;
  } else if (std::wcscmp(argv[2], L"read-write") == 0) {
    share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  } else if (std::wcscmp(argv[2], L"read-write-delete") == 0) {
    share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  } else if (std::wcscmp(argv[2], L"none") != 0) {
    std::fprintf(stderr, "hold_file: unknown sharing\n");
    return 2;
  }
  HANDLE file = ::CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_file: cannot open the file (error %lu)\n", ::GetLastError());
    return 1;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  if (argc == 4) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
    ::CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  char buffer[256];
  DWORD got = 0;
  while (::ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  return 0;
}
