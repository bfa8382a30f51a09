// SPDX-License-Identifier: Apache-2.0
// The patterns of --exclude, matched as a shell matches names: * any run of characters, ? any one,
// [set] one of the set (ranges a-z by code point, [!set] or [^set] for any other); every other
// character stands for itself. A pattern with a separator matches the path below the folder
// given, from its start: there * and ? never cross a separator, and a part that is ** alone takes
// any number of folders, none included.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace queldrin {

// The native text of paths, as walk.h names it (which includes this header for the walk's rules).
using native_char = std::filesystem::path::value_type;
using native_path = std::basic_string<native_char>;
using native_view = std::basic_string_view<native_char>;

// Whether case is ignored: ASCII letters of either case match each other.
enum class pattern_case { exact, ascii_ignored };

// A character is a well-formed UTF-8 sequence of narrow text (else one byte), or a UTF-16
// character of wide text (a surrogate pair, else one unit).
bool name_matches(native_view pattern, native_view name, pattern_case matching = pattern_case::exact) noexcept;

// path is below the folder given, its parts apart by separators ('/', and '\' on Windows).
bool path_matches(native_view pattern, native_view path, pattern_case matching = pattern_case::exact) noexcept;

// Whether the pattern holds a separator, so that it matches paths.
bool is_path_pattern(native_view pattern) noexcept;

// The patterns of one walk, asked of every name it reads.
class excluded_entries {
 public:
  excluded_entries() = default;
  // On Windows, case is always ignored, as its file systems ignore it.
  excluded_entries(const std::vector<native_path>& patterns, pattern_case matching);

  bool empty() const noexcept { return name_patterns_.empty() && path_patterns_.empty(); }
  // folder is the path of the folder that lists name, below the folder given (empty at its top).
  bool excludes(native_view folder, native_view name) const noexcept;

 private:
  std::vector<native_path> name_patterns_;
  std::vector<native_path> path_patterns_;
  pattern_case matching_ = pattern_case::exact;
};

}  // namespace queldrin
