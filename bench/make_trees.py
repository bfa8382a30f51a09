#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Makes the benchmark trees, the same bytes on every run: many small .exe files, a few large
ones, a program-folder-like tree with other files, links and files over the size limit, a tree
1000 folders deep whose paths pass the system's path limit, and a wide one of a million entries."""
import os
import random
import sys

TREES_VERSION = "2"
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


def write_at(folder, name, content):
    descriptor = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=folder)
    with os.fdopen(descriptor, "wb") as stream:
        stream.write(content)


def deep_tree(root, rng):
    # 1000 levels, each with a .exe of 1 to 64 KiB and a text file; built relative to each
    # folder, since the deeper paths are longer than any path the system takes whole.
    os.makedirs(root)
    folder = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for level in range(1000):
        write_at(folder, f"tool{level:04d}.exe", rng.randbytes(rng.randint(1 * KIB, 64 * KIB)))
        write_at(folder, "notes.txt", b"notes\n")
        os.mkdir("level", dir_fd=folder)
        below = os.open("level", os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
        os.close(folder)
        folder = below
    os.close(folder)


def wide_tree(root, rng):
    # 1000 folders of 1000 entries: 20 .exe files of 1 to 16 KiB, the rest empty other files.
    for index in range(1000):
        folder = os.path.join(root, f"part{index:03d}")
        os.makedirs(folder)
        for entry in range(1000):
            if entry % 50 == 0:
                write(os.path.join(folder, f"app{entry:03d}.exe"), rng.randbytes(rng.randint(1 * KIB, 16 * KIB)))
            else:
                os.close(os.open(os.path.join(folder, f"item{entry:03d}.dat"), os.O_WRONLY | os.O_CREAT, 0o644))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_trees.py FOLDER")
    base = sys.argv[1]
    marker = os.path.join(base, ".version")
    if os.path.exists(marker) and open(marker).read() == TREES_VERSION:
        return
    if os.path.exists(base):
        sys.exit(f"{base} exists and holds other trees; remove it first")
    trees = (("small", small_tree, 1), ("large", large_tree, 2), ("mixed", mixed_tree, 3),
             ("deep", deep_tree, 4), ("wide", wide_tree, 5))
    for name, make, seed in trees:
        make(os.path.join(base, name), random.Random(seed))
    with open(marker, "w") as stream:
        stream.write(TREES_VERSION)


if __name__ == "__main__":
    main()
