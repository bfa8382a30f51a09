#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Times the scanner against the plain single-threaded read of the same files on five reproducible
# trees, warm (pages cached) and cold (every file's pages evicted before each run), and on one
# processor, and a run over an empty folder against an empty C program, all in one run; prints the
# medians, their ratios, processor time and peak resident memory beside the targets.
# Usage: bash bench/run.sh [FOLDER_FOR_TREES]   (default: build/bench/trees)
# With QUELDRIN_BENCH_BASELINE=PATH_TO_ANOTHER_SCANNER, that scanner is timed in the same runs too
# (an earlier build, say), and a second table gives its ratios beside this one's. Where
# ../shared/bench/limit.c is there (the best this machine can do on the same bytes, a reference to
# measure against), it is built on the usable processors, plain and with exact reads, and timed in
# the same runs as a second reference: "limit" is the faster of the two.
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

limit_source=${QUELDRIN_BENCH_LIMIT:-../shared/bench/limit.c}
limits=()
if [ -f "$limit_source" ]; then
  # The limit's best thread count is not all processors: past some 8 threads the opens and page
  # faults of one process wait for each other in the system. Each count is built plain and with
  # exact reads, and the fastest of them all in the same run is the limit.
  usable=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
  for threads in $(printf '%s\n' 4 8 "$usable" | awk -v most="$usable" '$1 <= most' | sort -nu); do
    gcc -O2 -mavx2 -pthread -DDEFAULT_THREADS="$threads" -o "$build/bench/limit-$threads" "$limit_source"
    gcc -O2 -mavx2 -pthread -DDEFAULT_THREADS="$threads" -DDEFAULT_RANDOM=1 -DDEFAULT_RA=32768 \
      -o "$build/bench/limit-exact-$threads" "$limit_source"
    limits+=("$build/bench/limit-$threads" "$build/bench/limit-exact-$threads")
  done
fi
printf '%s\n' "${limits[@]}" >"$results/limits"

baseline=${QUELDRIN_BENCH_BASELINE:-}
# The first processor this run may use, for the one-processor runs.
one_core=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
rm -f "$results"/*.baseline.rss
# The device's bytes read during one run of a command, in KiB, from the block device's counters.
source_device=$(findmnt -no source --target "$trees" 2>/dev/null || true)
device=$(lsblk -no pkname "$source_device" 2>/dev/null | head -n1 || true)
[ -n "$device" ] || device=$(basename "$source_device")  # a whole disk has no parent
device_kib() {
  local before after
  [ -n "$device" ] && [ -r "/sys/block/$device/stat" ] || { echo 0; return; }
  "$build/bench/evict" "$2" >/dev/null
  before=$(awk '{print $3}' "/sys/block/$device/stat")
  $1 "$2" </dev/null >/dev/null
  after=$(awk '{print $3}' "/sys/block/$device/stat")
  echo $(((after - before) / 2))
}

for tree in small large mixed deep wide wide49 listing; do
  folder=$trees/$tree
  runs=20
  case $tree in wide | wide49 | listing) runs=10 ;; esac
  commands=("$build/bench/plain_read $folder" "$build/queldrin-scanner $folder")
  [ -n "$baseline" ] && commands+=("$baseline $folder")
  for limit in "${limits[@]}"; do commands+=("$limit $folder"); done
  "$build/bench/plain_read" "$folder" >/dev/null  # warm the page cache
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$results/$tree-warm.json" "${commands[@]}" >/dev/null 2>&1
  hyperfine -N --warmup 1 --runs "$runs" --prepare "$build/bench/evict $folder" \
    --export-json "$results/$tree-cold.json" "${commands[@]}" >/dev/null 2>&1
  if [ -n "$baseline" ]; then
    /usr/bin/time -f '%M' -o "$results/$tree.baseline.rss" "$baseline" "$folder" </dev/null >/dev/null
  fi
  /usr/bin/time -f '%M' -o "$results/$tree.rss" "$build/queldrin-scanner" "$folder" </dev/null >/dev/null
  /usr/bin/time -f '%M' -o "$results/$tree.one-core.rss" taskset -c "$one_core" "$build/queldrin-scanner" "$folder" \
    </dev/null >/dev/null
  # The bytes the device read for one cold run, beside the bytes the scan needs (its JSON's sum).
  needed=$("$build/queldrin-scanner" --format=json "$folder" | python3 -c '
import json, sys
print(sum(json.loads(line).get("bytes_read", 0) for line in sys.stdin) // 1024)')
  echo "$(device_kib "$build/queldrin-scanner" "$folder") $needed" >"$results/$tree.device"
  # One processor: the scanner then starts no reader and reads one by one.
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$results/$tree-one-core.json" \
    "taskset -c $one_core $build/bench/plain_read $folder" "taskset -c $one_core $build/queldrin-scanner $folder" \
    >/dev/null 2>&1
done

# The script's form against the dialogue on the same tree, warm: the same scan, other output.
hyperfine -N --warmup 3 --runs 20 --export-json "$results/json.json" \
  "$build/queldrin-scanner $trees/mixed" "$build/queldrin-scanner --format=json $trees/mixed" >/dev/null 2>&1

hyperfine -N --warmup 20 --runs 300 --export-json "$results/empty.json" \
  "$build/bench/empty_program" "$build/queldrin-scanner $trees/empty" >/dev/null 2>&1

python3 bench/report.py "$results"
