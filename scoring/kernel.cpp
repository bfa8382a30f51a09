// SPDX-License-Identifier: Apache-2.0
// The portable scoring kernel and the choice of kernel at run time.
//
// A two-bit group (high h, low l) weighs 1 to 4; its weight minus 1 is again a two-bit value, with
// low bit l and high bit NOT(h XOR l): 00 -> 2, 01 -> 1, 10 -> 0, 11 -> 3. So a byte scores 4 plus
// the sum of four two-bit fields, which a 64-bit word adds up for eight bytes at once.
#include "scoring/kernel.h"

#include <cstring>

namespace queldrin {
namespace {

constexpr std::uint64_t low_bits = 0x5555555555555555ULL;
constexpr std::uint64_t high_bits = 0xAAAAAAAAAAAAAAAAULL;
constexpr std::uint64_t pair_fields = 0x3333333333333333ULL;
constexpr std::uint64_t nibble_fields = 0x0F0F0F0F0F0F0F0FULL;
constexpr std::uint64_t every_byte = 0x0101010101010101ULL;
constexpr std::uint64_t least_byte_score = 4;   // every group weighs at least 1
constexpr std::uint64_t zero_byte_excess = 8;   // what a zero byte adds above least_byte_score

// The sum over the word's 32 groups of (weight - 1); at most 96, so the byte-wise sums fit.
inline std::uint64_t word_excess(std::uint64_t word) {
  const std::uint64_t fields = (word & low_bits) | (~(word ^ (word << 1)) & high_bits);
  const std::uint64_t nibble_sums = (fields & pair_fields) + ((fields >> 2) & pair_fields);
  const std::uint64_t byte_sums = (nibble_sums & nibble_fields) + ((nibble_sums >> 4) & nibble_fields);
  return (byte_sums * every_byte) >> 56;
}

}  // namespace

std::uint64_t pair_score_portable(const unsigned char* bytes, std::size_t size) {
  std::uint64_t excess = 0;
  std::size_t offset = 0;
  for (; offset + sizeof(std::uint64_t) <= size; offset += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, bytes + offset, sizeof word);
    excess += word_excess(word);
  }
  if (offset < size) {
    const std::size_t tail_size = size - offset;
    std::uint64_t tail = 0;
    std::memcpy(&tail, bytes + offset, tail_size);
    excess += word_excess(tail) - zero_byte_excess * (sizeof tail - tail_size);
  }
  return least_byte_score * size + excess;
}

std::uint64_t pair_score_of_bytes(const unsigned char* bytes, std::size_t size) {
  static const pair_score_kernel chosen = [] {
    const pair_score_kernel avx2 = avx2_kernel_if_supported();
    return avx2 != nullptr ? avx2 : pair_score_portable;
  }();
  return chosen(bytes, size);
}

}  // namespace queldrin
