// SPDX-License-Identifier: Apache-2.0
// The AVX2 scoring kernel, built with AVX2 enabled for this file alone and run only where the
// processor has it. A byte's score is the sum of its two nibbles' scores, looked up 32 at a time.
#include <immintrin.h>

#include "scoring/kernel.h"

#include <cstdint>

// Where the processor's features come from: the C library's own record where it keeps one (its
// header is C, whose _Bool GCC's C++ takes and Clang's does not), otherwise the cpuid instruction,
// through each compiler's own spelling of it.
#if defined(__GLIBC__) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#define QUELDRIN_FEATURES_FROM_GLIBC 1
#include <sys/platform/x86.h>
#elif defined(_MSC_VER) && !defined(__clang__)
#define QUELDRIN_CPUID_MSVC 1
#include <intrin.h>
#else
#include <cpuid.h>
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

#if !defined(QUELDRIN_FEATURES_FROM_GLIBC)
struct cpuid_registers {
  std::uint32_t eax, ebx, ecx, edx;
};

cpuid_registers cpuid_of(std::uint32_t leaf) {
#if defined(QUELDRIN_CPUID_MSVC)
  int registers[4];
  __cpuidex(registers, static_cast<int>(leaf), 0);
  return {static_cast<std::uint32_t>(registers[0]), static_cast<std::uint32_t>(registers[1]),
          static_cast<std::uint32_t>(registers[2]), static_cast<std::uint32_t>(registers[3])};
#else
  cpuid_registers registers{};
  __cpuid_count(leaf, 0, registers.eax, registers.ebx, registers.ecx, registers.edx);
  return registers;
#endif
}

// The register states the system saves on a thread switch (XCR0).
std::uint64_t states_saved_by_system() {
#if defined(QUELDRIN_CPUID_MSVC)
  return _xgetbv(0);
#else
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<std::uint64_t>(high) << 32) | low;
#endif
}
#endif

// Asked once per run, and asked cheaply: on a virtual machine each cpuid traps to the hypervisor
// (microseconds each), and the compiler's own check asks some twenty of them as the program
// starts, a few hundredths of a run on a small tree. Where the C library keeps a record, it has
// asked already.
bool processor_has_avx2() {
#if defined(QUELDRIN_FEATURES_FROM_GLIBC)
  return CPU_FEATURE_ACTIVE(AVX2);
#else
  constexpr std::uint32_t osxsave_bit = 1U << 27;
  constexpr std::uint32_t avx_bit = 1U << 28;
  constexpr std::uint32_t avx2_bit = 1U << 5;
  constexpr std::uint64_t sse_and_avx_states = 0x6;
  if (cpuid_of(0).eax < 7) return false;
  const cpuid_registers features = cpuid_of(1);
  if ((features.ecx & osxsave_bit) == 0 || (features.ecx & avx_bit) == 0) return false;
  if ((states_saved_by_system() & sse_and_avx_states) != sse_and_avx_states) return false;
  return (cpuid_of(7).ebx & avx2_bit) != 0;
#endif
}

}  // namespace

pair_score_kernel avx2_kernel_if_supported() {
  return processor_has_avx2() ? pair_score_avx2 : nullptr;
}

}  // namespace queldrin
