// SPDX-License-Identifier: Apache-2.0
// Fuzz target: every scoring kernel this processor can run, over any bytes split at any points,
// against the bit-text definition of the score.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "scoring/kernel.h"
#include "tests/bit_text_oracle.h"

// The first byte tells how many split points follow (up to 7), each one byte giving a run's
// length as a share of what is left; the rest is the content.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split_count = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::uint8_t* shares = data + 1;
  const std::uint8_t* content = shares + split_count;
  const std::size_t content_size = size - 1 - split_count;
  const auto expected = static_cast<std::uint64_t>(queldrin::testing::oracle_pair_score(content, content_size));

  std::vector<queldrin::pair_score_kernel> kernels{queldrin::pair_score_of_bytes, queldrin::pair_score_portable};
  if (const auto avx2 = queldrin::avx2_kernel_if_supported()) kernels.push_back(avx2);
  for (const auto kernel : kernels) {
    std::uint64_t total = 0;
    std::size_t offset = 0;
    for (std::size_t split = 0; split < split_count; ++split) {
      const std::size_t run = (content_size - offset) * shares[split] / 255;
      total += kernel(content + offset, run);
      offset += run;
    }
    total += kernel(content + offset, content_size - offset);
    if (total != expected) std::abort();
  }
  return 0;
}
