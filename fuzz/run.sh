#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets and runs each one for a bounded time, starting from the committed
# seeds; what a run finds new goes to a scratch folder, never into the checkout.
# Usage: bash fuzz/run.sh [SECONDS_PER_TARGET]   (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in quoted_form path_syntax kernel name_pattern; do
  mkdir -p "$scratch/$target"
  echo "fuzzing $target for $seconds s"
  build/fuzz/fuzz/${target}_fuzz -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$scratch/" "$scratch/$target" "fuzz/corpus/$target" 2>"$scratch/$target.log" ||
    { tail -n 40 "$scratch/$target.log" >&2; exit 1; }
  grep -E '^stat::number_of_executed_units' "$scratch/$target.log" || true
done
