#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Makes the benchmark trees, the same bytes on every run: many small .exe files, a few large
ones, a program-folder-like tree with other files, links and files over the size limit, a tree
1000 folders deep whose paths pass the system's path limit, and a wide one of a million entries."""
import os
import random
import shutil
import sys

# Each tree's own version: a tree whose version changed is made again, the others are kept.
TREE_VERSIONS = {"small": "3", "large": "3", "mixed": "2", "deep": "2", "wide": "2", "wide49": "1", "listing": "1",
                 "empty": "1"}
OLD_MARKER_VERSION = "2"  # the one marker of earlier runs, for every tree at version 2
KIB = 1024
MIB = 1024 * KIB
MAX_SCAN_SIZE = 10 * MIB


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as stream:
        stream.write(content)


def small_tree(root, rng):
    # 10,000 files of 1 to 64 KiB, 100 to a folder.
    for index in range(10000):
        size = rng.randint(1 * KIB, 64 * KIB)
        write(os.path.join(root, f"folder{index // 100:03d}", f"tool{index:05d}.exe"), rng.randbytes(size))


def large_tree(root, rng):
    # 60 files of 1 to 10 MiB, the largest one byte below the size limit.
    sizes = [rng.randint(1 * MIB, MAX_SCAN_SIZE - 1) for _ in range(59)] + [MAX_SCAN_SIZE - 1]
    for index, size in enumerate(sizes):
        write(os.path.join(root, f"pack{index // 10}", f"setup{index:02d}.exe"), rng.randbytes(size))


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


def branching_tree(root, rng, with_exe):
    # Six levels of five subfolders (19,531 folders) of 49 entries each: the subfolders, then other
    # files (empty) and, where with_exe, one .exe of 1 to 16 KiB per folder (2%).
    def fill(folder, depth):
        os.makedirs(folder)
        subfolders = 5 if depth < 6 else 0
        for entry in range(49 - subfolders):
            if with_exe and entry == 0:
                write(os.path.join(folder, f"app{entry:02d}.exe"), rng.randbytes(rng.randint(1 * KIB, 16 * KIB)))
            else:
                os.close(os.open(os.path.join(folder, f"item{entry:02d}.dat"), os.O_WRONLY | os.O_CREAT, 0o644))
        for sub in range(subfolders):
            fill(os.path.join(folder, f"d{sub}"), depth + 1)
    fill(root, 0)


def wide49_tree(root, rng):
    branching_tree(root, rng, True)


def listing_tree(root, rng):
    branching_tree(root, rng, False)


def empty_tree(root, rng):
    # Nothing at all: what starting and ending a run costs.
    os.makedirs(root)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_trees.py FOLDER")
    base = sys.argv[1]
    old_marker = os.path.join(base, ".version")
    old_version = open(old_marker).read() if os.path.exists(old_marker) else None
    if os.path.exists(base) and old_version is None and not any(
            os.path.exists(os.path.join(base, f".{name}.version")) for name in TREE_VERSIONS):
        sys.exit(f"{base} exists and holds other trees; remove it first")
    trees = (("small", small_tree, 1), ("large", large_tree, 2), ("mixed", mixed_tree, 3),
             ("deep", deep_tree, 4), ("wide", wide_tree, 5), ("empty", empty_tree, 6),
             ("wide49", wide49_tree, 7), ("listing", listing_tree, 8))
    for name, make, seed in trees:
        marker = os.path.join(base, f".{name}.version")
        if os.path.exists(marker):
            version = open(marker).read()
        else:
            version = old_version if old_version == OLD_MARKER_VERSION and name != "empty" else None
        if version != TREE_VERSIONS[name]:
            root = os.path.join(base, name)
            if os.path.exists(root):
                shutil.rmtree(root)
            make(root, random.Random(seed))
        with open(marker, "w") as stream:
            stream.write(TREE_VERSIONS[name])
    if old_version is not None:
        os.remove(old_marker)


if __name__ == "__main__":
    main()
