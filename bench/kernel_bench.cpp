// Scoring kernel throughput, in bytes per second: each code path on a buffer the size of the
// scanner's read buffer (so it sits in cache, as a freshly read chunk does) and on a larger one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "scoring/kernel.h"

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
  static std::string bit_text;
  bit_text.clear();
  for (std::size_t i = 0; i < size; ++i) {
    for (int bit = 7; bit >= 0; --bit) bit_text.push_back(((bytes[i] >> bit) & 1) != 0 ? '1' : '0');
  }
  double pair_score = 0.0;
  if (bit_text.empty()) return 0;
  const double bound = static_cast<double>(bit_text.size() - 1);
  for (double position = 0.0; position < bound; position += 2.0) {
    const char first = bit_text[static_cast<std::uint64_t>(position)];
    const char second = bit_text[static_cast<std::uint64_t>(position + 1.0)];
    if (first == '1' && second == '0') pair_score += 1.0;
    if (first == '0' && second == '1') pair_score += 2.0;
    if (first == '0' && second == '0') pair_score += 3.0;
    if (first == '1' && second == '1') pair_score += 4.0;
  }
  return static_cast<std::uint64_t>(pair_score);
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
