// SPDX-License-Identifier: Apache-2.0
// Reading a file from its start through a caller's buffer, for as long as the caller wants more
// (one file per platform).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <system_error>

#include "walk/walk.h"

namespace queldrin {

// lacked_descriptors: the open failed because the process or the system had no descriptor left,
// which says nothing of the file itself.
// too_large: opened, and its size was at or above the location's size limit, so nothing was read.
enum class read_outcome { read_done, open_failed, lacked_descriptors, read_failed, too_large };

// Takes one chunk; gives how many bytes it wants next, or 0 once it needs no more of the file.
using chunk_consumer = std::function<std::size_t(std::span<const unsigned char> chunk)>;

// Where a file is opened: by its own name relative to its open folder where the platform opens
// relative to one, else by its whole native path.
struct file_location {
  const native_path& path;
  std::size_t name_start = 0;  // where the file's own name begins in path
  const open_folder* folder = nullptr;  // none for a path given whole
  std::uint64_t size_limit = UINT64_MAX;  // a file this large or larger is closed unread
  // Reads have been seen to wait for the device: it is asked at the open for the first
  // asked_at_open bytes, and to read nothing ahead of the reads beyond them.
  bool reads_wait_for_device = false;
  std::size_t asked_at_open = 0;
};

// Opens the file for reading only, compares its size with the size limit, hands the chunks read to
// consume in file order until the file ends or consume wants no more, and closes it before
// returning. The first request asks for
// first_request bytes, every later one for what consume asked, each at most the buffer's size.
// Anything that is not a
// regular file once opened counts as an open failure, so a FIFO or device put in a file's place
// can never block the scan.
// waited_for_device is set where the system can tell that the file's first bytes were not in
// its cache, so that the read waited for the device (Linux); it is left alone elsewhere.
// failure is set to the system's error where the open or a read failed for one (errno on POSIX
// systems, the Win32 error on Windows); an opened file that is not a regular file leaves it empty.
read_outcome read_file(const file_location& location, std::span<unsigned char> buffer,
                       std::size_t first_request, const chunk_consumer& consume, bool& waited_for_device,
                       std::error_code& failure);

// Asks the system for the file's first asked_at_open bytes and returns without waiting for them,
// where the platform can (Linux); does nothing elsewhere, or where the file cannot be opened.
void ask_for_first_bytes(const file_location& location) noexcept;

}  // namespace queldrin
