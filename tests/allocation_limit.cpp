// SPDX-License-Identifier: Apache-2.0
// A preloaded library for the tests: from the program's main on, a set number of allocations
// succeed and every later one fails, as when memory runs out.
//   QUELDRIN_TEST_ALLOCATIONS=N   allocations that succeed from main on
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" void* __libc_malloc(std::size_t size);

namespace {

long allocations_left = -1;  // below zero: not counting yet

using main_function = int (*)(int, char**, char**);
using start_function = int (*)(main_function, int, char**, void (*)(), void (*)(), void (*)(), void*);

main_function program_main = nullptr;

// Counting starts as main is entered: what the runtimes allocate while they load is left alone,
// whether the C++ runtime is a shared library or linked into the program.
int counting_main(int argc, char** argv, char** environment) {
  if (const char* limit = std::getenv("QUELDRIN_TEST_ALLOCATIONS")) allocations_left = std::strtol(limit, nullptr, 10);
  return program_main(argc, argv, environment);
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (allocations_left == 0) {
    errno = ENOMEM;
    return nullptr;
  }
  if (allocations_left > 0) --allocations_left;
  return __libc_malloc(size);
}

// The C library starts every program through this call, handing it the program's main.
extern "C" int __libc_start_main(main_function main, int argc, char** argv, void (*init)(), void (*fini)(),
                                 void (*rtld_fini)(), void* stack_end) {
  static const auto next = reinterpret_cast<start_function>(::dlsym(RTLD_NEXT, "__libc_start_main"));
  program_main = main;
  return next(counting_main, argc, argv, init, fini, rtld_fini, stack_end);
}
