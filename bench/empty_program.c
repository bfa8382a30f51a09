// SPDX-License-Identifier: Apache-2.0
/* The reference for the cost of starting at all: a C program that does nothing, against which the
 * scanner's run over an empty folder is timed. */
int main(void) { return 0; }
