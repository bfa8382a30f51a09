// SPDX-License-Identifier: Apache-2.0
// A Win32 handle closed on every way out of the scope that opened it; a failed close changes nothing.
#pragma once

#include "system/win32.h"

namespace queldrin {

struct handle_owner {
  HANDLE handle;
  ~handle_owner() { ::CloseHandle(handle); }
};

}  // namespace queldrin
