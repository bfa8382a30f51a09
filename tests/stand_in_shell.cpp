// SPDX-License-Identifier: Apache-2.0
// A stand-in command processor for the Windows end-to-end test, named by COMSPEC: it writes what it
// was asked to run as "[command]" to its standard output, which it shares with the scanner, so the
// test sees where in the output the console was cleared.
#include <cstdio>

int main(int argc, char* argv[]) {
  std::fputs("[", stdout);
  for (int i = 2; i < argc; ++i) std::fprintf(stdout, i > 2 ? " %s" : "%s", argv[i]);
  std::fputs("]", stdout);
  return 0;
}
