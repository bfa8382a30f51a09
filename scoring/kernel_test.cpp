// SPDX-License-Identifier: Apache-2.0
// Every scoring kernel that this machine can run, checked against the bit-text definition.
#include "scoring/kernel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/bit_text_oracle.h"
#include "tests/test_support.h"

namespace queldrin {
namespace {

using testing::bytes;
using testing::oracle_pair_score;

struct kernel_case {
  std::string name;
  pair_score_kernel score;
};

std::vector<kernel_case> runnable_kernels() {
  std::vector<kernel_case> kernels{{"dispatched", pair_score_of_bytes},
                                   {"portable", pair_score_portable}};
  if (const pair_score_kernel avx2 = avx2_kernel_if_supported()) kernels.push_back({"avx2", avx2});
  return kernels;
}

double kernel_score(const kernel_case& kernel, const bytes& content, std::size_t offset = 0,
                    std::size_t size = std::string::npos) {
  if (size == std::string::npos) size = content.size() - offset;
  return static_cast<double>(kernel.score(content.data() + offset, size));
}

TEST(KernelTest, EveryByteValueScoresAsItsBitText) {
  for (const auto& kernel : runnable_kernels()) {
    for (int value = 0; value < 256; ++value) {
      const bytes one_byte{static_cast<unsigned char>(value)};
      EXPECT_EQ(kernel_score(kernel, one_byte), oracle_pair_score(one_byte))
          << kernel.name << " byte " << value;
    }
  }
}

// The vector kernel is taken exactly where the processor and the system can run it: the
// compiler's own check is the reference, which the scanner avoids for its cost at start.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
TEST(KernelTest, TheVectorKernelIsTakenWhereTheProcessorHasIt) {
  EXPECT_EQ(avx2_kernel_if_supported() != nullptr, __builtin_cpu_supports("avx2") != 0);
}
#endif

TEST(KernelTest, KnownByteScores) {
  static const struct {
    unsigned char byte;
    double score;
  } cases[] = {{0xAA, 4}, {0x55, 8}, {0x4D, 11}, {0x00, 12}, {0x0F, 14}, {0xFF, 16}};
  for (const auto& kernel : runnable_kernels()) {
    for (const auto& c : cases) {
      EXPECT_EQ(kernel_score(kernel, bytes{c.byte}), c.score) << kernel.name << " byte " << int(c.byte);
    }
    bytes every_value(256);
    for (int value = 0; value < 256; ++value) every_value[value] = static_cast<unsigned char>(value);
    EXPECT_EQ(kernel_score(kernel, every_value), 2560.0) << kernel.name;
  }
}

// Odd lengths at every alignment catch a kernel that mishandles its head, its tail or a
// vector-width boundary; the same byte repeated catches lane-wise overflow.
TEST(KernelTest, RandomRunsOfEveryLengthAndAlignment) {
  const bytes content = testing::random_bytes(4096 + 64, 20261222);
  for (const auto& kernel : runnable_kernels()) {
    for (std::size_t offset = 0; offset < 64; ++offset) {
      for (std::size_t size = 0; size <= 300; size += (size < 140 ? 1 : 37)) {
        const bytes run(content.begin() + offset, content.begin() + offset + size);
        ASSERT_EQ(kernel_score(kernel, content, offset, size), oracle_pair_score(run))
            << kernel.name << " offset " << offset << " size " << size;
      }
    }
    const bytes large(content.begin() + 3, content.begin() + 3 + 4093);
    EXPECT_EQ(kernel_score(kernel, content, 3, 4093), oracle_pair_score(large)) << kernel.name;
  }
}

TEST(KernelTest, LongRunsOfOneByteDoNotOverflow) {
  for (const auto& kernel : runnable_kernels()) {
    for (const unsigned char value : {0x00, 0xFF, 0xAA}) {
      const bytes run = testing::repeated(value, 1 << 20);
      EXPECT_EQ(kernel_score(kernel, run), oracle_pair_score(run)) << kernel.name << " " << int(value);
    }
  }
}

}  // namespace
}  // namespace queldrin
