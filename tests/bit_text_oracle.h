// SPDX-License-Identifier: Apache-2.0
// The score as first defined: the bytes spelled out as a text of "0" and "1", eight characters a
// byte with the most significant bit first, then a double-precision pass over the pairs at even
// positions, testing every row of the weight table in order. Slow on purpose: it is the reference
// that every fast path is checked against, and the literal scorer of the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace queldrin::testing {

inline void append_bit_text(std::string& bit_text, unsigned char byte) {
  for (int bit = 7; bit >= 0; --bit) bit_text.push_back(((byte >> bit) & 1) != 0 ? '1' : '0');
}

inline double pair_pass(const std::string& bit_text) {
  double pair_score = 0.0;
  if (bit_text.empty()) return pair_score;
  const double bound = static_cast<double>(bit_text.size() - 1);
  for (double position = 0.0; position < bound; position += 2.0) {
    const char first = bit_text[static_cast<std::uint64_t>(position)];
    const char second = bit_text[static_cast<std::uint64_t>(position + 1.0)];
    if (first == '1' && second == '0') pair_score += 1.0;
    if (first == '0' && second == '1') pair_score += 2.0;
    if (first == '0' && second == '0') pair_score += 3.0;
    if (first == '1' && second == '1') pair_score += 4.0;
  }
  return pair_score;
}

inline double oracle_pair_score(const unsigned char* bytes, std::size_t size) {
  std::string bit_text;
  for (std::size_t i = 0; i < size; ++i) append_bit_text(bit_text, bytes[i]);
  return pair_pass(bit_text);
}

inline double oracle_pair_score(const std::vector<unsigned char>& content) {
  return oracle_pair_score(content.data(), content.size());
}

}  // namespace queldrin::testing
