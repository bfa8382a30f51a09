// SPDX-License-Identifier: Apache-2.0
// The conversions between the path forms on Windows, in a code page given by the caller, so that
// tests can check any code page without changing the machine's settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "walk/walk.h"

namespace queldrin::code_pages {

inline constexpr unsigned utf8 = 65001;

// UTF-8 when the C runtime's current locale uses it; else the ANSI code page, or the OEM code
// page when the process's file interfaces are set to OEM. Looked up afresh at every call.
unsigned file_system_code_page();

// Strict: raise path_conversion_error with the system's code (1113 for a character without an
// exact form, the generic code 22 for a text longer than 2147483647 units).
native_path narrow_to_native_in(std::string_view narrow_text, unsigned code_page);
std::string native_to_narrow_in(native_view path, unsigned code_page);

}  // namespace queldrin::code_pages
