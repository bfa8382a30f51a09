// SPDX-License-Identifier: Apache-2.0
// Builds for processors without an AVX2 kernel: the portable kernel is the only one.
#include "scoring/kernel.h"

namespace queldrin {

pair_score_kernel avx2_kernel_if_supported() {
  return nullptr;
}

}  // namespace queldrin
