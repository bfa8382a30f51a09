// The scorer built literally, as the yardstick for the streaming one: every byte requested one at
// a time from a buffered stream, spelled out as eight "0"/"1" characters in one process-wide
// text, then a double-precision pass over the pairs testing every row of the weight table.
#include <cstdint>
#include <fstream>
#include <string>

#include "scoring/score.h"

namespace queldrin {
namespace {

std::string bit_text;  // kept between calls, storage and all

}  // namespace

score_result score_file(const native_path& path) {
  score_result result;
  result.narrow_path = native_to_narrow(path);
  bit_text.clear();
  double pair_score = 0.0;
  double position = 0.0;

  std::ifstream stream(result.narrow_path, std::ios::in | std::ios::binary);
  if (stream.fail()) return result;
  char byte;
  while (stream.get(byte)) {
    const auto value = static_cast<unsigned char>(byte);
    for (int bit = 7; bit >= 0; --bit) bit_text.push_back(((value >> bit) & 1) != 0 ? '1' : '0');
  }
  stream.close();

  if (!bit_text.empty()) {
    const double bound = static_cast<double>(bit_text.size() - 1);
    for (; position < bound; position += 2.0) {
      const char first = bit_text[static_cast<std::uint64_t>(position)];
      const char second = bit_text[static_cast<std::uint64_t>(position + 1.0)];
      if (first == '1' && second == '0') pair_score += 1.0;
      if (first == '0' && second == '1') pair_score += 2.0;
      if (first == '0' && second == '0') pair_score += 3.0;
      if (first == '1' && second == '1') pair_score += 4.0;
    }
  }
  result.opened = true;
  result.pair_score = pair_score;
  result.is_bad = pair_score <= bad_score_limit;
  return result;
}

}  // namespace queldrin
