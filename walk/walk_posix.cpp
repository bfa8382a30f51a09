// SPDX-License-Identifier: Apache-2.0
// The walk's backend on POSIX systems, over the C library's stat calls relative to open folders, so
// that every failure keeps its own errno, and no entry costs more than its listing; the listings
// themselves are read by one of two backends (listing_getdents_linux.cpp, listing_readdir_posix.cpp).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "walk/listing_posix.h"
#include "walk/open_folder_posix.h"
#include "walk/path_syntax.h"
#include "walk/walk_backend.h"

namespace queldrin::backend {

std::error_code system_code(int error_number) {
  return {error_number, std::system_category()};
}

void set_kind_from_mode(mode_t mode, directory_entry& entry) {
  if (S_ISDIR(mode)) {
    entry.is_folder = true;
  } else if (S_ISLNK(mode)) {
    entry.is_link = entry.is_reparse_point = true;
  } else if (!S_ISREG(mode)) {
    entry.is_other_kind = true;
  }
}

namespace {

std::error_code stat_following_links(const native_path& path, struct stat& info) {
  if (has_embedded_nul(path)) return system_code(ENOENT);
  return ::stat(path.c_str(), &info) == 0 ? std::error_code{} : system_code(errno);
}

path_type type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return path_type::directory;
  return S_ISREG(mode) ? path_type::regular_file : path_type::other;
}

}  // namespace

namespace {

// The entry's own name queried in its open folder: one step of path resolution, whatever the
// depth. Names from a listing never hold a NUL.
std::error_code stat_following_links(const native_path& path, std::size_t name_start, const open_folder* folder,
                                     struct stat& info) {
  if (folder == nullptr) return stat_following_links(path, info);
  const char* name = path.c_str() + name_start;
  return ::fstatat(descriptor_of(folder->listing()), name, &info, 0) == 0 ? std::error_code{} : system_code(errno);
}

std::error_code stat_following_links(const directory_entry& entry, struct stat& info) {
  return stat_following_links(entry.path, entry.name_start, entry.folder.get(), info);
}

// The type of a path or of an entry, by the stat of its final target.
template <typename Queried>
std::error_code type_following_links(const Queried& queried, path_type& type) {
  struct stat info {};
  if (const std::error_code code = stat_following_links(queried, info)) return code;
  type = type_of_mode(info.st_mode);
  return {};
}

}  // namespace

std::error_code query_type(const native_path& path, path_type& type) {
  return type_following_links(path, type);
}

std::error_code query_entry_type(const directory_entry& entry, path_type& type) {
  return type_following_links(entry, type);
}

std::error_code query_entry_size(const native_path& path, std::size_t name_start, const open_folder* folder,
                                 std::uint64_t& size) {
  struct stat info {};
  if (const std::error_code code = stat_following_links(path, name_start, folder, info)) return code;
  size = static_cast<std::uint64_t>(info.st_size);
  return {};
}

bool is_not_found(std::error_code code) {
  return code.category() == std::system_category() &&
         (code.value() == ENOENT || code.value() == ENOTDIR);
}

bool is_descriptor_shortage(std::error_code code) {
  return code.category() == std::system_category() && (code.value() == EMFILE || code.value() == ENFILE);
}

native_view file_name(native_view path) {
  return path_syntax::posix::file_name(path);
}

void append_name(native_path& folder_path, native_view name) {
  path_syntax::posix::append_name(folder_path, name);
}

constexpr int listing_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::uint64_t device_of(const listing& open) noexcept {
  struct stat info {};
  if (::fstat(descriptor_of(open), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_dev);
}

int open_subfolder(const open_folder& parent, const char* name) {
  return ::openat(descriptor_of(parent.listing()), name, listing_flags | O_NOFOLLOW);
}

std::error_code open_listing(const native_path& folder, listing*& opened) {
  if (has_embedded_nul(folder)) return system_code(ENOENT);
  return open_listing_of(::open(folder.c_str(), listing_flags), opened);
}

std::error_code open_sublisting(const directory_entry& folder_entry, listing*& opened) {
  if (!folder_entry.folder) return system_code(ENOENT);
  return open_listing_of(open_subfolder(*folder_entry.folder, folder_entry.path.c_str() + folder_entry.name_start),
                         opened);
}

std::error_code read_listing(listing& open, listing_buffer& spare, listed_name& next, directory_entry& entry) {
  for (;;) {
    const char* listed_name = nullptr;
    unsigned char listed_type = DT_UNKNOWN;
    if (const std::error_code code = next_listed(open, spare, listed_name, listed_type)) return code;
    if (listed_name == nullptr) {
      next.at_end = true;
      return {};
    }
    const std::string_view name = listed_name;
    if (name == "." || name == "..") continue;
    next.name = name;
    if (listed_type != DT_UNKNOWN) {
      set_kind_from_mode(DTTOIF(listed_type), entry);
      return {};
    }
    // The listing left the type to a query of the entry itself, links not followed. An entry
    // gone by now is typed like a plain entry of the listing; any other failure (a folder that
    // can be read but not searched) is a failure to read this listing, not a type.
    struct stat info {};
    if (::fstatat(descriptor_of(open), listed_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return system_code(errno);
    }
    set_kind_from_mode(info.st_mode, entry);
    return {};
  }
}

}  // namespace queldrin::backend

namespace queldrin {

int folder_descriptor(const open_folder& folder) noexcept {
  return backend::descriptor_of(folder.listing());
}

}  // namespace queldrin
