// The extension rule, which is the same for every platform once the file name is known.
#include "walk/path_rules.h"

namespace queldrin {

native_view extension_of_file_name(native_view file_name) {
  constexpr native_char dot = '.';
  const bool is_dot_dot = file_name.size() == 2 && file_name[0] == dot && file_name[1] == dot;
  if (file_name.size() <= 1 || is_dot_dot) return {};
  if (file_name.back() == dot) return file_name.substr(file_name.size() - 1);
  const auto last_dot = file_name.rfind(dot);
  if (last_dot == native_view::npos || last_dot == 0) return {};
  return file_name.substr(last_dot);
}

native_view path_extension(native_view path) {
  return extension_of_file_name(file_name_of(path));
}

}  // namespace queldrin
