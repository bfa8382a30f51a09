// Reading a file from its start through a caller's buffer, for as long as the caller wants more
// (one file per platform).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace queldrin {

enum class read_outcome { read_done, open_failed, read_failed };

// Takes one chunk; gives false once it needs no more of the file.
using chunk_consumer = std::function<bool(std::span<const unsigned char> chunk)>;

// Opens the file by its narrow name for reading only, hands the chunks read to consume in file
// order until the file ends or consume wants no more, and closes it before returning. The first
// request asks for first_request bytes at most, every later one for the whole buffer. Anything
// that is not a regular file once opened counts as an open failure, so a FIFO or device put in a
// file's place can never block the scan.
read_outcome read_file(const std::string& narrow_path, std::span<unsigned char> buffer,
                       std::size_t first_request, const chunk_consumer& consume);

}  // namespace queldrin
