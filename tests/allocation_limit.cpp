// SPDX-License-Identifier: Apache-2.0
// A preloaded library for the tests: from the program's main on, a set number of allocations
// succeed and every later one fails, or the heap may hold a set number of bytes at most and an
// allocation that would pass that fails, as when memory runs out.
//   QUELDRIN_TEST_ALLOCATIONS=N   allocations that succeed from main on
//   QUELDRIN_TEST_HEAP_BYTES=N    bytes the heap may hold at once, from main on
#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* block);

namespace {

long allocations_left = -1;  // below zero: not counting yet
long long heap_bytes_allowed = -1;  // below zero: no limit
std::atomic<long long> heap_bytes_held{0};

using main_function = int (*)(int, char**, char**);
using start_function = int (*)(main_function, int, char**, void (*)(), void (*)(), void (*)(), void*);

main_function program_main = nullptr;

// Counting starts as main is entered: what the runtimes allocate while they load is left alone,
// whether the C++ runtime is a shared library or linked into the program.
int counting_main(int argc, char** argv, char** environment) {
  if (const char* limit = std::getenv("QUELDRIN_TEST_ALLOCATIONS")) allocations_left = std::strtol(limit, nullptr, 10);
  if (const char* limit = std::getenv("QUELDRIN_TEST_HEAP_BYTES")) heap_bytes_allowed = std::strtoll(limit, nullptr, 10);
  return program_main(argc, argv, environment);
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (allocations_left == 0) {
    errno = ENOMEM;
    return nullptr;
  }
  if (allocations_left > 0) --allocations_left;
  void* block = __libc_malloc(size);
  if (block == nullptr || heap_bytes_allowed < 0) return block;
  const auto held = static_cast<long long>(::malloc_usable_size(block));
  if (heap_bytes_held.fetch_add(held) + held > heap_bytes_allowed) {
    heap_bytes_held.fetch_sub(held);
    __libc_free(block);
    errno = ENOMEM;
    return nullptr;
  }
  return block;
}

extern "C" void free(void* block) {
  if (block != nullptr && heap_bytes_allowed >= 0) {
    heap_bytes_held.fetch_sub(static_cast<long long>(::malloc_usable_size(block)));
  }
  __libc_free(block);
}

extern "C" void* calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* block = malloc(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

extern "C" void* realloc(void* block, std::size_t size) {
  if (block == nullptr) return malloc(size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  const std::size_t old_size = ::malloc_usable_size(block);
  if (size <= old_size) return block;
  void* grown = malloc(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, old_size);
  free(block);
  return grown;
}

// The C library starts every program through this call, handing it the program's main.
extern "C" int __libc_start_main(main_function main, int argc, char** argv, void (*init)(), void (*fini)(),
                                 void (*rtld_fini)(), void* stack_end) {
  static const auto next = reinterpret_cast<start_function>(::dlsym(RTLD_NEXT, "__libc_start_main"));
  program_main = main;
  return next(counting_main, argc, argv, init, fini, rtld_fini, stack_end);
}
