// The walk's backend on POSIX systems, over the C library's stat and directory-stream calls, so
// that every failure keeps its own errno, and no entry costs more than its listing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "walk/path_syntax.h"
#include "walk/walk_backend.h"

// A test build can make every listing leave entry types to a query of the entry, as some file
// systems do (ext4 without its filetype feature, several network and FUSE file systems).
#if defined(QUELDRIN_LISTING_TYPES_UNKNOWN)
#define QUELDRIN_LISTED_TYPE(item) DT_UNKNOWN
#else
#define QUELDRIN_LISTED_TYPE(item) ((item).d_type)
#endif

namespace queldrin::backend {
namespace {

std::error_code system_code(int error_number) {
  return {error_number, std::system_category()};
}

std::error_code stat_following_links(const native_path& path, struct stat& info) {
  if (has_embedded_nul(path)) return system_code(ENOENT);
  return ::stat(path.c_str(), &info) == 0 ? std::error_code{} : system_code(errno);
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

}  // namespace

struct listing {
  DIR* stream;
};

std::error_code query_type(const native_path& path, path_type& type) {
  struct stat info {};
  if (const std::error_code code = stat_following_links(path, info)) return code;
  if (S_ISDIR(info.st_mode)) {
    type = path_type::directory;
  } else {
    type = S_ISREG(info.st_mode) ? path_type::regular_file : path_type::other;
  }
  return {};
}

std::error_code query_size(const native_path& path, std::uint64_t& size) {
  struct stat info {};
  if (const std::error_code code = stat_following_links(path, info)) return code;
  size = static_cast<std::uint64_t>(info.st_size);
  return {};
}

bool is_not_found(std::error_code code) {
  return code.category() == std::system_category() &&
         (code.value() == ENOENT || code.value() == ENOTDIR);
}

native_view file_name(native_view path) {
  return path_syntax::posix::file_name(path);
}

void append_name(native_path& folder_path, native_view name) {
  path_syntax::posix::append_name(folder_path, name);
}

std::error_code open_listing(const native_path& folder, bool follow_link, listing*& opened) {
  if (has_embedded_nul(folder)) return system_code(ENOENT);
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  const int descriptor = ::open(folder.c_str(), flags);
  if (descriptor < 0) return system_code(errno);
  DIR* stream = ::fdopendir(descriptor);
  if (stream == nullptr) {
    const int error_number = errno;
    ::close(descriptor);
    return system_code(error_number);
  }
  opened = new listing{stream};
  return {};
}

void close_listing(listing* open) {
  ::closedir(open->stream);
  delete open;
}

std::error_code read_listing(listing& open, listed_name& next, directory_entry& entry) {
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(open.stream);
    if (item == nullptr) {
      if (errno != 0) return system_code(errno);
      next.at_end = true;
      return {};
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    next.name = name;
    const unsigned char listed_type = QUELDRIN_LISTED_TYPE(*item);
    if (listed_type != DT_UNKNOWN) {
      set_kind_from_mode(DTTOIF(listed_type), entry);
      return {};
    }
    // The listing left the type to a query of the entry itself, links not followed. An entry
    // gone by now is typed like a plain entry of the listing; any other failure (a folder that
    // can be read but not searched) is a failure to read this listing, not a type.
    struct stat info {};
    if (::fstatat(::dirfd(open.stream), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return system_code(errno);
    }
    set_kind_from_mode(info.st_mode, entry);
    return {};
  }
}

}  // namespace queldrin::backend
