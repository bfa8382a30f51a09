#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Times builds of the scanner (or any program that takes a folder) against each other on one tree,
# one run of each in turn, so that a machine whose speed drifts (background reclaim, neighbours)
# moves every build alike; prints each one's median time and processor time (user and system),
# each with its ratio to the last one given.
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
    """The run's elapsed time and the processor time it took, in seconds."""
    started = time.perf_counter()
    child = subprocess.Popen([program, folder], stdin=subprocess.DEVNULL, stdout=devnull)
    _, _, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - started
    child.returncode = 0  # reaped here, not by Popen
    return elapsed, usage.ru_utime + usage.ru_stime


def main(arguments):
    cold = arguments[:1] == ["--cold"]
    if cold:
        arguments = arguments[1:]
    if len(arguments) < 3:
        sys.exit("usage: alternate.py [--cold] RUNS FOLDER PROGRAM...")
    runs, folder, programs = int(arguments[0]), arguments[1], arguments[2:]
    times = {program: [] for program in programs}
    processor_times = {program: [] for program in programs}
    with open(os.devnull, "w") as devnull:
        for program in programs if not cold else []:
            for _ in range(WARMUP_RUNS):
                run_once(program, folder, devnull)
        for _ in range(runs):
            for program in programs:
                if cold:
                    subprocess.run([EVICT, folder], stdout=devnull, check=True)
                elapsed, processor_time = run_once(program, folder, devnull)
                times[program].append(elapsed)
                processor_times[program].append(processor_time)
    last = statistics.median(times[programs[-1]])
    last_processor_time = statistics.median(processor_times[programs[-1]])
    for program in programs:
        median = statistics.median(times[program])
        processor_time = statistics.median(processor_times[program])
        print(f"{program}: median {median * 1000:.1f} ms, {median / last:.3f} of the last; "
              f"processor {processor_time * 1000:.1f} ms, {processor_time / last_processor_time:.3f} of the last")


if __name__ == "__main__":
    main(sys.argv[1:])
