#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints the benchmark table from one run's results: medians warm and cold, ratios to the plain
read measured in the same run, peak resident memory, and the kernels' throughput."""
import json
import os
import platform
import sys

TREES = {
    "small": "small (4000 × 1–64 KiB)",
    "large": "large (12 × 1–10 MiB)",
    "mixed": "mixed (program folders)",
    "deep": "deep (1000 levels)",
    "wide": "wide (1,000,000 entries, 2% .exe)",
}


def medians(path):
    with open(path) as stream:
        return [result["median"] for result in json.load(stream)["results"]]


def peak_mib(path):
    with open(path) as stream:
        return int(stream.read().split()[-1]) / 1024


# The kernel benchmark's names as README's table labels them.
KERNEL_LABELS = {
    "dispatched": "chosen at run time",
    "avx2": "AVX2",
    "portable": "portable (64-bit words)",
    "literal": "literal bit text",
}


def cpu_name():
    try:
        with open("/proc/cpuinfo") as stream:
            for line in stream:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def main():
    results = sys.argv[1]
    print(f"Machine: {cpu_name()}, {os.cpu_count()} cores, Linux {platform.release()}")
    print()
    print("| tree | plain read warm | scanner warm | ratio | plain read cold | scanner cold | ratio | scanner peak RSS |")
    print("|---|---|---|---|---|---|---|---|")
    for tree, shown in TREES.items():
        warm_plain, warm_scanner = medians(os.path.join(results, f"{tree}-warm.json"))[:2]
        cold_plain, cold_scanner = medians(os.path.join(results, f"{tree}-cold.json"))[:2]
        rss = peak_mib(os.path.join(results, f"{tree}.rss"))
        print(f"| {shown} | {warm_plain * 1e3:.1f} ms | {warm_scanner * 1e3:.1f} ms | {warm_scanner / warm_plain:.2f} "
              f"| {cold_plain * 1e3:.1f} ms | {cold_scanner * 1e3:.1f} ms | {cold_scanner / cold_plain:.2f} "
              f"| {rss:.1f} MiB |")
    if os.path.exists(os.path.join(results, "small.baseline.rss")):
        print()
        print("The baseline scanner (QUELDRIN_BENCH_BASELINE) in the same runs, against the same plain read:")
        print()
        print("| tree | scanner warm | baseline warm | scanner cold | baseline cold | scanner RSS | baseline RSS |")
        print("|---|---|---|---|---|---|---|")
        for tree, shown in TREES.items():
            warm = medians(os.path.join(results, f"{tree}-warm.json"))
            cold = medians(os.path.join(results, f"{tree}-cold.json"))
            rss = peak_mib(os.path.join(results, f"{tree}.rss"))
            baseline_rss = peak_mib(os.path.join(results, f"{tree}.baseline.rss"))
            print(f"| {shown} | {warm[1] / warm[0]:.2f} | {warm[2] / warm[0]:.2f} | {cold[1] / cold[0]:.2f} "
                  f"| {cold[2] / cold[0]:.2f} | {rss:.1f} MiB | {baseline_rss:.1f} MiB |")
    print()
    with open(os.path.join(results, "kernels.json")) as stream:
        kernels = json.load(stream)["benchmarks"]
    print("| kernel | buffer | throughput |")
    print("|---|---|---|")
    for kernel in kernels:
        if "error_occurred" in kernel and kernel["error_occurred"]:
            continue
        name, size = kernel["name"].split("/")[1:3]
        name = KERNEL_LABELS.get(name, name)
        rate = kernel["bytes_per_second"]
        shown = f"{rate / 1e9:.1f} GB/s" if rate >= 1e9 else f"{rate / 1e6:.1f} MB/s"
        print(f"| {name} | {int(size) // 1024} KiB | {shown} |")


if __name__ == "__main__":
    main()
