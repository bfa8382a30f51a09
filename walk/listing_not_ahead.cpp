// SPDX-License-Identifier: Apache-2.0
// Listing ahead where a backend cannot list ahead: the C library's readdir gives the walk one name
// at a time from a buffer of its own, so nothing is listed ahead.
#include <system_error>

#include "walk/walk_backend.h"

namespace queldrin::backend {

const bool lists_ahead = false;

std::error_code open_and_read_sublisting(const open_folder&, const native_path&, listing_buffer&, const name_filter&,
                                         listing*&) {
  return std::make_error_code(std::errc::not_supported);
}

void for_each_unread_subfolder(const listing&, const std::function<bool(native_view)>&) {}
void for_each_unread_file(const listing&, const std::function<bool(native_view)>&) {}

bool next_read_calls_system(const listing&) noexcept {
  return true;
}

void read_ahead(listing&, listing_buffer&) noexcept {}

bool has_no_more_names(const listing&) noexcept {
  return false;
}

std::uint64_t reads_made(const listing&) noexcept {
  return 0;
}

std::size_t bytes_held(const listing&) noexcept {
  return 0;
}

}  // namespace queldrin::backend
