#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Times builds of the scanner (or any program that takes a folder) against each other on one tree,
# one run of each in turn, so that a machine whose speed drifts (background reclaim, neighbours)
# moves every build alike; prints each one's median and its ratio to the last one given.
# Usage: python3 bench/alternate.py [--cold] RUNS FOLDER PROGRAM...
#   --cold: every file's pages are evicted before each run (build/bench/bench/evict).
import os
import statistics
import subprocess
import sys
import time

EVICT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench", "bench", "evict")
WARMUP_RUNS = 2


def run_once(program, folder, devnull):
    started = time.perf_counter()
    subprocess.run([program, folder], stdin=subprocess.DEVNULL, stdout=devnull, check=False)
    return time.perf_counter() - started


def main(arguments):
    cold = arguments[:1] == ["--cold"]
    if cold:
        arguments = arguments[1:]
    if len(arguments) < 3:
        sys.exit("usage: alternate.py [--cold] RUNS FOLDER PROGRAM...")
    runs, folder, programs = int(arguments[0]), arguments[1], arguments[2:]
    times = {program: [] for program in programs}
    with open(os.devnull, "w") as devnull:
        for program in programs if not cold else []:
            for _ in range(WARMUP_RUNS):
                run_once(program, folder, devnull)
        for _ in range(runs):
            for program in programs:
                if cold:
                    subprocess.run([EVICT, folder], stdout=devnull, check=True)
                times[program].append(run_once(program, folder, devnull))
    last = statistics.median(times[programs[-1]])
    for program in programs:
        median = statistics.median(times[program])
        print(f"{program}: median {median * 1000:.1f} ms, {median / last:.3f} of the last")


if __name__ == "__main__":
    main(sys.argv[1:])
