// SPDX-License-Identifier: Apache-2.0
// The form in which every path goes to a Win32 file function on Windows, so that a path past the
// classic limit of 260 units is scanned like any other; the path shown stays the joined text.
#pragma once

#include "walk/walk.h"

namespace queldrin {

// The path as it is when its full form fits the classic limit, else the verbatim form of its full
// path (path_syntax::windows::long_path_form). Valid while the path it was made from lives.
class system_path {
 public:
  explicit system_path(const native_path& path);
  const native_char* c_str() const noexcept { return long_form_.empty() ? path_.c_str() : long_form_.c_str(); }

 private:
  const native_path& path_;
  native_path long_form_;  // empty when the path goes as it is
};

}  // namespace queldrin
