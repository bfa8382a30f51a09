// File scoring: reads one selected file and scores the pairs of adjacent bits of every byte, up to
// the end of the file or the point where the verdict can no longer change.
// The score is the sum, over each byte's four two-bit groups read from the top, of the weights
// 10 -> 1, 01 -> 2, 00 -> 3, 11 -> 4; a file scoring bad_score_limit or less is a bad file.
#pragma once

#include <string>

#include "walk/walk.h"

namespace queldrin {

inline constexpr double bad_score_limit = 200000.0;

struct score_result {
  bool opened = false;       // false: the file could not be opened (or is no longer a regular file)
  bool read_failed = false;  // true: opened, but a read failed before the verdict was sure
  std::string narrow_path;   // the name under which the open was tried
  double pair_score = 0.0;   // of what was read (above the limit when reading stopped early); exact
  bool is_bad = false;       // pair_score <= bad_score_limit; meaningful only when read without failure
};

// Raises system_error when the path has no narrow form. Not reentrant: all calls share one
// read buffer, so they must run one after another.
score_result score_file(const native_path& path);

}  // namespace queldrin
