#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints the benchmark table from one run's results: medians warm and cold, ratios to the plain
read measured in the same run, peak resident memory, and the kernels' throughput."""
import json
import os
import platform
import sys

TREES = {
    "small": "small (10,000 × 1–64 KiB)",
    "large": "large (60 × 1–10 MiB)",
    "mixed": "mixed (program folders)",
    "deep": "deep (1000 levels)",
    "wide": "wide (1,000,000 entries, 2% .exe)",
    "wide49": "wide (20,000 folders of 49, 2% .exe)",
    "listing": "listing only (957,000 entries, no .exe)",
}


# The targets: the scanner's median over the plain read's, warm and cold.
TARGETS = {
    "small": (0.25, 0.4),
    "large": (0.05, 0.06),
    "mixed": (0.10, 0.18),
    "deep": (0.7, 0.45),
    "wide": (0.4, 0.35),
    "wide49": (None, None),
    "listing": (None, None),
}

# Against the best this machine does on the same bytes (../shared/bench/limit.c, the fastest of its
# builds in the same run): the scanner's median over the limit's, warm and cold.
LIMIT_TARGETS = {
    "small": (1.2, 1.2),
    "large": (1.2, 1.5),
    "mixed": (1.3, 1.5),
    "deep": (1.3, 1.3),
    "wide": (None, None),
    "wide49": (1.5, 1.3),
    "listing": (1.5, None),
}
DEVICE_BYTES_TARGET = 1.2  # the device's bytes of a cold run over the bytes the scan needs
PROCESSOR_TIME_TARGET = 1.5  # user plus system time, over the plain read's
ONE_CORE_TARGET = 1.0        # on one processor, over the plain read's median: it reads at most 50,001 bytes a file
EMPTY_FOLDER_TARGET = 2.0    # a run over an empty folder, over an empty C program's
PEAK_RSS_TARGET_MIB = 8.0
JSON_TARGET = 1.2            # --format=json over the dialogue, on the mixed tree warm


def medians(path):
    with open(path) as stream:
        return [result["median"] for result in json.load(stream)["results"]]


def processor_times(path):
    with open(path) as stream:
        return [result["user"] + result["system"] for result in json.load(stream)["results"]]


def shown_ratio(ratio, target):
    if target is None:
        return f"{ratio:.3f}"
    return f"{ratio:.3f} ({'met' if ratio <= target else 'missed'}: <= {target})"


def limit_count(results):
    path = os.path.join(results, "limits")
    if not os.path.exists(path):
        return 0
    return len([line for line in open(path) if line.strip()])


# What a run with workers may hold beyond the same run on one processor.
RSS_BEYOND_ONE_PROCESSOR_MIB = 8.0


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
    print("| tree | plain read warm | scanner warm | ratio | plain read cold | scanner cold | ratio | scanner peak RSS "
          "| the same on one processor |")
    print("|---|---|---|---|---|---|---|---|---|")
    for tree, shown in TREES.items():
        warm_plain, warm_scanner = medians(os.path.join(results, f"{tree}-warm.json"))[:2]
        cold_plain, cold_scanner = medians(os.path.join(results, f"{tree}-cold.json"))[:2]
        rss = peak_mib(os.path.join(results, f"{tree}.rss"))
        one_core_rss = peak_mib(os.path.join(results, f"{tree}.one-core.rss"))
        warm_target, cold_target = TARGETS[tree]
        print(f"| {shown} | {warm_plain * 1e3:.1f} ms | {warm_scanner * 1e3:.1f} ms "
              f"| {shown_ratio(warm_scanner / warm_plain, warm_target)} "
              f"| {cold_plain * 1e3:.1f} ms | {cold_scanner * 1e3:.1f} ms "
              f"| {shown_ratio(cold_scanner / cold_plain, cold_target)} "
              f"| {rss:.1f} MiB ({'met' if rss < PEAK_RSS_TARGET_MIB else 'missed'}: < {PEAK_RSS_TARGET_MIB:.0f}) "
              f"| {one_core_rss:.1f} MiB ({'met' if rss <= one_core_rss + RSS_BEYOND_ONE_PROCESSOR_MIB else 'missed'}: "
              f"within {RSS_BEYOND_ONE_PROCESSOR_MIB:.0f}) |")
    print()
    print("Processor time (user plus system, means) over the plain read's, and the median on one processor:")
    print()
    print("| tree | processor time warm | processor time cold | one processor |")
    print("|---|---|---|---|")
    for tree, shown in TREES.items():
        warm_plain, warm_scanner = processor_times(os.path.join(results, f"{tree}-warm.json"))[:2]
        cold_plain, cold_scanner = processor_times(os.path.join(results, f"{tree}-cold.json"))[:2]
        one_plain, one_scanner = medians(os.path.join(results, f"{tree}-one-core.json"))[:2]
        print(f"| {shown} | {shown_ratio(warm_scanner / warm_plain, PROCESSOR_TIME_TARGET)} "
              f"| {shown_ratio(cold_scanner / cold_plain, PROCESSOR_TIME_TARGET)} "
              f"| {shown_ratio(one_scanner / one_plain, ONE_CORE_TARGET)} |")
    print()
    empty_program, empty_scan = medians(os.path.join(results, "empty.json"))[:2]
    print(f"An empty folder: {empty_scan * 1e3:.2f} ms against {empty_program * 1e3:.2f} ms for an empty C program, "
          f"{shown_ratio(empty_scan / empty_program, EMPTY_FOLDER_TARGET)}.")
    if os.path.exists(os.path.join(results, "json.json")):
        dialogue, json_lines = medians(os.path.join(results, "json.json"))[:2]
        print(f"--format=json on the mixed tree, warm: {json_lines * 1e3:.2f} ms against {dialogue * 1e3:.2f} ms for the "
              f"dialogue, {shown_ratio(json_lines / dialogue, JSON_TARGET)}.")
    print()
    if os.path.exists(os.path.join(results, "small.baseline.rss")):
        print()
        print("The baseline scanner (QUELDRIN_BENCH_BASELINE) in the same runs, against the same plain read:")
        print()
        print("| tree | scanner warm | baseline warm | scanner cold | baseline cold "
              "| scanner processor time warm, cold | baseline processor time warm, cold | scanner RSS | baseline RSS |")
        print("|---|---|---|---|---|---|---|---|---|")
        for tree, shown in TREES.items():
            warm = medians(os.path.join(results, f"{tree}-warm.json"))
            cold = medians(os.path.join(results, f"{tree}-cold.json"))
            if len(warm) < 3:
                continue
            warm_time = processor_times(os.path.join(results, f"{tree}-warm.json"))
            cold_time = processor_times(os.path.join(results, f"{tree}-cold.json"))
            rss = peak_mib(os.path.join(results, f"{tree}.rss"))
            baseline_rss = peak_mib(os.path.join(results, f"{tree}.baseline.rss"))
            print(f"| {shown} | {warm[1] / warm[0]:.3f} | {warm[2] / warm[0]:.3f} | {cold[1] / cold[0]:.3f} "
                  f"| {cold[2] / cold[0]:.3f} "
                  f"| {warm_time[1] / warm_time[0]:.2f}, {cold_time[1] / cold_time[0]:.2f} "
                  f"| {warm_time[2] / warm_time[0]:.2f}, {cold_time[2] / cold_time[0]:.2f} "
                  f"| {rss:.1f} MiB | {baseline_rss:.1f} MiB |")
    limits = limit_count(results)
    if limits:
        print()
        print("Against the limit (../shared/bench/limit.c at 4, 8 and every usable processor, plain and with exact "
              "reads: the fastest of them in the same run), and the device's bytes of one cold run over the bytes "
              "the scan needs:")
        print()
        print("| tree | scanner / limit warm | scanner / limit cold | device bytes / needed |")
        print("|---|---|---|---|")
        for tree, shown in TREES.items():
            warm = medians(os.path.join(results, f"{tree}-warm.json"))
            cold = medians(os.path.join(results, f"{tree}-cold.json"))
            warm_target, cold_target = LIMIT_TARGETS[tree]
            device = "-"
            device_path = os.path.join(results, f"{tree}.device")
            if os.path.exists(device_path):
                read_kib, needed_kib = (int(field) for field in open(device_path).read().split())
                if needed_kib > 0:
                    target = DEVICE_BYTES_TARGET if tree in ("large", "mixed") else None
                    device = f"{read_kib / 1024:.1f} / {needed_kib / 1024:.1f} MiB, " + shown_ratio(read_kib / needed_kib, target)
            print(f"| {shown} | {shown_ratio(warm[1] / min(warm[-limits:]), warm_target)} "
                  f"| {shown_ratio(cold[1] / min(cold[-limits:]), cold_target)} | {device} |")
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
