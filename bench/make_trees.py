#!/usr/bin/env python3
"""Makes the benchmark trees, the same bytes on every run: many small .exe files, a few large
ones, and a program-folder-like tree with other files, links and files over the size limit."""
import os
import random
import sys

TREES_VERSION = "1"
KIB = 1024
MIB = 1024 * KIB
MAX_SCAN_SIZE = 10 * MIB


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as stream:
        stream.write(content)


def small_tree(root, rng):
    # 4000 files of 1 to 64 KiB, 100 to a folder.
    for index in range(4000):
        size = rng.randint(1 * KIB, 64 * KIB)
        write(os.path.join(root, f"folder{index // 100:02d}", f"tool{index:04d}.exe"), rng.randbytes(size))


def large_tree(root, rng):
    # 12 files of 1 to 10 MiB, the largest one byte below the size limit.
    sizes = [rng.randint(1 * MIB, MAX_SCAN_SIZE - 1) for _ in range(11)] + [MAX_SCAN_SIZE - 1]
    for index, size in enumerate(sizes):
        write(os.path.join(root, f"pack{index // 4}", f"setup{index:02d}.exe"), rng.randbytes(size))


def mixed_tree(root, rng):
    # Applications with binaries, libraries, data and text; links to files and to folders;
    # names that are not selected; files at and above the size limit.
    for app in range(40):
        app_root = os.path.join(root, "Program Files", f"Vendor{app % 7}", f"App{app:02d}")
        for index in range(rng.randint(3, 12)):
            write(os.path.join(app_root, "bin", f"prog{index}.exe"), rng.randbytes(rng.randint(2 * KIB, 2 * MIB)))
        for index in range(rng.randint(5, 15)):
            write(os.path.join(app_root, "bin", f"lib{index}.dll"), rng.randbytes(rng.randint(4 * KIB, 256 * KIB)))
        for index in range(rng.randint(5, 30)):
            write(os.path.join(app_root, "share", "res", f"data{index}.dat"), rng.randbytes(rng.randint(1, 64 * KIB)))
        write(os.path.join(app_root, "README.txt"), b"read me\n" * rng.randint(1, 500))
        write(os.path.join(app_root, "bin", "UNINSTALL.EXE"), rng.randbytes(20 * KIB))
        os.symlink("bin/prog0.exe", os.path.join(app_root, "launch.exe"))
        os.symlink("bin", os.path.join(app_root, "bin-link"))
    big = os.path.join(root, "Program Files", "Installers")
    write(os.path.join(big, "at_limit.exe"), rng.randbytes(MAX_SCAN_SIZE))
    write(os.path.join(big, "over_limit.exe"), rng.randbytes(MAX_SCAN_SIZE + MIB))
    write(os.path.join(big, "below_limit.exe"), rng.randbytes(MAX_SCAN_SIZE - 1))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_trees.py FOLDER")
    base = sys.argv[1]
    marker = os.path.join(base, ".version")
    if os.path.exists(marker) and open(marker).read() == TREES_VERSION:
        return
    if os.path.exists(base):
        sys.exit(f"{base} exists and holds other trees; remove it first")
    for name, make, seed in (("small", small_tree, 1), ("large", large_tree, 2), ("mixed", mixed_tree, 3)):
        make(os.path.join(base, name), random.Random(seed))
    with open(marker, "w") as stream:
        stream.write(TREES_VERSION)


if __name__ == "__main__":
    main()
