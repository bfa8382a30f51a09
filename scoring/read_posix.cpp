// SPDX-License-Identifier: Apache-2.0
// File reading on POSIX systems: non-blocking open, a type check on the opened file, then read(2)
// straight into the caller's buffer.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "scoring/file_reader.h"
#include "scoring/score.h"
#include "walk/open_folder_posix.h"
#include "walk/walk.h"

namespace queldrin {
namespace {

// Closes the descriptor, where one was opened, on every way out; a failed close changes nothing.
struct descriptor_owner {
  int descriptor = -1;
  ~descriptor_owner() {
    if (descriptor >= 0) ::close(descriptor);
  }
};


// Relative to the folder's descriptor, one step of path resolution opens the file whatever the
// depth or length of its whole path.
int open_for_reading(const file_location& location) {
  constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (location.folder != nullptr) {
    return ::openat(folder_descriptor(*location.folder), location.path.c_str() + location.name_start, flags);
  }
  if (has_embedded_nul(location.path)) {
    errno = ENOENT;
    return -1;
  }
  return ::open(location.path.c_str(), flags);
}

// Where reads wait for the device, the system would read ahead of a reader by far more than any
// file here needs (megabytes, on a device with a large window): with that off, the pages the
// requests can need are asked for at the open, before the first read (whose own attempt would
// start the system's read-ahead), and the device reads nothing more. Advice the system does not
// take changes nothing.
void ask_for_what_is_read(int descriptor, std::size_t asked) {
  static_cast<void>(::posix_fadvise(descriptor, 0, 0, POSIX_FADV_RANDOM));
#if defined(__linux__)
  static_cast<void>(::readahead(descriptor, 0, asked));
#else
  static_cast<void>(::posix_fadvise(descriptor, 0, static_cast<off_t>(asked), POSIX_FADV_WILLNEED));
#endif
}

// The first read is tried without waiting where Linux can: a file whose first bytes are not in
// the page cache says so (EAGAIN) and is then read as any other. A file system that cannot say
// (EOPNOTSUPP), or any other failure, is read as any other too, which meets that failure itself.
ssize_t read_first(int descriptor, unsigned char* data, std::size_t size, bool& waited_for_device) {
#if defined(__linux__) && defined(RWF_NOWAIT)
  iovec request{data, size};
  const ssize_t count = ::preadv2(descriptor, &request, 1, -1, RWF_NOWAIT);
  if (count >= 0) return count;
  if (errno == EAGAIN) waited_for_device = true;
#else
  static_cast<void>(waited_for_device);
#endif
  return ::read(descriptor, data, size);
}

// Opens the file into opened and checks what was opened: read_done where it is a regular file
// below the size limit, ready to be read.
read_outcome open_to_read(const file_location& location, descriptor_owner& opened, std::error_code& failure) {
  opened.descriptor = open_for_reading(location);
  if (opened.descriptor < 0) {
    failure.assign(errno, std::generic_category());
    return errno == EMFILE || errno == ENFILE ? read_outcome::lacked_descriptors : read_outcome::open_failed;
  }
  struct stat info {};
  if (::fstat(opened.descriptor, &info) != 0) {
    failure.assign(errno, std::generic_category());
    return read_outcome::open_failed;
  }
  if (static_cast<std::uint64_t>(info.st_size) >= location.size_limit) return read_outcome::too_large;
  if (!S_ISREG(info.st_mode)) return read_outcome::open_failed;
  return read_outcome::read_done;
}

}  // namespace

bool can_ask_for_first_bytes() noexcept {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

void ask_for_first_bytes(const file_location& location) noexcept {
#if defined(__linux__)
  const descriptor_owner opened{open_for_reading(location)};
  if (opened.descriptor >= 0) ask_for_what_is_read(opened.descriptor, location.asked_at_open);
#else
  static_cast<void>(location);
#endif
}

read_outcome read_file(const file_location& location, std::span<unsigned char> buffer,
                       std::size_t first_request, const chunk_consumer& consume, bool& waited_for_device,
                       std::error_code& failure) {
  descriptor_owner opened;
  if (const read_outcome outcome = open_to_read(location, opened, failure); outcome != read_outcome::read_done) {
    return outcome;
  }
  const int descriptor = opened.descriptor;
  if (location.reads_wait_for_device) ask_for_what_is_read(descriptor, location.asked_at_open);
  // Every request is read whole before its chunk is handed on (a read may give less than asked,
  // as one tried without waiting gives what is cached), so the bytes read are exactly the requests.
  std::size_t request = std::min(first_request, buffer.size());
  for (bool is_first = true;; is_first = false) {
    std::size_t filled = 0;
    while (filled < request) {
      unsigned char* const rest = buffer.data() + filled;
      const ssize_t count = is_first && filled == 0 ? read_first(descriptor, rest, request, waited_for_device)
                                                    : ::read(descriptor, rest, request - filled);
      if (count == 0) break;  // the end of the file
      if (count < 0) {
        if (errno == EINTR) continue;
        failure.assign(errno, std::generic_category());
        return read_outcome::read_failed;
      }
      filled += static_cast<std::size_t>(count);
    }
    if (filled == 0) return read_outcome::read_done;
    const std::size_t wanted = consume(buffer.first(filled));
    if (wanted == 0 || filled < request) return read_outcome::read_done;
    request = std::min(wanted, buffer.size());
  }
}

}  // namespace queldrin
