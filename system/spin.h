// SPDX-License-Identifier: Apache-2.0
// One turn of a spin, for a thread that looks again for work a few times before it sleeps.
#pragma once

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace queldrin {

// A pause that spares the core's other hardware thread where there is one.
inline void relax_processor() noexcept {
#if defined(__x86_64__) || defined(_M_X64)
  _mm_pause();
#endif
}

}  // namespace queldrin
