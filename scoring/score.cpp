// The file scorer: streams one file through a fixed buffer and sums its pair weights on the way,
// so memory stays the same whatever the file's size, and stops reading once the verdict is sure.
#include "scoring/score.h"

#include <array>
#include <cstdint>

#include "scoring/file_reader.h"
#include "scoring/kernel.h"

namespace queldrin {
namespace {

constexpr std::size_t read_buffer_size = 256 * 1024;

// Every bit pair weighs at least 1, so every byte adds at least 4 and the running score only
// grows: once it is above the limit the file is good whatever follows, and the rest need not be
// read. That happens by byte 50,001 at the latest, so the first request asks for no more than
// what decides any file.
constexpr std::size_t deciding_read_size = 64 * 1024;
static_assert(deciding_read_size * 4 > static_cast<std::size_t>(bad_score_limit));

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
  const read_outcome outcome = read_file(result.narrow_path, read_buffer(), deciding_read_size,
      [&pair_score](std::span<const unsigned char> chunk) {
        pair_score += pair_score_of_bytes(chunk.data(), chunk.size());
        return static_cast<double>(pair_score) <= bad_score_limit;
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
