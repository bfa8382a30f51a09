// SPDX-License-Identifier: Apache-2.0
// File scoring: reads one selected file and scores the pairs of adjacent bits of every byte, up to
// the end of the file or the point where the verdict can no longer change.
// The score is the sum, over each byte's four two-bit groups read from the top, of the weights
// 10 -> 1, 01 -> 2, 00 -> 3, 11 -> 4; a file scoring bad_score_limit or less is a bad file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "walk/walk.h"

namespace queldrin {

inline constexpr double bad_score_limit = 200000.0;

struct score_result {
  bool opened = false;       // false: the file could not be opened (or is no longer a regular file)
  bool lacked_descriptors = false;  // with opened false: the process had no descriptor left for it
  bool read_failed = false;  // true: opened, but a read failed before the verdict was sure
  std::error_code failure{};  // why the open or the read failed, where the system said (else empty)
  std::string narrow_path;   // the name under which the open was tried
  double pair_score = 0.0;   // of what was read (above the limit when reading stopped early); exact
  std::uint64_t bytes_read = 0;  // what the score was made of: the whole file for a bad one
  bool is_bad = false;       // pair_score <= bad_score_limit; meaningful only when read without failure
  bool waited_for_device = false;  // its first bytes were not in the system's cache (where it can tell)
};

// Every read goes through a caller's buffer of this size (the file is never held whole). No read
// asks for more: a file is decided within 50,001 bytes (every byte adds at least 4), and the
// requests are sized to decide (see score.cpp), so a larger buffer would never be filled.
inline constexpr std::size_t read_buffer_size = 50001;

// A selected file made ready to be scored on any thread, with everything a worker needs to open
// it, so that nothing on the worker's way can raise: the result it fills in, its narrow path
// already set where making it is a conversion (the one step that can raise), its native path, and
// the open folder that it is opened relative to where the platform can, which stays open until
// this is dropped.
struct file_to_score {
  score_result result;
  native_path path;
  std::size_t name_start = 0;  // where the file's own name begins in path
  std::shared_ptr<const open_folder> folder;
  bool size_to_check = false;  // the size filter is still to be applied, where the file is opened
  // Reads have been seen to wait for the device: the system is asked for the pages the requests can
  // need at the open, and reads no further ahead of its own.
  bool reads_wait_for_device = false;
  bool is_selected = true;     // false once the size filter has passed the file over
  std::exception_ptr narrow_failure;  // the path has no narrow form: raised once the file is selected
};

// Never raises for want of a narrow form: a file that the size filter passes over is never named,
// so the conversion's failure is kept and raised by score_prepared_file. The second form fills a
// file made ready before, in place, reusing its storage.
file_to_score prepare_file(const directory_entry& entry);
void prepare_file(const directory_entry& entry, file_to_score& file);

// Where the narrow form is the path itself (both are bytes), the two strings trade storage; where
// the path is UTF-16 they are apart, and this does nothing.
inline void swap_path_storage(std::string& path, std::string& narrow_path) noexcept { path.swap(narrow_path); }
inline void swap_path_storage(std::wstring&, std::string&) noexcept {}

// Once the file is scored and its result is to be given out. Where the narrow form is the path
// itself, prepare_file leaves the narrow path to this, which hands it the path's storage (the next
// prepare_file takes it back): a path is then copied once a file where it would be twice, which is
// much of a deep walk's work. After this, only the result is to be read.
inline void give_narrow_path(file_to_score& file) noexcept {
  swap_path_storage(file.path, file.result.narrow_path);
}

// Opens, reads and scores the file into file.result, reading through read_buffer (at least
// read_buffer_size bytes), first applying the size filter where it is still to be applied; touches
// nothing else, so calls for different files may overlap. Raises where the platform's open needs
// memory it cannot have (bad_alloc), what a failed size query raises ("file_size"), and then the
// kept failure to make the narrow form.
void score_prepared_file(file_to_score& file, std::span<unsigned char> read_buffer);

// The same through the process's one shared buffer: calls must run one after another.
void score_prepared_file(file_to_score& file);
// Asks the system for the pages that scoring the file named in the folder will read first, without
// waiting for them, on any thread: while reads wait for the device, more of them are then in
// flight than threads read. Does nothing where the platform cannot ask so, or the file cannot be
// opened.
void ask_for_first_bytes(const open_folder& folder, const native_path& name) noexcept;
// Whether this platform asks for anything there: where it cannot, nobody need gather the names.
bool can_ask_for_first_bytes() noexcept;

// The file at a full path. Raises system_error when the path has no narrow form. Not reentrant:
// all calls share one read buffer, so they must run one after another.
score_result score_file(const native_path& path);

}  // namespace queldrin
