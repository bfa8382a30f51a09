// SPDX-License-Identifier: Apache-2.0
// Names matched against a pattern as a shell matches them: * any run of characters, ? any one,
// [set] one of the set (ranges a-z, [!set] or [^set] for any other); every other character stands
// for itself. Pure text on native characters, the same on every platform.
#pragma once

#include <vector>

#include "walk/walk.h"

namespace queldrin {

bool name_matches(native_view pattern, native_view name) noexcept;
// Whether the name matches any of the patterns.
bool matches_any(const std::vector<native_path>& patterns, native_view name) noexcept;

}  // namespace queldrin
