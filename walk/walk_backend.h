// What each platform's walk supplies to the shared walk: the status and size queries with links
// followed, the not-found test, the folder listing and the path syntax. Private to walk/.
#pragma once

#include <cstdint>
#include <system_error>

#include "walk/walk.h"

namespace queldrin::backend {

// The one status query, links followed to the final target.
std::error_code query_type(const native_path& path, path_type& type);

// The size of the final target, links followed.
std::error_code query_size(const native_path& path, std::uint64_t& size);

// The codes that a status query treats as a missing path rather than as a failure.
bool is_not_found(std::error_code code);

// The platform's path syntax: the file name of a path, and a name joined to a folder path.
native_view file_name(native_view path);
void append_name(native_path& folder_path, native_view name);

// One open folder listing. open_listing fails for a folder that cannot be listed; a subfolder
// (follow_link false) is never entered through a link that took its place.
struct listing;
std::error_code open_listing(const native_path& folder, bool follow_link, listing*& opened);
void close_listing(listing* open);

// The next name of a listing other than "." and "..", with the facts the listing gives for it
// in entry (every field but the path). at_end is set, with no error, when the listing is exhausted.
struct listed_name {
  native_view name;
  bool at_end = false;
};
std::error_code read_listing(listing& open, listed_name& next, directory_entry& entry);

}  // namespace queldrin::backend
