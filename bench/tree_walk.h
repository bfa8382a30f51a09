// SPDX-License-Identifier: Apache-2.0
/* The walk the benchmark tools share: every entry below a folder, depth first, each folder
 * opened relative to its parent's descriptor (never through a link) and closed once listed, and
 * every other entry handed over with its folder's descriptor and its listed type. */
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

typedef void tree_entry_action(int folder, const char* name, unsigned char listed_type);

static void walk_tree(int folder, tree_entry_action* on_entry) {
  DIR* listing = fdopendir(folder);
  if (listing == NULL) {
    close(folder);
    return;
  }
  const struct dirent* item;
  while ((item = readdir(listing)) != NULL) {
    if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) continue;
    if (item->d_type == DT_DIR) {
      const int sub = openat(folder, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk_tree(sub, on_entry);
    } else {
      on_entry(folder, item->d_name, item->d_type);
    }
  }
  closedir(listing);
}

/* Opens the folder a tool was given; a folder that cannot be opened is reported and gives -1. */
static int open_tree(const char* path) {
  const int top = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) perror(path);
  return top;
}
