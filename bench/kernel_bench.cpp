// SPDX-License-Identifier: Apache-2.0
// Scoring kernel throughput, in bytes per second: each code path on a buffer the size of the
// scanner's read buffer (so it sits in cache, as a freshly read chunk does) and on a larger one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "scoring/kernel.h"
#include "tests/bit_text_oracle.h"

namespace {

std::vector<unsigned char> random_buffer(std::size_t size) {
  std::mt19937 generator(42);
  std::vector<unsigned char> content(size);
  for (auto& byte : content) byte = static_cast<unsigned char>(generator());
  return content;
}

void run_kernel(benchmark::State& state, queldrin::pair_score_kernel kernel) {
  if (kernel == nullptr) {
    state.SkipWithError("this processor cannot run the kernel");
    return;
  }
  const auto content = random_buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel(content.data(), content.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The literal definition: a text of "0"/"1" characters, then the double-precision pair pass.
std::uint64_t literal_kernel(const unsigned char* bytes, std::size_t size) {
  return static_cast<std::uint64_t>(queldrin::testing::oracle_pair_score(bytes, size));
}

constexpr std::int64_t read_buffer_size = 256 * 1024;
constexpr std::int64_t large_buffer_size = 8 * 1024 * 1024;

BENCHMARK_CAPTURE(run_kernel, dispatched, queldrin::pair_score_of_bytes)
    ->Arg(read_buffer_size)->Arg(large_buffer_size);
BENCHMARK_CAPTURE(run_kernel, portable, queldrin::pair_score_portable)
    ->Arg(read_buffer_size)->Arg(large_buffer_size);
BENCHMARK_CAPTURE(run_kernel, avx2, queldrin::avx2_kernel_if_supported())
    ->Arg(read_buffer_size)->Arg(large_buffer_size);
BENCHMARK_CAPTURE(run_kernel, literal, literal_kernel)->Arg(read_buffer_size);

}  // namespace

BENCHMARK_MAIN();
