// SPDX-License-Identifier: Apache-2.0
/* The reference the scanner is timed against: the tightest single-threaded read of the same
 * files. The same walk and selection (regular files, links followed, named *.exe, below 10485760
 * bytes), entries typed from the listing, every query and open relative to the folder's
 * descriptor, each file read whole through one reused 256 KiB buffer with read(2), and nothing
 * computed but a running XOR. */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fold.h"
#include "tree_walk.h"

enum { buffer_size = 256 * 1024, max_scan_size = 10485760 };

static _Alignas(64) unsigned char buffer[buffer_size];
static unsigned long long running_xor;
static unsigned long long files_read;

static int is_exe_name(const char* name) {
  const size_t length = strlen(name);
  return length > 4 && strcmp(name + length - 4, ".exe") == 0;
}

static void read_file(int folder, const char* name) {
  const int descriptor = openat(folder, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return;
  ssize_t count;
  while ((count = read(descriptor, buffer, sizeof buffer)) > 0) running_xor ^= fold_bytes(buffer, (size_t)count);
  close(descriptor);
  ++files_read;
}

static void read_selected_file(int folder, const char* name, unsigned char listed_type) {
  if ((listed_type != DT_REG && listed_type != DT_LNK) || !is_exe_name(name)) return;
  struct stat info;
  if (fstatat(folder, name, &info, 0) == 0 && S_ISREG(info.st_mode) && info.st_size < max_scan_size) {
    read_file(folder, name);
  }
}

int main(int argc, char* argv[]) {
  if (argc != 2) {
    fprintf(stderr, "usage: plain_read FOLDER\n");
    return 2;
  }
  const int top = open_tree(argv[1]);
  if (top < 0) return 1;
  walk_tree(top, read_selected_file);
  printf("%llu files, xor %llu\n", files_read, running_xor);
  return 0;
}
