// SPDX-License-Identifier: Apache-2.0
// On POSIX systems an open folder of the walk is a descriptor that its entries are opened
// relative to, so that a file's open resolves one name whatever the depth of its path.
#pragma once

#include "walk/walk.h"

namespace queldrin {

int folder_descriptor(const open_folder& folder) noexcept;

}  // namespace queldrin
