// Reading a file from start to end through a caller's buffer (one file per platform).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

namespace queldrin {

enum class read_outcome { read_whole, open_failed, read_failed };

using chunk_consumer = std::function<void(std::span<const unsigned char> chunk)>;

// Opens the file by its narrow name for reading only, hands every chunk read to consume in file
// order, and closes it before returning. Anything that is not a regular file once opened counts
// as an open failure, so a FIFO or device put in a file's place can never block the scan.
read_outcome read_file(const std::string& narrow_path, std::span<unsigned char> buffer,
                       const chunk_consumer& consume);

}  // namespace queldrin
