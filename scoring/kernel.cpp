// Scoring kernels. Per two-bit group (high h, low l) the weight is 3 - l - 2h + 4hl, so a word of
// bytes scores 12 per byte minus and plus three masked popcounts; zero padding adds nothing.
#include "scoring/kernel.h"

#include <bit>
#include <cstring>

namespace queldrin {
namespace {

constexpr std::uint64_t low_bits = 0x5555555555555555ULL;   // bit l of every group
constexpr std::uint64_t high_bits = 0xAAAAAAAAAAAAAAAAULL;  // bit h of every group
constexpr std::uint64_t score_of_zero_byte = 12;

// The popcount terms of one word; the 12-per-byte base is added by the caller.
inline std::int64_t word_adjustment(std::uint64_t word) {
  const int low_count = std::popcount(word & low_bits);
  const int high_count = std::popcount(word & high_bits);
  const int both_count = std::popcount(word & (word >> 1) & low_bits);
  return std::int64_t{4} * both_count - low_count - 2 * high_count;
}

}  // namespace

std::uint64_t pair_score_portable(const unsigned char* bytes, std::size_t size) {
  std::int64_t adjustment = 0;
  std::size_t offset = 0;
  for (; offset + sizeof(std::uint64_t) <= size; offset += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, bytes + offset, sizeof word);
    adjustment += word_adjustment(word);
  }
  if (offset < size) {
    std::uint64_t tail = 0;
    std::memcpy(&tail, bytes + offset, size - offset);
    adjustment += word_adjustment(tail);
  }
  return score_of_zero_byte * size + static_cast<std::uint64_t>(adjustment);
}

std::uint64_t pair_score_of_bytes(const unsigned char* bytes, std::size_t size) {
  return pair_score_portable(bytes, size);
}

}  // namespace queldrin
