// SPDX-License-Identifier: Apache-2.0
// The scorer built literally, as the yardstick for the streaming one: every byte requested one at
// a time from a buffered stream, spelled out as eight "0"/"1" characters in one process-wide
// text, then a double-precision pass over the pairs testing every row of the weight table.
#include <fstream>
#include <mutex>
#include <string>

#include "scoring/score.h"
#include "tests/bit_text_oracle.h"

namespace queldrin {
namespace {

std::string bit_text;  // kept between calls, storage and all
std::mutex bit_text_owner;  // the one text makes files score one at a time, whatever the threads

}  // namespace

file_to_score prepare_file(const directory_entry& entry) {
  file_to_score file;
  file.result.narrow_path = native_to_narrow(entry.path);
  file.path = entry.path;
  return file;
}

void prepare_file(const directory_entry& entry, file_to_score& file) {
  file = prepare_file(entry);
}

void score_prepared_file(file_to_score& file, std::span<unsigned char>) {
  if (file.size_to_check && file_size(file.path, 0, nullptr) >= max_scan_size) {
    file.is_selected = false;
    return;
  }
  score_result& result = file.result;
  const std::lock_guard<std::mutex> only_one(bit_text_owner);
  bit_text.clear();

  std::ifstream stream(result.narrow_path, std::ios::in | std::ios::binary);
  if (stream.fail()) return;
  char byte;
  while (stream.get(byte)) testing::append_bit_text(bit_text, static_cast<unsigned char>(byte));
  stream.close();

  const double pair_score = testing::pair_pass(bit_text);
  result.opened = true;
  result.pair_score = pair_score;
  result.bytes_read = bit_text.size() / 8;
  result.is_bad = pair_score <= bad_score_limit;
}

// Nothing is asked for ahead: every byte is read through the stream as it comes.
void ask_for_first_bytes(const open_folder&, const native_path&) noexcept {}

}  // namespace queldrin
