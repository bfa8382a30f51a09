// SPDX-License-Identifier: Apache-2.0
// The AVX2 scoring kernel, built with AVX2 enabled for this file alone and run only where the
// processor has it. A byte's score is the sum of its two nibbles' scores, looked up 32 at a time.
#include <immintrin.h>

#include "scoring/kernel.h"

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace queldrin {
namespace {

constexpr std::size_t vector_size = 32;
constexpr std::size_t vectors_per_round = 4;
// A byte scores at most 16, so 8-bit sums of 15 rounds (240) cannot overflow.
constexpr std::size_t rounds_per_block = 15;

// Score of a nibble: its two groups, 00 -> 3, 01 -> 2, 10 -> 1, 11 -> 4.
__m256i nibble_score_table() {
  return _mm256_setr_epi8(6, 5, 4, 7, 5, 4, 3, 6, 4, 3, 2, 5, 7, 6, 5, 8,
                          6, 5, 4, 7, 5, 4, 3, 6, 4, 3, 2, 5, 7, 6, 5, 8);
}

inline __m256i byte_scores(__m256i bytes, __m256i table, __m256i low_nibbles) {
  const __m256i low = _mm256_and_si256(bytes, low_nibbles);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low_nibbles);
  return _mm256_add_epi8(_mm256_shuffle_epi8(table, low), _mm256_shuffle_epi8(table, high));
}

inline __m256i load(const unsigned char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

std::uint64_t pair_score_avx2(const unsigned char* bytes, std::size_t size) {
  const __m256i table = nibble_score_table();
  const __m256i low_nibbles = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  __m256i totals = zero;  // four 64-bit sums
  std::size_t offset = 0;

  constexpr std::size_t round_size = vector_size * vectors_per_round;
  while (size - offset >= round_size) {
    __m256i sums[vectors_per_round] = {zero, zero, zero, zero};
    for (std::size_t round = 0; round < rounds_per_block && size - offset >= round_size; ++round) {
      for (std::size_t lane = 0; lane < vectors_per_round; ++lane) {
        const __m256i scores = byte_scores(load(bytes + offset + lane * vector_size), table, low_nibbles);
        sums[lane] = _mm256_add_epi8(sums[lane], scores);
      }
      offset += round_size;
    }
    for (const __m256i& lane_sums : sums) totals = _mm256_add_epi64(totals, _mm256_sad_epu8(lane_sums, zero));
  }
  for (; size - offset >= vector_size; offset += vector_size) {
    totals = _mm256_add_epi64(totals, _mm256_sad_epu8(byte_scores(load(bytes + offset), table, low_nibbles), zero));
  }

  alignas(32) std::uint64_t lane_totals[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane_totals), totals);
  const std::uint64_t vector_total = lane_totals[0] + lane_totals[1] + lane_totals[2] + lane_totals[3];
  return vector_total + pair_score_portable(bytes + offset, size - offset);
}

bool processor_has_avx2() {
#if defined(_MSC_VER) && !defined(__clang__)
  int registers[4];
  __cpuid(registers, 0);
  if (registers[0] < 7) return false;
  __cpuid(registers, 1);
  const bool has_osxsave = (registers[2] & (1 << 27)) != 0;
  const bool has_avx = (registers[2] & (1 << 28)) != 0;
  if (!has_osxsave || !has_avx || (_xgetbv(0) & 0x6) != 0x6) return false;  // the OS saves YMM
  __cpuidex(registers, 7, 0);
  return (registers[1] & (1 << 5)) != 0;
#else
  return __builtin_cpu_supports("avx2") != 0;
#endif
}

}  // namespace

pair_score_kernel avx2_kernel_if_supported() {
  return processor_has_avx2() ? pair_score_avx2 : nullptr;
}

}  // namespace queldrin
