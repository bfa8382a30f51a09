#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Times the Windows scanner under Wine against the plain single-threaded Win32 read of the same
# files (bench/plain_read_windows.c), in one hyperfine run, on a tree of 2,000 folders of 49
# entries (one .exe of 1 to 16 KiB in each, the rest empty), warm; prints the means and ratios.
# The scanner runs with --format=json, so that the screen clear is out of the picture.
# Usage: bash bench/wine_run.sh [FOLDER_FOR_THE_TREE]   (default: build/windows/bench-tree)
# With QUELDRIN_WINE_BASELINE=PATH_TO_ANOTHER_SCANNER_EXE, that one is timed in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v hyperfine >/dev/null || { echo "bench/wine_run.sh needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
cmake --preset windows >/dev/null
cmake --build --preset windows --target queldrin-scanner >/dev/null
build=build/windows
x86_64-w64-mingw32-gcc -O3 -municode -o "$build/plain_read_windows.exe" bench/plain_read_windows.c
tree=$(realpath -m "${1:-$build/bench-tree}")

if [ ! -f "$tree/.version-1" ]; then
  rm -rf "$tree"
  python3 - "$tree" <<'PYTHON'
import os, random, sys
root, rng = sys.argv[1], random.Random(9)
for group in range(40):
    for leaf in range(50):
        folder = os.path.join(root, f"g{group:02d}", f"d{leaf:02d}")
        os.makedirs(folder)
        with open(os.path.join(folder, "app.exe"), "wb") as stream:
            stream.write(rng.randbytes(rng.randint(1024, 16 * 1024)))
        for entry in range(48):
            open(os.path.join(folder, f"item{entry:02d}.dat"), "wb").close()
open(os.path.join(root, ".version-1"), "w").close()
PYTHON
fi

windows_tree="Z:$tree"  # Wine shows the Linux root as drive Z:, and Win32 takes / as a separator
commands=("cmake/wine-run.sh $build/plain_read_windows.exe $windows_tree"
          "cmake/wine-run.sh $build/queldrin-scanner.exe --format=json $windows_tree")
[ -n "${QUELDRIN_WINE_BASELINE:-}" ] && commands+=("cmake/wine-run.sh $QUELDRIN_WINE_BASELINE --format=json $windows_tree")
results=$build/wine-bench.json
cmake/wine-run.sh "$build/plain_read_windows.exe" "$windows_tree" >/dev/null  # the server up, the pages cached
# Every file of the tree scores as bad, so the scanner's status is 1: the run is checked once
# here, and hyperfine takes that status.
summary=$(cmake/wine-run.sh "$build/queldrin-scanner.exe" --format=json "$windows_tree" | tail -n 1 || true)
case $summary in *'"files_scanned": 2000,'*'"failures": 0,'*) ;; *) echo "unexpected: $summary" >&2; exit 1 ;; esac
hyperfine -N -i --warmup 2 --runs "${QUELDRIN_WINE_RUNS:-10}" --export-json "$results" "${commands[@]}" >/dev/null 2>&1
python3 - "$results" <<'PYTHON'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
plain = results[0]["mean"]
names = ["plain Win32 read", "scanner", "baseline scanner"]
for name, result in zip(names, results):
    print(f"{name}: {result['mean'] * 1000:.0f} ms ± {result['stddev'] * 1000:.0f}, "
          f"ratio {result['mean'] / plain:.3f}")
PYTHON
