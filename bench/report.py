#!/usr/bin/env python3
"""Prints the benchmark table from one run's results: medians, ratios to the plain read measured
in the same run, peak resident memory, and the kernels' throughput."""
import json
import os
import platform
import sys


def medians(path):
    with open(path) as stream:
        return [result["median"] for result in json.load(stream)["results"]]


def peak_mib(path):
    with open(path) as stream:
        return int(stream.read().split()[-1]) / 1024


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
    print("| tree | plain read | scanner | ratio | find + cat | ratio | literal scorer | ratio | scanner peak RSS | literal peak RSS |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for tree in ("small", "large", "mixed"):
        plain, scanner, find = medians(os.path.join(results, f"{tree}.json"))
        (literal,) = medians(os.path.join(results, f"{tree}-literal.json"))
        rss = peak_mib(os.path.join(results, f"{tree}-queldrin-scanner.rss"))
        literal_rss = peak_mib(os.path.join(results, f"{tree}-queldrin-scanner-literal.rss"))
        print(f"| {tree} | {plain * 1e3:.1f} ms | {scanner * 1e3:.1f} ms | {scanner / plain:.2f} "
              f"| {find * 1e3:.1f} ms | {find / plain:.2f} | {literal * 1e3:.0f} ms | {literal / plain:.0f} "
              f"| {rss:.1f} MiB | {literal_rss:.1f} MiB |")
    print()
    with open(os.path.join(results, "kernels.json")) as stream:
        kernels = json.load(stream)["benchmarks"]
    print("| kernel | buffer | throughput |")
    print("|---|---|---|")
    for kernel in kernels:
        if "error_occurred" in kernel and kernel["error_occurred"]:
            continue
        name, size = kernel["name"].split("/")[1:3]
        rate = kernel["bytes_per_second"]
        shown = f"{rate / 1e9:.1f} GB/s" if rate >= 1e9 else f"{rate / 1e6:.1f} MB/s"
        print(f"| {name} | {int(size) // 1024} KiB | {shown} |")


if __name__ == "__main__":
    main()
