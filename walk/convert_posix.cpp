// SPDX-License-Identifier: Apache-2.0
// The two path forms on POSIX systems are the same bytes, so both conversions are plain copies.
#include "walk/walk.h"

namespace queldrin {

native_path narrow_to_native(std::string_view narrow_text) {
  return native_path(narrow_text);
}

std::string native_to_narrow(native_view path) {
  return std::string(path);
}

void assign_narrow_form(native_view path, std::string& narrow_text) {
  narrow_text.assign(path);
}

narrow_form_encoding current_narrow_form_encoding() {
  return {};
}

void for_each_narrow_part(native_view path, const std::function<void(std::string_view)>& on_text,
                          const std::function<void(char32_t)>&) {
  on_text(path);
}

}  // namespace queldrin
