// SPDX-License-Identifier: Apache-2.0
/* The reference the Windows scanner is timed against under Wine: the tightest single-threaded
 * Win32 read of the same files. The same selection (regular files named *.exe below 10485760
 * bytes, reparse points never entered), folders listed with FindFirstFileExW as the scanner lists
 * them, each file read whole with ReadFile through one reused 256 KiB buffer, and nothing computed
 * but a running XOR. Usage: plain_read_windows.exe FOLDER */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "fold.h"

enum { buffer_size = 256 * 1024, max_scan_size = 10485760, longest_path = 32768 };

static _Alignas(64) unsigned char buffer[buffer_size];
static unsigned long long running_xor;
static unsigned long long files_read;

static int is_exe_name(const wchar_t* name) {
  const size_t length = wcslen(name);
  return length > 4 && wcscmp(name + length - 4, L".exe") == 0;
}

static void read_file(const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD count = 0;
  while (ReadFile(file, buffer, buffer_size, &count, NULL) && count > 0) running_xor ^= fold_bytes(buffer, count);
  CloseHandle(file);
  ++files_read;
}

// path holds the folder's path, with room for longest_path units; it is restored on return.
static void walk(wchar_t* path, size_t length) {
  if (length + 3 >= longest_path) return;
  wcscpy(path + length, L"\\*");
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(path, FindExInfoBasic, &data, FindExSearchNameMatch, NULL, FIND_FIRST_EX_LARGE_FETCH);
  path[length] = L'\0';
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const wchar_t* name = data.cFileName;
    if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) continue;
    const size_t name_length = wcslen(name);
    if (length + 1 + name_length >= longest_path) continue;
    path[length] = L'\\';
    wcscpy(path + length + 1, name);
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) walk(path, length + 1 + name_length);
    } else if (is_exe_name(name) && data.nFileSizeHigh == 0 && data.nFileSizeLow < max_scan_size) {
      read_file(path);
    }
    path[length] = L'\0';
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    fputs("usage: plain_read_windows FOLDER\n", stderr);
    return 2;
  }
  static wchar_t path[longest_path];
  const size_t length = wcslen(argv[1]);
  if (length >= longest_path - 2) return 2;
  wcscpy(path, argv[1]);
  walk(path, length);
  printf("%llu files, %llx\n", files_read, running_xor);
  return 0;
}
