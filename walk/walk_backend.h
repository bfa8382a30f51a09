// SPDX-License-Identifier: Apache-2.0
// What each platform's walk supplies to the shared walk: the status and size queries with links
// followed, the not-found test, the folder listing and the path syntax. Private to walk/.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "walk/walk.h"

namespace queldrin::backend {

// The one status query, links followed to the final target.
std::error_code query_type(const native_path& path, path_type& type);

// The status and size queries for an entry of the walk, relative to its open folder where the
// platform can, by its full path elsewhere; links followed to the final target.
std::error_code query_entry_type(const directory_entry& entry, path_type& type);
std::error_code query_entry_size(const native_path& path, std::size_t name_start, const open_folder* folder,
                                 std::uint64_t& size);

// The codes that a status query treats as a missing path rather than as a failure.
bool is_not_found(std::error_code code);

// The codes of an open that failed for want of a descriptor, not for anything about the folder.
bool is_descriptor_shortage(std::error_code code);

// The longest name a listing gives, in native units: NAME_MAX bytes, or MAX_PATH UTF-16 units.
#if defined(_WIN32)
inline constexpr std::size_t longest_name = 260;
#else
inline constexpr std::size_t longest_name = 255;
#endif

// The platform's path syntax: the file name of a path, and a name joined to a folder path.
native_view file_name(native_view path);
void append_name(native_path& folder_path, native_view name);

// One open folder listing. Opening fails for a folder that cannot be listed. The target folder
// is opened by its path, links followed; a subfolder is opened from the entry that listed it and
// is never entered through a link that took its place.
struct listing;
std::error_code open_listing(const native_path& folder, listing*& opened);
std::error_code open_sublisting(const directory_entry& folder_entry, listing*& opened);
void close_listing(listing* open);

// The device an open listing's folder is on, to tell a folder on another file system; the same for
// every folder where the platform enters no other file system through a plain folder (Windows
// mounts a volume in a folder through a reparse point, which the walk never enters).
std::uint64_t device_of(const listing& open) noexcept;

// Listing ahead, where the backend can (relative to the parent's open folder on Linux, by the
// parent's path and the name on Windows): a subfolder named in its parent's listing is opened as
// open_sublisting opens it and its first names read, on another thread, keeping a buffer of their
// own size (the full one stays in spare, where the backend keeps one); the names a listing has read
// and not yet given are looked through for subfolders, in listing order, until on_subfolder gives
// false; and a listing's next names are read ahead of the walk where its next read would call the
// system (next_read_calls_system), a failure kept for the walk's own read. Where keep is given, the
// names read are left out of the listing but those it gives true for, told each name and the kinds
// its listing gives it (an entry of unknown kind is always kept).
extern const bool lists_ahead;
struct listing_buffer;
using name_filter = std::function<bool(native_view name, const directory_entry& kinds)>;
std::error_code open_and_read_sublisting(const open_folder& parent, const native_path& name, listing_buffer& spare,
                                         const name_filter& keep, listing*& opened);
void for_each_unread_subfolder(const listing& open, const std::function<bool(native_view name)>& on_subfolder);
// The same for the regular files among them, where the listing tells kinds, until on_file gives
// false (nothing where the backend lists nothing ahead).
void for_each_unread_file(const listing& open, const std::function<bool(native_view name)>& on_file);
bool next_read_calls_system(const listing& open) noexcept;
bool has_no_more_names(const listing& open) noexcept;  // every name given, and the end read
void read_ahead(listing& open, listing_buffer& spare) noexcept;
// The reads of its names the listing has made so far.
std::uint64_t reads_made(const listing& open) noexcept;
// The bytes of names the listing holds in memory.
std::size_t bytes_held(const listing& open) noexcept;

// A walk's full listing buffer between two listings: the listing it leaves hands its buffer on,
// and the next listing to read takes it, so that a walk takes room for a buffer once and not at
// every folder. Empty with a backend that keeps no buffer of its own.
struct listing_buffer {
  std::unique_ptr<char[]> bytes;
};

// Called as the walk leaves a listing to descend into one of its subfolders, or at its end: a
// listing held open above the walk keeps only the names it has read and not yet given, so that a
// deep walk holds no more memory than those names; its full buffer goes to spare where spare has
// none.
void set_aside(listing& open, listing_buffer& spare) noexcept;

// The next name of a listing other than "." and "..", with the facts the listing gives for it
// in entry (every field but the path). at_end is set, with no error, when the listing is exhausted.
struct listed_name {
  native_view name;
  bool at_end = false;
};
// A read that needs a full buffer takes spare's.
std::error_code read_listing(listing& open, listing_buffer& spare, listed_name& next, directory_entry& entry);

}  // namespace queldrin::backend

namespace queldrin {

// A listing, closed once the walk has left it and no entry of it is still referred to. Each one
// counts itself in its walk's count of open listings for as long as it is open.
class open_folder {
 public:
  using open_count = std::atomic<std::size_t>;
  open_folder(backend::listing* open, std::shared_ptr<open_count> count) noexcept
      : listing_(open), count_(std::move(count)) {
    count_->fetch_add(1, std::memory_order_relaxed);
  }
  ~open_folder() {
    backend::close_listing(listing_);
    count_->fetch_sub(1, std::memory_order_release);
  }
  open_folder(const open_folder&) = delete;
  open_folder& operator=(const open_folder&) = delete;

  backend::listing& listing() const noexcept { return *listing_; }

 private:
  backend::listing* listing_;
  std::shared_ptr<open_count> count_;
};

}  // namespace queldrin
