// The scoring kernel: the summed pair weights of a run of bytes. A byte's score depends on the
// byte alone, so any split of a file into runs gives the same total.
#pragma once

#include <cstddef>
#include <cstdint>

namespace queldrin {

// The fastest code path that this processor can run.
std::uint64_t pair_score_of_bytes(const unsigned char* bytes, std::size_t size);

// One code path each, so tests can check every path that the machine can run.
std::uint64_t pair_score_portable(const unsigned char* bytes, std::size_t size);

}  // namespace queldrin
