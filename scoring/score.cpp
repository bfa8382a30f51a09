// SPDX-License-Identifier: Apache-2.0
// The file scorer: streams one file through a fixed buffer and sums its pair weights on the way,
// so memory stays the same whatever the file's size, and stops reading once the verdict is sure.
#include "scoring/score.h"

#include <cstdint>
#include <utility>

#include "scoring/file_reader.h"
#include "scoring/kernel.h"

namespace queldrin {
namespace {

// Every bit pair weighs at least 1 and at most 4, so every byte adds between 4 and 16 and the
// running score only grows: once it is above the limit the file is good whatever follows, and the
// rest need not be read. With a margin of m left below the limit, m / 16 + 1 more bytes are the
// fewest that can decide and m / 4 + 1 always do. So the first request asks for the fewest (a
// file of high-scoring bytes is decided at once), every later one for what surely decides, and
// any file is decided within two requests, never reading more than that.
constexpr auto whole_limit = static_cast<std::uint64_t>(bad_score_limit);
constexpr std::size_t least_byte_score = 4;
constexpr std::size_t most_byte_score = 16;
constexpr std::size_t first_request_size = whole_limit / most_byte_score + 1;  // 12,501
static_assert(whole_limit / least_byte_score + 1 <= read_buffer_size);
static_assert(static_cast<double>(whole_limit) == bad_score_limit);
// Where reads wait for the device, the bytes asked for at the open: the first request's pages and
// most of a second one (a random file needs two), in one request to the device; the rest, where a
// file needs it, comes page by page as it is read. Asking for all 50,001 read the device twice as
// much on program folders, the first request alone made two trips to it for most files.
constexpr std::size_t asked_for_at_the_open = 32 * 1024;
// A file made ready in storage used before, whose path is longer than any it held, grows that
// storage to so many times the path: in a deep walk every path is a little longer than the one
// before, and each growth by doubling took memory new to the heap (a call to the system to extend
// it, then page faults); this takes a fifth fewer of those calls on a walk a thousand levels deep.
constexpr std::size_t path_room_growth = 4;

// What to ask for next once the score so far is known: 0 once the verdict is sure.
std::size_t deciding_request(std::uint64_t pair_score) {
  if (pair_score > whole_limit) return 0;
  return static_cast<std::size_t>((whole_limit - pair_score) / least_byte_score + 1);
}

// Reads the file at location in the requests that decide it, and scores what it reads.
read_outcome read_and_score(const file_location& location, std::span<unsigned char> read_buffer,
                            std::uint64_t& pair_score, std::uint64_t& bytes_read, bool& waited_for_device,
                            std::error_code& failure) {
  return read_file(location, read_buffer, first_request_size,
      [&pair_score, &bytes_read](std::span<const unsigned char> chunk) {
        pair_score += pair_score_of_bytes(chunk.data(), chunk.size());
        bytes_read += chunk.size();
        return deciding_request(pair_score);
      }, waited_for_device, failure);
}

void set_score(score_result& result, std::uint64_t pair_score, std::uint64_t bytes_read) noexcept {
  result.pair_score = static_cast<double>(pair_score);
  result.bytes_read = bytes_read;
  result.is_bad = result.pair_score <= bad_score_limit;
}

}  // namespace

file_to_score prepare_file(const directory_entry& entry) {
  file_to_score file;
  prepare_file(entry, file);
  return file;
}

void prepare_file(const directory_entry& entry, file_to_score& file) {
  // The path's storage, where give_narrow_path lent it to the narrow path, comes back.
  if (file.result.narrow_path.capacity() > file.path.capacity()) swap_path_storage(file.path, file.result.narrow_path);
  std::string narrow_path = std::move(file.result.narrow_path);
  file.result = score_result{};
  file.narrow_failure = nullptr;
  if constexpr (narrow_form_is_native) {
    narrow_path.clear();
  } else {
    try {
      assign_narrow_form(entry.path, narrow_path);
    } catch (const path_conversion_error&) {
      file.narrow_failure = std::current_exception();
    }
  }
  file.result.narrow_path = std::move(narrow_path);
  if (entry.path.size() > file.path.capacity()) file.path.reserve(path_room_growth * entry.path.size());
  file.path.assign(entry.path);
  file.name_start = entry.name_start;
  file.folder = entry.folder;
  file.size_to_check = false;
  file.is_selected = true;
}

void ask_for_first_bytes(const open_folder& folder, const native_path& name) noexcept {
  ask_for_first_bytes(file_location{name, 0, &folder, UINT64_MAX, true, asked_for_at_the_open});
}

// The size filter, where it is still to be applied, is applied to the opened file, which spares a
// query; a file that cannot be opened is first given the size query the walk would have made, so
// that a file too large is passed over and a failed query raised exactly as there.
void score_prepared_file(file_to_score& file, std::span<unsigned char> read_buffer) {
  score_result& result = file.result;
  const bool size_to_check = file.size_to_check;
  const file_location location{file.path, file.name_start, file.folder.get(),
                               size_to_check ? max_scan_size : UINT64_MAX, file.reads_wait_for_device,
                               asked_for_at_the_open};
  if (file.narrow_failure && !size_to_check) std::rethrow_exception(file.narrow_failure);
  std::uint64_t pair_score = 0;
  std::uint64_t bytes_read = 0;
  const read_outcome outcome =
      read_and_score(location, read_buffer, pair_score, bytes_read, result.waited_for_device, result.failure);
  file.size_to_check = false;
  const bool not_opened = outcome == read_outcome::open_failed || outcome == read_outcome::lacked_descriptors;
  if (outcome == read_outcome::too_large ||
      (size_to_check && not_opened && file_size(file.path, file.name_start, file.folder.get()) >= max_scan_size)) {
    file.is_selected = false;
    return;
  }
  if (file.narrow_failure) std::rethrow_exception(file.narrow_failure);
  if (outcome == read_outcome::lacked_descriptors) result.lacked_descriptors = true;
  if (not_opened) return;
  result.opened = true;
  if (outcome == read_outcome::read_failed) {
    result.read_failed = true;
    return;
  }
  set_score(result, pair_score, bytes_read);
}

}  // namespace queldrin
