// SPDX-License-Identifier: Apache-2.0
// File reading on Windows: the narrow name turned back into the native path by the walk's strict
// conversion (so the file opened is the one the name denotes), shared for reading, writing and
// deletion, and refused unless it is a disk file.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "scoring/file_reader.h"
#include "scoring/score.h"
#include "system/handle_owner_windows.h"
#include "walk/long_path_windows.h"
#include "walk/walk.h"

namespace queldrin {

// Win32 has no request for a file's first bytes that does not wait for them (short of overlapped
// reads into buffers of their own), so nothing is asked for ahead.
void ask_for_first_bytes(const file_location&) noexcept {}
bool can_ask_for_first_bytes() noexcept {
  return false;
}

// Win32 opens nothing relative to an open folder, so the whole native path is always used: the
// native path of the name printed, since the narrow name converts back to exactly it.
read_outcome read_file(const file_location& location, std::span<unsigned char> buffer,
                       std::size_t first_request, const chunk_consumer& consume, bool&,
                       std::error_code& failure) {
  const auto failed = [&failure](read_outcome outcome) {
    failure.assign(static_cast<int>(::GetLastError()), std::system_category());
    return outcome;
  };
  if (has_embedded_nul(location.path)) {
    failure.assign(ERROR_INVALID_NAME, std::system_category());
    return read_outcome::open_failed;
  }
  const HANDLE handle = ::CreateFileW(system_path(location.path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return failed(::GetLastError() == ERROR_TOO_MANY_OPEN_FILES ? read_outcome::lacked_descriptors
                                                               : read_outcome::open_failed);
  }
  const handle_owner owner{handle};
  if (location.size_limit != UINT64_MAX) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle, &size)) return failed(read_outcome::open_failed);
    if (static_cast<std::uint64_t>(size.QuadPart) >= location.size_limit) return read_outcome::too_large;
  }
  if (::GetFileType(handle) != FILE_TYPE_DISK) return read_outcome::open_failed;
  // Every request is read whole before its chunk is handed on, so the bytes read are exactly the
  // requests.
  auto request = static_cast<DWORD>(std::min(first_request, buffer.size()));
  for (;;) {
    DWORD filled = 0;
    while (filled < request) {
      DWORD count = 0;
      if (!::ReadFile(handle, buffer.data() + filled, request - filled, &count, nullptr)) {
        return failed(read_outcome::read_failed);
      }
      if (count == 0) break;  // the end of the file
      filled += count;
    }
    if (filled == 0) return read_outcome::read_done;
    const std::size_t wanted = consume(buffer.first(filled));
    if (wanted == 0 || filled < request) return read_outcome::read_done;
    request = static_cast<DWORD>(std::min(wanted, buffer.size()));
  }
}

}  // namespace queldrin
