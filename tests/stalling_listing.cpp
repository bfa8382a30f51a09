// SPDX-License-Identifier: Apache-2.0
// A preloaded library for the tests: the listing of a folder named stall-here stalls for two
// seconds before its second read, as a slow disk or a network folder can, once every name in it
// has been read; and, where the environment names them, the open of one file stalls for three
// seconds, and the open of another waits (two seconds at most) until that stall has begun, so
// that a run can be made to end while a later file's open is held; and where the environment names
// a folder, its listing fails after its first read.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include <climits>
#include <cstring>
#include <string>

namespace {

constexpr char stalling_folder[] = "/stall-here";
constexpr unsigned stall_seconds = 2;

using listing_read = ssize_t (*)(int, void*, size_t);

bool is_stalling_folder(int descriptor) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return false;
  const std::string path(target, static_cast<std::size_t>(length));
  return path.size() >= std::strlen(stalling_folder) && path.ends_with(stalling_folder);
}

int reads_of_stalling_folder = 0;

}  // namespace

// Where QUELDRIN_TEST_FAILING_LISTING names a folder, every read of its listing after the first
// fails with EIO, as a failing disk can fail a folder half read.
bool is_failing_folder(int descriptor) {
  const char* failing = std::getenv("QUELDRIN_TEST_FAILING_LISTING");
  if (failing == nullptr) return false;
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return false;
  const std::string path(target, static_cast<std::size_t>(length));
  return path.ends_with(std::string("/") + failing);
}

std::atomic<int> reads_of_failing_folder{0};

extern "C" ssize_t getdents64(int descriptor, void* buffer, size_t size) {
  static const auto real = reinterpret_cast<listing_read>(::dlsym(RTLD_NEXT, "getdents64"));
  if (is_stalling_folder(descriptor) && ++reads_of_stalling_folder == 2) ::sleep(stall_seconds);
  if (is_failing_folder(descriptor) && ++reads_of_failing_folder > 1) {
    errno = EIO;
    return -1;
  }
  return real(descriptor, buffer, size);
}

namespace {

constexpr unsigned open_stall_seconds = 3;
constexpr int waits_for_the_stall_in_milliseconds = 2000;
std::atomic<bool> open_stall_begun{false};

bool is_named(const char* name, const char* setting) {
  const char* wanted = std::getenv(setting);
  return wanted != nullptr && name != nullptr && std::strcmp(name, wanted) == 0;
}

using relative_open = int (*)(int, const char*, int, ...);

}  // namespace

extern "C" int openat(int folder, const char* name, int flags, ...) {
  static const auto real = reinterpret_cast<relative_open>(::dlsym(RTLD_NEXT, "openat"));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list more;
    va_start(more, flags);
    mode = static_cast<mode_t>(va_arg(more, int));
    va_end(more);
  }
  if (is_named(name, "QUELDRIN_TEST_STALLING_OPEN")) {
    open_stall_begun = true;
    ::sleep(open_stall_seconds);
  }
  if (is_named(name, "QUELDRIN_TEST_OPEN_AFTER_STALL")) {
    for (int waited = 0; !open_stall_begun && waited < waits_for_the_stall_in_milliseconds; ++waited) ::usleep(1000);
  }
  return real(folder, name, flags, mode);
}
