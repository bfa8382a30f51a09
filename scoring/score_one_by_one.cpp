// SPDX-License-Identifier: Apache-2.0
// Scoring one file at a time through the process's one read buffer, whichever scorer is linked
// (the streaming one, or the benchmarks' literal one).
#include <array>
#include <utility>

#include "scoring/score.h"

namespace queldrin {
namespace {

// Static, so that no call allocates; calls must not overlap.
std::span<unsigned char> shared_read_buffer() {
  alignas(64) static std::array<unsigned char, read_buffer_size> buffer;
  return buffer;
}

}  // namespace

void score_prepared_file(file_to_score& file) {
  score_prepared_file(file, shared_read_buffer());
}

score_result score_file(const native_path& path) {
  file_to_score file;
  file.result.narrow_path = native_to_narrow(path);
  file.path = path;
  score_prepared_file(file);
  return std::move(file.result);
}

}  // namespace queldrin
