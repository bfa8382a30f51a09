// SPDX-License-Identifier: Apache-2.0
// Listings on Linux: getdents64 into a buffer of the listing's own, large enough for the whole of a
// common folder in one call; and, for listing ahead, a subfolder opened and read on any thread.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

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
  bool at_end = false;       // a read found no more records: none is made again
  std::uint64_t reads = 0;   // made so far
  std::error_code read_error_ahead{};  // a read made on another thread failed: the next read gives it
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
  ++open.reads;
  if (count < 0 && errno != ENOENT) return system_code(errno);
  open.position = 0;
  open.end = count > 0 ? static_cast<std::size_t>(count) : 0;
  open.at_end = open.end == 0;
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
    if (open.read_error_ahead) return std::exchange(open.read_error_ahead, {});
    if (open.at_end) {
      name = nullptr;
      return {};
    }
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

namespace {

// A folder read ahead is read on into the room left in its buffer, so that the read that finds its
// end is made here too and not by the walk; a failure here is the walk's to meet, in its place.
void read_rest_into_buffer(listing& open) {
  while (!open.at_end && open.capacity - open.end >= listing_buffer_size / 4) {
    const ssize_t count = ::getdents64(open.descriptor, open.buffer.get() + open.end, open.capacity - open.end);
    ++open.reads;
    if (count < 0) {
      if (errno != ENOENT) open.read_error_ahead = system_code(errno);
      open.at_end = errno == ENOENT;
      return;
    }
    open.end += static_cast<std::size_t>(count);
    open.at_end = count == 0;
  }
}

// Every record read and not yet given that keep does not keep is taken out, the rest moved up; so
// are "." and "..", which no read gives, so that a listing of nothing else holds nothing.
void keep_only(listing& open, const name_filter& keep) {
  std::size_t kept_end = open.position;
  directory_entry kinds;
  for (std::size_t position = open.position; position < open.end;) {
    auto* item = reinterpret_cast<struct dirent64*>(open.buffer.get() + position);
    const std::size_t length = item->d_reclen;
    const unsigned char type = QUELDRIN_LISTED_TYPE(*item);
    const std::string_view name = item->d_name;
    bool is_kept = false;
    if (name != "." && name != "..") {
      is_kept = type == DT_UNKNOWN;
      if (!is_kept) {
        kinds = {};
        set_kind_from_mode(DTTOIF(type), kinds);
        is_kept = keep(name, kinds);
      }
    }
    if (is_kept) {
      if (kept_end != position) std::memmove(open.buffer.get() + kept_end, item, length);
      kept_end += length;
    }
    position += length;
  }
  open.end = kept_end;
}

}  // namespace

// The first read is the one a listing's first name would make; a folder that cannot be read is
// closed again, and the walk then meets the failure itself. What is read keeps a buffer of its
// own size, and the full one stays with the caller for the next listing.
std::error_code open_and_read_sublisting(const open_folder& parent, const native_path& name, listing_buffer& spare,
                                         const name_filter& keep, listing*& opened) {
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
  read_rest_into_buffer(*open);
  if (keep) keep_only(*open, keep);
  set_aside(*open, spare);
  opened = open;
  return {};
}

bool next_read_calls_system(const listing& open) noexcept {
  return open.position == open.end && !open.at_end && !open.read_error_ahead;
}

bool has_no_more_names(const listing& open) noexcept {
  return open.position == open.end && open.at_end && !open.read_error_ahead;
}

void read_ahead(listing& open, listing_buffer& spare) noexcept {
  if (!next_read_calls_system(open)) return;
  try {
    open.read_error_ahead = read_records(open, spare);
  } catch (...) {
    // No room for a buffer here: the walk's own read meets that, in its place.
  }
}

std::uint64_t reads_made(const listing& open) noexcept {
  return open.reads;
}

std::size_t bytes_held(const listing& open) noexcept {
  return open.capacity;
}

namespace {

// The names not yet given of one kind, in listing order, until on_name gives false.
void for_each_unread_of_type(const listing& open, unsigned char type,
                             const std::function<bool(native_view name)>& on_name) {
  for (std::size_t position = open.position; position < open.end;) {
    const auto* item = reinterpret_cast<const struct dirent64*>(open.buffer.get() + position);
    position += item->d_reclen;
    const std::string_view name = item->d_name;
    if (QUELDRIN_LISTED_TYPE(*item) != type || name == "." || name == "..") continue;
    if (!on_name(name)) return;
  }
}

}  // namespace

void for_each_unread_subfolder(const listing& open, const std::function<bool(native_view name)>& on_subfolder) {
  for_each_unread_of_type(open, DT_DIR, on_subfolder);
}

void for_each_unread_file(const listing& open, const std::function<bool(native_view name)>& on_file) {
  for_each_unread_of_type(open, DT_REG, on_file);
}

}  // namespace queldrin::backend
