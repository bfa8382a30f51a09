// SPDX-License-Identifier: Apache-2.0
// What the two POSIX listing backends (getdents64 on Linux, readdir elsewhere) give the rest of the
// POSIX walk, and what they take from it. Private to walk/.
#pragma once

#include <dirent.h>

#include <system_error>

#include "walk/walk_backend.h"

// A test build can make every listing leave entry types to a query of the entry, as some file
// systems do (ext4 without its filetype feature, several network and FUSE file systems).
#if defined(QUELDRIN_LISTING_TYPES_UNKNOWN)
#define QUELDRIN_LISTED_TYPE(item) DT_UNKNOWN
#else
#define QUELDRIN_LISTED_TYPE(item) ((item).d_type)
#endif

namespace queldrin::backend {

// From the shared POSIX walk.
std::error_code system_code(int error_number);
// The kinds of an entry of this file mode (folder, link, other) in entry.
void set_kind_from_mode(mode_t mode, directory_entry& entry);
// A subfolder opened by its name in its open parent, never through a link that took its place.
int open_subfolder(const open_folder& parent, const char* name);

// From the listing backend.
int descriptor_of(const listing& open) noexcept;
// A listing of an open folder's descriptor, which is closed when no listing can be made of it.
std::error_code open_listing_of(int descriptor, listing*& opened);
// The next name of a listing, "." and ".." included, with its listed type; name is null at the end.
// A read that needs a full buffer takes spare's.
std::error_code next_listed(listing& open, listing_buffer& spare, const char*& name, unsigned char& listed_type);

}  // namespace queldrin::backend
