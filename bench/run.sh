#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Times the scanner against the plain single-threaded read of the same files on five reproducible
# trees, warm (pages cached) and cold (every file's pages evicted before each run), and on one
# processor, and a run over an empty folder against an empty C program, all in one run; prints the
# medians, their ratios, processor time and peak resident memory beside the targets.
# Usage: bash bench/run.sh [FOLDER_FOR_TREES]   (default: build/bench/trees)
# With QUELDRIN_BENCH_BASELINE=PATH_TO_ANOTHER_SCANNER, that scanner is timed in the same runs too
# (an earlier build, say), and a second table gives its ratios beside this one's.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v hyperfine >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y hyperfine >/dev/null
  else
    echo "bench/run.sh needs hyperfine (apt-get install hyperfine)" >&2; exit 1
  fi
fi

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
build=build/bench
trees=${1:-$build/trees}
results=$build/results
mkdir -p "$results"
python3 bench/make_trees.py "$trees"
sync  # written pages must be clean before they can be evicted

"$build/bench/kernel_bench" --benchmark_format=json --benchmark_out="$results/kernels.json" \
  --benchmark_out_format=json --benchmark_min_time=0.2 >/dev/null

baseline=${QUELDRIN_BENCH_BASELINE:-}
# The first processor this run may use, for the one-processor runs.
one_core=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
rm -f "$results"/*.baseline.rss
for tree in small large mixed deep wide; do
  folder=$trees/$tree
  runs=20
  [ "$tree" = wide ] && runs=10
  commands=("$build/bench/plain_read $folder" "$build/queldrin-scanner $folder")
  [ -n "$baseline" ] && commands+=("$baseline $folder")
  "$build/bench/plain_read" "$folder" >/dev/null  # warm the page cache
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$results/$tree-warm.json" "${commands[@]}" >/dev/null 2>&1
  hyperfine -N --warmup 1 --runs "$runs" --prepare "$build/bench/evict $folder" \
    --export-json "$results/$tree-cold.json" "${commands[@]}" >/dev/null 2>&1
  if [ -n "$baseline" ]; then
    /usr/bin/time -f '%M' -o "$results/$tree.baseline.rss" "$baseline" "$folder" </dev/null >/dev/null
  fi
  /usr/bin/time -f '%M' -o "$results/$tree.rss" "$build/queldrin-scanner" "$folder" </dev/null >/dev/null
  # One processor: the scanner then starts no reader and reads one by one.
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$results/$tree-one-core.json" \
    "taskset -c $one_core $build/bench/plain_read $folder" "taskset -c $one_core $build/queldrin-scanner $folder" \
    >/dev/null 2>&1
done

hyperfine -N --warmup 20 --runs 300 --export-json "$results/empty.json" \
  "$build/bench/empty_program" "$build/queldrin-scanner $trees/empty" >/dev/null 2>&1

python3 bench/report.py "$results"
