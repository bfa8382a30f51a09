// The file scorer: streams one file through a fixed buffer and sums its pair weights on the way,
// so memory stays the same whatever the file's size.
#include "scoring/score.h"

#include <array>
#include <cstdint>

#include "scoring/file_reader.h"
#include "scoring/kernel.h"

namespace queldrin {
namespace {

constexpr std::size_t read_buffer_size = 256 * 1024;

// The one buffer that every call reads through; static, so no call allocates, and calls must not
// overlap.
std::span<unsigned char> read_buffer() {
  alignas(64) static std::array<unsigned char, read_buffer_size> buffer;
  return buffer;
}

}  // namespace

score_result score_file(const native_path& path) {
  score_result result;
  result.narrow_path = native_to_narrow(path);
  std::uint64_t pair_score = 0;
  const read_outcome outcome = read_file(result.narrow_path, read_buffer(),
      [&pair_score](std::span<const unsigned char> chunk) {
        pair_score += pair_score_of_bytes(chunk.data(), chunk.size());
      });
  if (outcome == read_outcome::open_failed) return result;
  result.opened = true;
  if (outcome == read_outcome::read_failed) {
    result.read_failed = true;
    return result;
  }
  result.pair_score = static_cast<double>(pair_score);
  result.is_bad = result.pair_score <= bad_score_limit;
  return result;
}

}  // namespace queldrin
