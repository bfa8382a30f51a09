// SPDX-License-Identifier: Apache-2.0
// A preloaded library for the tests: the listing of a folder named stall-here stalls for two
// seconds before its second read, as a slow disk or a network folder can, once every name in it
// has been read.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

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

extern "C" ssize_t getdents64(int descriptor, void* buffer, size_t size) {
  static const auto real = reinterpret_cast<listing_read>(::dlsym(RTLD_NEXT, "getdents64"));
  if (is_stalling_folder(descriptor) && ++reads_of_stalling_folder == 2) ::sleep(stall_seconds);
  return real(descriptor, buffer, size);
}
