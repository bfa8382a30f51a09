// The walk on POSIX systems, over the C library's stat and directory-stream calls, so that every
// failure keeps its own operation text and errno, and no entry costs more than its listing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "walk/path_rules.h"

namespace queldrin {
namespace {

constexpr char separator = '/';

std::error_code system_code(int error_number) {
  return {error_number, std::system_category()};
}

bool is_not_found_error(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR;
}

// A text with an embedded NUL byte names no file: taking it as missing keeps a C call from
// silently using the shorter path before the NUL.
bool names_no_file(const native_path& path) {
  return path.find('\0') != native_path::npos;
}

// The one status query, links followed.
int stat_following_links(const native_path& path, struct stat& info) {
  if (names_no_file(path)) return ENOENT;
  return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

path_type type_of(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return path_type::directory;
  if (S_ISREG(info.st_mode)) return path_type::regular_file;
  return path_type::other;
}

// Typed status query: not_found for a missing path, the raised operation text for any other error.
path_type status_for(const char* operation, const native_path& path) {
  struct stat info {};
  const int error_number = stat_following_links(path, info);
  if (error_number == 0) return type_of(info);
  if (is_not_found_error(error_number)) return path_type::not_found;
  throw filesystem_operation_error(operation, path, system_code(error_number));
}

}  // namespace

native_path narrow_to_native(std::string_view narrow_text) {
  return native_path(narrow_text);
}

std::string native_to_narrow(native_view path) {
  return std::string(path);
}

filesystem_operation_error::filesystem_operation_error(std::string operation, std::error_code code)
    : std::filesystem::filesystem_error(operation, code), operation_(std::move(operation)) {}

filesystem_operation_error::filesystem_operation_error(std::string operation, native_view path,
                                                       std::error_code code)
    : std::filesystem::filesystem_error(operation, std::filesystem::path(native_path(path)), code),
      operation_(std::move(operation)) {}

bool exists(const native_path& path) {
  return status_for("exists", path) != path_type::not_found;
}

path_type status(const native_path& path) {
  return status_for("status", path);
}

std::uint64_t file_size(const native_path& path) {
  struct stat info {};
  const int error_number = stat_following_links(path, info);
  if (error_number != 0) throw filesystem_operation_error("file_size", path, system_code(error_number));
  return static_cast<std::uint64_t>(info.st_size);
}

bool is_valid_folder(const native_path& target_folder) {
  if (!exists(target_folder)) return false;
  return status(target_folder) == path_type::directory;
}

path_type entry_status(const directory_entry& entry) {
  switch (entry.kind) {
    case listed_kind::folder: return path_type::directory;
    case listed_kind::regular_file: return path_type::regular_file;
    case listed_kind::other: return path_type::other;
    case listed_kind::link: break;
  }
  return status_for("directory_entry::status", entry.path);
}

bool is_selected_file(const directory_entry& entry) {
  return entry_status(entry) == path_type::regular_file &&
         path_extension(entry.path) == native_view(target_extension) &&
         file_size(entry.path) < max_scan_size;
}

native_view file_name_of(native_view path) {
  const auto last_separator = path.rfind(separator);
  return last_separator == native_view::npos ? path : path.substr(last_separator + 1);
}

// One open listing per level of depth. The current entry's path is one buffer that grows and
// shrinks with the walk, so an entry costs no allocation once the buffer has reached its size.
struct recursive_directory_iterator::listing_stack {
  struct level {
    DIR* stream;
    std::size_t folder_length;  // length of this folder's path text inside the entry path
  };
  std::vector<level> levels;
  directory_entry current;

  ~listing_stack() { close_all(); }

  void close_all() {
    for (auto& open_level : levels) ::closedir(open_level.stream);
    levels.clear();
  }

  // Opens a folder's listing; the target folder may be a link, a subfolder is never followed.
  static int open_listing(const native_path& folder, bool follow_link, DIR*& stream) {
    if (names_no_file(folder)) return ENOENT;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    const int descriptor = ::open(folder.c_str(), flags);
    if (descriptor < 0) return errno;
    stream = ::fdopendir(descriptor);
    if (stream == nullptr) {
      const int error_number = errno;
      ::close(descriptor);
      return error_number;
    }
    return 0;
  }

  static listed_kind kind_of(DIR* stream, const dirent& item) {
    switch (item.d_type) {
      case DT_DIR: return listed_kind::folder;
      case DT_REG: return listed_kind::regular_file;
      case DT_LNK: return listed_kind::link;
      case DT_UNKNOWN: break;
      default: return listed_kind::other;
    }
    // Some file systems leave the type to a query of the entry itself, links not followed.
    struct stat info {};
    if (::fstatat(::dirfd(stream), item.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return listed_kind::regular_file;  // gone already: typed like a plain entry of the listing
    }
    if (S_ISDIR(info.st_mode)) return listed_kind::folder;
    if (S_ISREG(info.st_mode)) return listed_kind::regular_file;
    if (S_ISLNK(info.st_mode)) return listed_kind::link;
    return listed_kind::other;
  }

  void push(DIR* stream, std::size_t folder_length) { levels.push_back({stream, folder_length}); }

  // Moves to the next name of the deepest listing, climbing out of exhausted ones.
  // Returns 0, or the errno of a failed read; an empty stack means the walk is over.
  int read_next() {
    while (!levels.empty()) {
      level& top = levels.back();
      errno = 0;
      const dirent* item = ::readdir(top.stream);
      if (item == nullptr) {
        if (errno != 0) return errno;
        ::closedir(top.stream);
        levels.pop_back();
        continue;
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      set_current(top.folder_length, name, kind_of(top.stream, *item));
      return 0;
    }
    return 0;
  }

  void set_current(std::size_t folder_length, std::string_view name, listed_kind kind) {
    native_path& path = current.path;
    path.resize(folder_length);
    if (!path.empty() && path.back() != separator) path.push_back(separator);
    path.append(name);
    current.kind = kind;
  }
};

recursive_directory_iterator::recursive_directory_iterator(const native_path& target_folder)
    : listings_(std::make_unique<listing_stack>()) {
  static constexpr const char* open_operation = "recursive_directory_iterator::recursive_directory_iterator";
  DIR* stream = nullptr;
  int error_number = listing_stack::open_listing(target_folder, true, stream);
  if (error_number == 0) {
    listings_->current.path = target_folder;
    listings_->push(stream, target_folder.size());
    error_number = listings_->read_next();
  }
  if (error_number != 0) throw filesystem_operation_error(open_operation, target_folder, system_code(error_number));
}

recursive_directory_iterator::~recursive_directory_iterator() = default;

bool recursive_directory_iterator::at_end() const noexcept {
  return listings_->levels.empty();
}

const directory_entry& recursive_directory_iterator::entry() const noexcept {
  return listings_->current;
}

void recursive_directory_iterator::advance() {
  static constexpr const char* advance_operation = "recursive_directory_iterator::operator++";
  listing_stack& walk = *listings_;
  if (walk.levels.empty()) return;
  int error_number = 0;
  if (walk.current.kind == listed_kind::folder) {
    DIR* stream = nullptr;
    error_number = listing_stack::open_listing(walk.current.path, false, stream);
    if (error_number == 0) walk.push(stream, walk.current.path.size());
  }
  if (error_number == 0) error_number = walk.read_next();
  if (error_number != 0) {
    walk.close_all();
    throw filesystem_operation_error(advance_operation, system_code(error_number));
  }
}

}  // namespace queldrin
