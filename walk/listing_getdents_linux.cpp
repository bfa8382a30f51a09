// SPDX-License-Identifier: Apache-2.0
// Listings on Linux: getdents64 into a buffer of the listing's own, large enough for the whole of a
// common folder in one call; and, for walking ahead, a subfolder opened and its first records read
// on a helper.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "walk/listing_posix.h"

namespace queldrin::backend {

// The walk keeps every level of depth open, so a listing that the walk leaves for a subfolder keeps
// only its unread records (set_aside) and hands its full buffer on to the next listing read.
constexpr std::size_t listing_buffer_size = 32 * 1024;

struct listing {
  int descriptor = -1;
  std::unique_ptr<char[]> buffer;  // none, or capacity bytes
  std::size_t capacity = 0;
  std::size_t position = 0;  // of the next unread record in buffer
  std::size_t end = 0;       // of the records read
};

namespace {

// The listing's next records into its full buffer, once every record read before is given; none
// read (position == end) at the end. A folder removed while it was listed has no more entries, as
// the C library's readdir takes it. Out of memory for the buffer, the listing is as it was.
std::error_code read_records(listing& open, listing_buffer& spare) {
  if (open.capacity < listing_buffer_size) {
    open.buffer.reset();  // first: the set-aside records are all read
    open.capacity = 0;
    open.buffer = spare.bytes ? std::move(spare.bytes) : std::make_unique_for_overwrite<char[]>(listing_buffer_size);
    open.capacity = listing_buffer_size;
  }
  const ssize_t count = ::getdents64(open.descriptor, open.buffer.get(), open.capacity);
  if (count < 0 && errno != ENOENT) return system_code(errno);
  open.position = 0;
  open.end = count > 0 ? static_cast<std::size_t>(count) : 0;
  return {};
}

}  // namespace

int descriptor_of(const listing& open) noexcept {
  return open.descriptor;
}

std::error_code open_listing_of(int descriptor, listing*& opened) {
  if (descriptor < 0) return system_code(errno);
  try {
    opened = new listing;
    opened->descriptor = descriptor;
  } catch (...) {
    ::close(descriptor);
    throw;
  }
  return {};
}

std::error_code next_listed(listing& open, listing_buffer& spare, const char*& name, unsigned char& listed_type) {
  if (open.position == open.end) {
    if (const std::error_code code = read_records(open, spare)) return code;
    if (open.position == open.end) {
      name = nullptr;
      return {};
    }
  }
  const auto* item = reinterpret_cast<const struct dirent64*>(open.buffer.get() + open.position);
  open.position += item->d_reclen;
  name = item->d_name;
  listed_type = QUELDRIN_LISTED_TYPE(*item);
  return {};
}

void close_listing(listing* open) {
  ::close(open->descriptor);
  delete open;
}

// The unread records move to a buffer of their own size (none when every record is read). Where
// that cannot be had the full buffer is simply kept. A buffer already set aside is kept as it is:
// it holds no more than it did, and copying its rest again at every subfolder would cost a copy
// and an allocation per subfolder entered.
void set_aside(listing& open, listing_buffer& spare) noexcept {
  const std::size_t unread = open.end - open.position;
  if (open.capacity == unread || (open.capacity < listing_buffer_size && unread > 0)) return;
  std::unique_ptr<char[]> kept;
  if (unread > 0) {
    kept.reset(new (std::nothrow) char[unread]);
    if (!kept) return;
    std::memcpy(kept.get(), open.buffer.get() + open.position, unread);
  }
  if (open.capacity == listing_buffer_size && !spare.bytes) spare.bytes = std::move(open.buffer);
  open.buffer = std::move(kept);
  open.capacity = unread;
  open.position = 0;
  open.end = unread;
}

const bool lists_ahead = true;

// The first read is the one a listing's first name would make; a folder that cannot be read is
// closed again, and the walk then meets the failure itself.
std::error_code open_and_read_sublisting(const open_folder& parent, const native_path& name, listing_buffer& spare,
                                         listing*& opened) {
  listing* open = nullptr;
  if (const std::error_code code = open_listing_of(open_subfolder(parent, name.c_str()), open)) return code;
  std::error_code code;
  try {
    code = read_records(*open, spare);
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

}  // namespace queldrin::backend
