// SPDX-License-Identifier: Apache-2.0
// The scoring kernels: the summed pair weights of a run of bytes. A byte's score depends on the
// byte alone, so any split of a file into runs gives the same total.
#pragma once

#include <cstddef>
#include <cstdint>

namespace queldrin {

using pair_score_kernel = std::uint64_t (*)(const unsigned char* bytes, std::size_t size);

// The fastest kernel that this processor can run, chosen once.
std::uint64_t pair_score_of_bytes(const unsigned char* bytes, std::size_t size);

// Each code path on its own, so tests and benchmarks can check every path the machine can run.
std::uint64_t pair_score_portable(const unsigned char* bytes, std::size_t size);

// The AVX2 kernel, or null when this build or this processor cannot run it.
pair_score_kernel avx2_kernel_if_supported();

}  // namespace queldrin
