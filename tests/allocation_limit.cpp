// SPDX-License-Identifier: Apache-2.0
// A preloaded library for the tests: once the program readies its streams, a set number of
// allocations succeed and every later one fails, as when memory runs out.
//   QUELDRIN_TEST_ALLOCATIONS=N   allocations that succeed from std::ios::sync_with_stdio on
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ios>

extern "C" void* __libc_malloc(std::size_t size);

namespace {

long allocations_left = -1;  // below zero: not counting yet

using sync_function = bool (*)(bool);

}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (allocations_left == 0) {
    errno = ENOMEM;
    return nullptr;
  }
  if (allocations_left > 0) --allocations_left;
  return __libc_malloc(size);
}

// Counting starts when the program readies its streams: everything the runtime allocated before
// main is left alone.
bool std::ios_base::sync_with_stdio(bool sync) {
  static const auto next = reinterpret_cast<sync_function>(
      ::dlsym(RTLD_NEXT, "_ZNSt8ios_base15sync_with_stdioEb"));
  const char* limit = std::getenv("QUELDRIN_TEST_ALLOCATIONS");
  if (limit != nullptr) allocations_left = std::strtol(limit, nullptr, 10);
  return next(sync);
}
