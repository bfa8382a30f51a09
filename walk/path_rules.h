// Path rules shared by every platform's walk; the platform files supply what differs.
#pragma once

#include "walk/walk.h"

namespace queldrin {

// The extension of a bare file name: empty for "", a single character and "..";
// "." for a name ending in a dot; else from the last dot that is not the first character.
native_view extension_of_file_name(native_view file_name);

// The file name of a path: the text after its last separator (platform file).
native_view file_name_of(native_view path);

}  // namespace queldrin
