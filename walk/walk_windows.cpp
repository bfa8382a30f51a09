// SPDX-License-Identifier: Apache-2.0
// The walk's backend on Windows, over the wide-character file services: attribute queries, a
// handle opened without data access where a link must be followed, and FindFirstFileExW listings.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <utility>

#include "system/handle_owner_windows.h"
#include "walk/long_path_windows.h"
#include "walk/path_syntax.h"
#include "walk/walk_backend.h"

namespace queldrin {

// A fully qualified path never grows when the system makes it full, so a short one needs no
// question; any other is made full, as the system would make it, to know its real length.
system_path::system_path(const native_path& path) : path_(path) {
  const native_view given = path;
  if (path_syntax::windows::is_verbatim_or_device(given)) return;
  if (given.size() < path_syntax::windows::classic_path_limit && path_syntax::windows::is_fully_qualified(given)) return;
  native_path full_path(given.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full_path.size()), full_path.data(), nullptr);
    if (length == 0) return;  // the system reports what is wrong with the path when it is used
    if (length < full_path.size()) {
      full_path.resize(length);
      break;
    }
    full_path.resize(length);  // the size it needs, its closing NUL included
  }
  native_path form = path_syntax::windows::long_path_form(given, native_view(full_path));
  if (form != path) long_form_ = std::move(form);
}

}  // namespace queldrin

namespace queldrin::backend {
namespace {

std::error_code windows_code(DWORD error) {
  return {static_cast<int>(error), std::system_category()};
}

std::error_code last_error() {
  return windows_code(::GetLastError());
}

// The final target of a link or other reparse point answers through a handle opened with no
// data access; FILE_FLAG_BACKUP_SEMANTICS lets the handle be a folder.
std::error_code query_final_target(const native_path& path, BY_HANDLE_FILE_INFORMATION& info) {
  const HANDLE handle = ::CreateFileW(system_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  const handle_owner owner{handle};
  if (!::GetFileInformationByHandle(handle, &info)) return last_error();
  return {};
}

// A symbolic link or a junction is never descended. Some file systems, Wine's among them, give a
// link to a folder the tag 0.
bool is_link_tag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT || tag == 0;
}

}  // namespace

struct listing {
  HANDLE find = INVALID_HANDLE_VALUE;  // none for a folder with no names at all
  WIN32_FIND_DATAW data{};
  bool has_unread_data = false;
};

std::error_code query_type(const native_path& path, path_type& type) {
  if (has_embedded_nul(path)) return windows_code(ERROR_INVALID_NAME);
  DWORD attributes = ::GetFileAttributesW(system_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (const std::error_code code = query_final_target(path, info)) return code;
    attributes = info.dwFileAttributes;
  }
  type = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? path_type::directory : path_type::regular_file;
  return {};
}

// Win32 opens nothing relative to an open folder, so an entry is queried by its full path.
std::error_code query_entry_type(const directory_entry& entry, path_type& type) {
  return query_type(entry.path, type);
}

std::error_code query_entry_size(const native_path& path, std::size_t, const open_folder*, std::uint64_t& size) {
  if (has_embedded_nul(path)) return windows_code(ERROR_INVALID_NAME);
  // A plain file answers from its attributes, which need no open (an open can be refused where
  // attributes are not).
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(system_path(path).c_str(), GetFileExInfoStandard, &data)) return last_error();
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    return {};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (const std::error_code code = query_final_target(path, info)) return code;
  size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return {};
}

bool is_not_found(std::error_code code) {
  if (code.category() != std::system_category()) return false;
  switch (code.value()) {
    case ERROR_FILE_NOT_FOUND:        // 2
    case ERROR_PATH_NOT_FOUND:        // 3
    case ERROR_BAD_NETPATH:           // 53
    case ERROR_NETNAME_DELETED:       // 64
    case ERROR_INVALID_NAME:          // 123
    case ERROR_BAD_PATHNAME:          // 161
    case ERROR_DIRECTORY:             // 267
      return true;
    default:
      return false;
  }
}

bool is_descriptor_shortage(std::error_code code) {
  return code.category() == std::system_category() && code.value() == ERROR_TOO_MANY_OPEN_FILES;
}

native_view file_name(native_view path) {
  return path_syntax::windows::file_name(path);
}

void append_name(native_path& folder_path, native_view name) {
  path_syntax::windows::append_name(folder_path, name);
}

std::error_code open_listing(const native_path& folder, listing*& opened) {
  if (has_embedded_nul(folder)) return windows_code(ERROR_INVALID_NAME);
  native_path pattern = folder;
  append_name(pattern, L"*");
  auto* open = new listing;
  open->find = ::FindFirstFileExW(system_path(pattern).c_str(), FindExInfoBasic, &open->data, FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (open->find == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // Not even "." matched: a folder with no names at all, such as an empty drive root.
    if (error != ERROR_FILE_NOT_FOUND) {
      delete open;
      return windows_code(error);
    }
  } else {
    open->has_unread_data = true;
  }
  opened = open;
  return {};
}

// Win32 has no listing relative to an open folder, so a subfolder is listed by its path.
std::error_code open_sublisting(const directory_entry& folder_entry, listing*& opened) {
  return open_listing(folder_entry.path, opened);
}

std::uint64_t device_of(const listing&) noexcept {
  return 0;
}

void close_listing(listing* open) {
  if (open->find != INVALID_HANDLE_VALUE) ::FindClose(open->find);
  delete open;
}

// A Win32 listing holds one name at a time: there is nothing to give back.
void set_aside(listing&, listing_buffer&) noexcept {}

std::error_code read_listing(listing& open, listing_buffer&, listed_name& next, directory_entry& entry) {
  for (;;) {
    if (!open.has_unread_data) {
      if (open.find == INVALID_HANDLE_VALUE || !::FindNextFileW(open.find, &open.data)) {
        const DWORD error = open.find == INVALID_HANDLE_VALUE ? ERROR_NO_MORE_FILES : ::GetLastError();
        if (error != ERROR_NO_MORE_FILES) return windows_code(error);
        next.at_end = true;
        return {};
      }
    }
    open.has_unread_data = false;
    const native_view name = open.data.cFileName;
    if (name == L"." || name == L"..") continue;
    next.name = name;
    const DWORD attributes = open.data.dwFileAttributes;
    entry.is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.is_reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    entry.is_link = entry.is_reparse_point && is_link_tag(open.data.dwReserved0);
    return {};
  }
}

}  // namespace queldrin::backend
