// SPDX-License-Identifier: Apache-2.0
// Listings on POSIX systems other than Linux: the C library's directory streams over the folder's
// descriptor. Nothing is listed ahead: a stream's buffer is not the walk's to look into.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "walk/listing_posix.h"

namespace queldrin::backend {

struct listing {
  DIR* stream;
  int descriptor;
};

int descriptor_of(const listing& open) noexcept {
  return open.descriptor;
}

std::error_code open_listing_of(int descriptor, listing*& opened) {
  if (descriptor < 0) return system_code(errno);
  DIR* stream = ::fdopendir(descriptor);
  if (stream == nullptr) {
    const int error_number = errno;
    ::close(descriptor);
    return system_code(error_number);
  }
  try {
    opened = new listing{stream, descriptor};
  } catch (...) {
    ::closedir(stream);
    throw;
  }
  return {};
}

std::error_code next_listed(listing& open, listing_buffer&, const char*& name, unsigned char& listed_type) {
  errno = 0;
  const dirent* item = ::readdir(open.stream);
  if (item == nullptr) {
    name = nullptr;
    return errno != 0 && errno != ENOENT ? system_code(errno) : std::error_code{};
  }
  name = item->d_name;
  listed_type = QUELDRIN_LISTED_TYPE(*item);
  return {};
}

void close_listing(listing* open) {
  ::closedir(open->stream);
  delete open;
}

void set_aside(listing&, listing_buffer&) noexcept {}  // the C library's stream keeps its own buffer

}  // namespace queldrin::backend
