// File reading on POSIX systems: non-blocking open, a type check on the opened file, then read(2)
// straight into the caller's buffer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "scoring/file_reader.h"
#include "walk/walk.h"

namespace queldrin {
namespace {

// Closes the descriptor on every way out; a failed close changes nothing.
struct descriptor_owner {
  int descriptor;
  ~descriptor_owner() { ::close(descriptor); }
};

bool is_regular_file(int descriptor) {
  struct stat info {};
  return ::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

read_outcome read_file(const std::string& narrow_path, std::span<unsigned char> buffer,
                       std::size_t first_request, const chunk_consumer& consume) {
  if (has_embedded_nul(narrow_path)) return read_outcome::open_failed;
  const int descriptor = ::open(narrow_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) return read_outcome::open_failed;
  const descriptor_owner owner{descriptor};
  if (!is_regular_file(descriptor)) return read_outcome::open_failed;
  std::size_t request = std::min(first_request, buffer.size());
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer.data(), request);
    if (count == 0) return read_outcome::read_done;
    if (count < 0) {
      if (errno == EINTR) continue;
      return read_outcome::read_failed;
    }
    if (!consume(buffer.first(static_cast<std::size_t>(count)))) return read_outcome::read_done;
    request = buffer.size();
  }
}

}  // namespace queldrin
