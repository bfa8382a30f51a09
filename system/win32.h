// SPDX-License-Identifier: Apache-2.0
// <windows.h> as every Windows file here wants it: without the min and max macros, which break the
// C++ library's, and without the rarely used parts.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
