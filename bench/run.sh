#!/usr/bin/env bash
# Times the scanner against the plain read of the same files on three reproducible trees, warm
# cache, all in one run, and prints the table of medians, ratios and peak resident memory.
# Usage: bash bench/run.sh [FOLDER_FOR_TREES]   (default: build/bench/trees)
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

"$build/bench/kernel_bench" --benchmark_format=json --benchmark_out="$results/kernels.json" \
  --benchmark_out_format=json --benchmark_min_time=0.2 >/dev/null

for tree in small large mixed; do
  folder=$trees/$tree
  find "$folder" -type f -exec cat {} + >/dev/null  # warm the page cache
  hyperfine -N --warmup 3 --runs 20 --export-json "$results/$tree.json" \
    "$build/bench/plain_read $folder" \
    "$build/queldrin-scanner $folder" \
    "find $folder -type f -name *.exe -size -10485760c -exec cat {} +" 2>/dev/null >/dev/null
  hyperfine -N --warmup 1 --runs 3 --export-json "$results/$tree-literal.json" \
    "$build/bench/queldrin-scanner-literal $folder" 2>/dev/null >/dev/null
  for scanner in "$build/queldrin-scanner" "$build/bench/queldrin-scanner-literal"; do
    /usr/bin/time -f '%M' -o "$results/$tree-$(basename "$scanner").rss" "$scanner" "$folder" </dev/null >/dev/null
  done
done

python3 bench/report.py "$results"
