// SPDX-License-Identifier: Apache-2.0
/* The one computation of the plain reads: an XOR of the bytes read, by whole words, so that it
 * costs next to nothing beside the read. */
#pragma once

#include <stddef.h>
#include <string.h>

static unsigned long long fold_bytes(const unsigned char* bytes, size_t count) {
  unsigned long long folded = 0;
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    unsigned long long word;
    memcpy(&word, bytes + i, sizeof word);
    folded ^= word;
  }
  for (; i < count; ++i) folded ^= bytes[i];
  return folded;
}
