// SPDX-License-Identifier: Apache-2.0
// The walk's backend on Windows, over the wide-character file services: attribute queries, a
// handle opened without data access where a link must be followed, and FindFirstFileExW listings,
// a subfolder's listed ahead of the walk by its full path.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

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

// A listing gives the names FindNextFileW gives one at a time, but a listing read ahead of the walk
// on another thread (open_and_read_sublisting, read_ahead) first gives the names it read there,
// from one buffer of its own.
struct listing {
  HANDLE find = INVALID_HANDLE_VALUE;  // none for a folder with no names at all
  WIN32_FIND_DATAW data{};
  bool has_unread_data = false;  // data holds a name not yet given
  bool at_end = false;           // FindNextFileW found no more names
  native_path folder;            // its path: a subfolder is listed by its full path
  struct name_facts {
    std::size_t start = 0;  // of the name, and its closing NUL, in names
    DWORD attributes = 0;
    DWORD reparse_tag = 0;
  };
  std::vector<native_char> names;  // read ahead, each closed by a NUL
  std::vector<name_facts> facts;   // of each name read ahead, in listing order
  std::size_t next_read_ahead = 0;  // of facts: the next to give
  std::uint64_t reads = 0;          // of names ahead, so far
  std::error_code read_error_ahead{};  // a read ahead failed: the walk meets it after the names before it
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
  auto open = std::make_unique<listing>();
  open->folder = folder;
  open->find = ::FindFirstFileExW(system_path(pattern).c_str(), FindExInfoBasic, &open->data, FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (open->find == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // Not even "." matched: a folder with no names at all, such as an empty drive root.
    if (error != ERROR_FILE_NOT_FOUND) return windows_code(error);
    open->at_end = true;
  } else {
    open->has_unread_data = true;
  }
  opened = open.release();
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

namespace {

void set_kinds(DWORD attributes, DWORD reparse_tag, directory_entry& entry) {
  entry.is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  entry.is_reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  entry.is_link = entry.is_reparse_point && is_link_tag(reparse_tag);
}

bool has_names_read_ahead(const listing& open) noexcept {
  return open.next_read_ahead < open.facts.size();
}

// The names read ahead and given are let go, where every one of them is given.
void let_go_of_names_given(listing& open) noexcept {
  if (has_names_read_ahead(open) || open.facts.empty()) return;
  std::vector<native_char>().swap(open.names);  // swapped out: an assignment would keep the storage
  std::vector<listing::name_facts>().swap(open.facts);
  open.next_read_ahead = 0;
}

// The listing's next name from the system into data; false at the end, or on a failure (code).
bool find_next(listing& open, std::error_code& code) {
  if (open.has_unread_data) {
    open.has_unread_data = false;
    return true;
  }
  if (open.at_end) return false;
  if (!::FindNextFileW(open.find, &open.data)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_NO_MORE_FILES) code = windows_code(error);
    open.at_end = error == ERROR_NO_MORE_FILES;
    return false;
  }
  return true;
}

// Room for extra more items, so that the pushes after it cannot fail.
template <typename Item>
void make_room(std::vector<Item>& items, std::size_t extra) {
  if (items.capacity() - items.size() < extra) items.reserve(std::max(items.capacity() * 2, items.size() + extra));
}

// Names read ahead at once: about what one large fetch of the system gives, so that reading on
// ahead of the walk is one hand-off per fetch and not one per name.
constexpr std::size_t names_read_ahead_at_once = 256;

// The listing's next names into its buffer, those that keep (where given) keeps, until the end or
// names_read_ahead_at_once of them; a failure is kept for the walk, after the names before it.
void read_names_ahead_into(listing& open, const name_filter& keep) {
  let_go_of_names_given(open);
  ++open.reads;
  directory_entry kinds;
  for (std::size_t names_read = 0; names_read < names_read_ahead_at_once; ++names_read) {
    std::error_code code;
    if (!find_next(open, code)) {
      open.read_error_ahead = code;
      return;
    }
    const native_view name = open.data.cFileName;
    if (name == L"." || name == L"..") continue;
    kinds = {};
    set_kinds(open.data.dwFileAttributes, open.data.dwReserved0, kinds);
    if (keep && !keep(name, kinds)) continue;
    try {
      make_room(open.facts, 1);
      make_room(open.names, name.size() + 1);
    } catch (...) {
      open.has_unread_data = true;  // the name stays the listing's next, for the walk's own read
      throw;
    }
    open.facts.push_back({.start = open.names.size(),
                          .attributes = open.data.dwFileAttributes,
                          .reparse_tag = open.data.dwReserved0});
    open.names.insert(open.names.end(), name.begin(), name.end());
    open.names.push_back(L'\0');
  }
}

}  // namespace

// What a listing left above the walk holds is its unread names ahead, at most one fetch of them.
void set_aside(listing& open, listing_buffer&) noexcept {
  let_go_of_names_given(open);
}

std::error_code read_listing(listing& open, listing_buffer&, listed_name& next, directory_entry& entry) {
  for (;;) {
    if (has_names_read_ahead(open)) {
      const listing::name_facts& facts = open.facts[open.next_read_ahead++];
      next.name = native_view(open.names.data() + facts.start);
      set_kinds(facts.attributes, facts.reparse_tag, entry);
      return {};
    }
    let_go_of_names_given(open);
    if (open.read_error_ahead) return std::exchange(open.read_error_ahead, {});
    std::error_code code;
    if (!find_next(open, code)) {
      if (code) return code;
      next.at_end = true;
      return {};
    }
    const native_view name = open.data.cFileName;
    if (name == L"." || name == L"..") continue;
    next.name = name;
    set_kinds(open.data.dwFileAttributes, open.data.dwReserved0, entry);
    return {};
  }
}

// Listing ahead, by full path: Win32 lists nothing relative to an open folder.
const bool lists_ahead = true;

// A folder that cannot be listed is not opened here: the walk then meets the failure itself.
std::error_code open_and_read_sublisting(const open_folder& parent, const native_path& name, listing_buffer&,
                                         const name_filter& keep, listing*& opened) {
  native_path path = parent.listing().folder;
  append_name(path, name);
  listing* open = nullptr;
  if (const std::error_code code = open_listing(path, open)) return code;
  try {
    read_names_ahead_into(*open, keep);
  } catch (...) {
    close_listing(open);
    throw;
  }
  opened = open;
  return {};
}

namespace {

// The names read ahead and not yet given, folders or the others as is_folder says, in listing
// order, until on_name gives false. Links and other reparse points are left to the walk, which
// never enters a link.
void for_each_unread_of_kind(const listing& open, bool is_folder, const std::function<bool(native_view name)>& on_name) {
  for (std::size_t each = open.next_read_ahead; each < open.facts.size(); ++each) {
    const listing::name_facts& facts = open.facts[each];
    if (((facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != is_folder ||
        (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      continue;
    }
    if (!on_name(native_view(open.names.data() + facts.start))) return;
  }
}

}  // namespace

void for_each_unread_subfolder(const listing& open, const std::function<bool(native_view name)>& on_subfolder) {
  for_each_unread_of_kind(open, true, on_subfolder);
}

void for_each_unread_file(const listing& open, const std::function<bool(native_view name)>& on_file) {
  for_each_unread_of_kind(open, false, on_file);
}

bool next_read_calls_system(const listing& open) noexcept {
  return !has_names_read_ahead(open) && !open.has_unread_data && !open.at_end && !open.read_error_ahead;
}

bool has_no_more_names(const listing& open) noexcept {
  return !has_names_read_ahead(open) && !open.has_unread_data && open.at_end && !open.read_error_ahead;
}

void read_ahead(listing& open, listing_buffer&) noexcept {
  if (!next_read_calls_system(open)) return;
  try {
    read_names_ahead_into(open, {});
  } catch (...) {
    // No room for the names here: the walk's own read goes on from the last name kept.
  }
}

std::uint64_t reads_made(const listing& open) noexcept {
  return open.reads;
}

std::size_t bytes_held(const listing& open) noexcept {
  return sizeof(listing) + (open.folder.capacity() + open.names.capacity()) * sizeof(native_char) +
         open.facts.capacity() * sizeof(listing::name_facts);
}

}  // namespace queldrin::backend
