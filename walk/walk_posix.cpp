// SPDX-License-Identifier: Apache-2.0
// The walk's backend on POSIX systems, over the C library's stat and directory-stream calls, so
// that every failure keeps its own errno, and no entry costs more than its listing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "walk/open_folder_posix.h"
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

path_type type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return path_type::directory;
  return S_ISREG(mode) ? path_type::regular_file : path_type::other;
}

}  // namespace

#if defined(__linux__)
// Linux lists through getdents64 into a buffer of the listing's own, large enough for the whole
// of a common folder in one call. The walk keeps every level of depth open, so a listing that the
// walk leaves for a subfolder keeps only its unread records (set_aside), and takes a full buffer
// again when it next reads.
constexpr std::size_t listing_buffer_size = 32 * 1024;

struct listing {
  int descriptor = -1;
  std::unique_ptr<char[]> buffer;  // none, or capacity bytes
  std::size_t capacity = 0;
  std::size_t position = 0;  // of the next unread record in buffer
  std::size_t end = 0;       // of the records read
};
#else
struct listing {
  DIR* stream;
  int descriptor;
};
#endif

namespace {

// The entry's own name queried in its open folder: one step of path resolution, whatever the
// depth. Names from a listing never hold a NUL.
std::error_code stat_following_links(const native_path& path, std::size_t name_start, const open_folder* folder,
                                     struct stat& info) {
  if (folder == nullptr) return stat_following_links(path, info);
  const char* name = path.c_str() + name_start;
  return ::fstatat(folder->listing().descriptor, name, &info, 0) == 0 ? std::error_code{} : system_code(errno);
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

namespace {

// The descriptor is closed when no listing can be made of it.
std::error_code open_listing_of(int descriptor, listing*& opened) {
  if (descriptor < 0) return system_code(errno);
#if defined(__linux__)
  try {
    opened = new listing;
    opened->descriptor = descriptor;
  } catch (...) {
    ::close(descriptor);
    throw;
  }
#else
  DIR* stream = ::fdopendir(descriptor);
  if (stream == nullptr) {
    const int error_number = errno;
    ::close(descriptor);
    return system_code(error_number);
  }
  opened = new listing{stream, descriptor};
#endif
  return {};
}

#if defined(__linux__)
// The listing's next records into its full buffer, once every record read before is given; none
// read (position == end) at the end. A folder removed while it was listed has no more entries, as
// the C library's readdir takes it.
std::error_code read_records(listing& open) {
  if (open.capacity < listing_buffer_size) {
    open.buffer.reset();  // first: the set-aside records are all read
    open.buffer = std::make_unique_for_overwrite<char[]>(listing_buffer_size);
    open.capacity = listing_buffer_size;
  }
  const ssize_t count = ::getdents64(open.descriptor, open.buffer.get(), open.capacity);
  if (count < 0 && errno != ENOENT) return system_code(errno);
  open.position = 0;
  open.end = count > 0 ? static_cast<std::size_t>(count) : 0;
  return {};
}
#endif

// The next name of a listing, "." and ".." included, with its listed type; name is null at the end.
std::error_code next_listed(listing& open, const char*& name, unsigned char& listed_type) {
#if defined(__linux__)
  if (open.position == open.end) {
    if (const std::error_code code = read_records(open)) return code;
    if (open.position == open.end) {
      name = nullptr;
      return {};
    }
  }
  const auto* item = reinterpret_cast<const struct dirent64*>(open.buffer.get() + open.position);
  open.position += item->d_reclen;
#else
  errno = 0;
  const dirent* item = ::readdir(open.stream);
  if (item == nullptr) {
    name = nullptr;
    return errno != 0 && errno != ENOENT ? system_code(errno) : std::error_code{};
  }
#endif
  name = item->d_name;
  listed_type = QUELDRIN_LISTED_TYPE(*item);
  return {};
}

constexpr int listing_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A subfolder is opened by its name in its open parent, never through a link that took its place.
int open_subfolder(const open_folder& parent, const char* name) {
  return ::openat(parent.listing().descriptor, name, listing_flags | O_NOFOLLOW);
}

}  // namespace

std::error_code open_listing(const native_path& folder, listing*& opened) {
  if (has_embedded_nul(folder)) return system_code(ENOENT);
  return open_listing_of(::open(folder.c_str(), listing_flags), opened);
}

std::error_code open_sublisting(const directory_entry& folder_entry, listing*& opened) {
  if (!folder_entry.folder) return system_code(ENOENT);
  return open_listing_of(open_subfolder(*folder_entry.folder, folder_entry.path.c_str() + folder_entry.name_start),
                         opened);
}

#if defined(__linux__)
const bool lists_ahead = true;

// The first read is the one a listing's first name would make; a folder that cannot be read is
// closed again, and the walk then meets the failure itself.
std::error_code open_and_read_sublisting(const open_folder& parent, const native_path& name, listing*& opened) {
  listing* open = nullptr;
  if (const std::error_code code = open_listing_of(open_subfolder(parent, name.c_str()), open)) return code;
  std::error_code code;
  try {
    code = read_records(*open);
  } catch (...) {
    close_listing(open);
    throw;
  }
  if (code) {
    close_listing(open);
    return code;
  }
  opened = open;
  return {};
}

void for_each_unread_subfolder(const listing& open, const std::function<bool(native_view name)>& on_subfolder) {
  for (std::size_t position = open.position; position < open.end;) {
    const auto* item = reinterpret_cast<const struct dirent64*>(open.buffer.get() + position);
    position += item->d_reclen;
    const std::string_view name = item->d_name;
    if (QUELDRIN_LISTED_TYPE(*item) != DT_DIR || name == "." || name == "..") continue;
    if (!on_subfolder(name)) return;
  }
}
#else
const bool lists_ahead = false;

std::error_code open_and_read_sublisting(const open_folder&, const native_path&, listing*&) {
  return system_code(ENOTSUP);
}

void for_each_unread_subfolder(const listing&, const std::function<bool(native_view)>&) {}
#endif

}  // namespace queldrin::backend

namespace queldrin {

int folder_descriptor(const open_folder& folder) noexcept {
  return folder.listing().descriptor;
}

}  // namespace queldrin

namespace queldrin::backend {

void close_listing(listing* open) {
#if defined(__linux__)
  ::close(open->descriptor);
#else
  ::closedir(open->stream);
#endif
  delete open;
}

#if defined(__linux__)
// The unread records move to a buffer of their own size (none when every record is read). Where
// that cannot be had the full buffer is simply kept.
void set_aside(listing& open) noexcept {
  const std::size_t unread = open.end - open.position;
  if (open.capacity == unread) return;
  std::unique_ptr<char[]> kept;
  if (unread > 0) {
    kept.reset(new (std::nothrow) char[unread]);
    if (!kept) return;
    std::memcpy(kept.get(), open.buffer.get() + open.position, unread);
  }
  open.buffer = std::move(kept);
  open.capacity = unread;
  open.position = 0;
  open.end = unread;
}
#else
void set_aside(listing&) noexcept {}  // the C library's stream keeps its own buffer
#endif

std::error_code read_listing(listing& open, listed_name& next, directory_entry& entry) {
  for (;;) {
    const char* listed_name = nullptr;
    unsigned char listed_type = DT_UNKNOWN;
    if (const std::error_code code = next_listed(open, listed_name, listed_type)) return code;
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
    if (::fstatat(open.descriptor, listed_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return system_code(errno);
    }
    set_kind_from_mode(info.st_mode, entry);
    return {};
  }
}

}  // namespace queldrin::backend
