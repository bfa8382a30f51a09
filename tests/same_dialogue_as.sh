#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The plain run of one build against another's, byte for byte (standard output, standard error and
# the status), over trees with every kind of entry the dialogue reports on: that what a newer build
# adds beside the plain dialogue changes nothing of it.
# Usage: tests/same_dialogue_as.sh OTHER_SCANNER THIS_SCANNER
set -euo pipefail
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work"; rm -rf "$work"' EXIT
chmod 755 "$work"
# Copies the unprivileged user can run wherever the builds are (a clone in a folder of mode 0700).
mkdir "$work/programs"
cp "$1" "$work/programs/other"
cp "$2" "$work/programs/this"
other=$work/programs/other
this=$work/programs/this

python3 - "$work/trees" <<'PYTHON'
import os, random, sys
root = sys.argv[1]
random.seed(20)
sizes = [0, 2, 12500, 12501, 30000, 50000, 50001, 70000]
names = ['a', 'b', 'c', 'weird\nBAD FILE.\n', 'q"uote\\', 'r\u202egpj', 'caf\u00e9']
for tree in range(3):
    base = os.path.join(root, 't%d' % tree)
    for i in range(200):
        parts = [random.choice(names) for _ in range(random.randrange(4))]
        folder = os.path.join(base, *parts)
        os.makedirs(folder, exist_ok=True)
        name = 'f%d%s' % (i, random.choice(['.exe', '.exe', '.EXE', '.txt', '.exe.', '']))
        size = random.choice(sizes)
        byte = random.choice([0xAA, 0xFF, None])
        data = bytes([byte]) * size if byte is not None else random.randbytes(size)
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)
    os.symlink('f1.exe', os.path.join(base, 'link.exe'))
    os.symlink('.', os.path.join(base, 'up'))
    os.mkfifo(os.path.join(base, 'fifo.exe'))
    os.makedirs(os.path.join(base, 'bytes'), exist_ok=True)
    with open(os.path.join(base.encode(), b'bytes', b'lone\xff\x9b.exe'), 'wb') as f:
        f.write(b'MZ')
# Failures that end a run: a folder that cannot be listed, a file that cannot be opened or read.
os.makedirs(os.path.join(root, 't1', 'shut'), exist_ok=True)
os.chmod(os.path.join(root, 't1', 'shut'), 0)
with open(os.path.join(root, 't2', 'locked.exe'), 'wb') as f:
    f.write(b'MZ')
os.chmod(os.path.join(root, 't2', 'locked.exe'), 0)
os.symlink('/proc/self/mem', os.path.join(root, 't0', 'mem.exe'))
PYTHON
chmod -R a+rX "$work" 2>/dev/null || true
chmod 0 "$work/trees/t1/shut" "$work/trees/t2/locked.exe"

as_user() {
  if [ "$(id -u)" -eq 0 ]; then setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; else "$@"; fi
}
differences=0
for tree in t0 t1 t2; do
  for input in 'C\n' '' "$work/trees/$tree"'\nC\n'; do
    for arguments in "$work/trees/$tree" ""; do
      [ -z "$arguments" ] && [ "$input" = 'C\n' ] && continue
      run() {
        local status=0
        printf "$input" | as_user "$1" $arguments >"$2.out" 2>"$2.err" || status=$?
        echo "$status" >"$2.status"
      }
      run "$other" "$work/other"
      run "$this" "$work/this"
      for stream in out err status; do
        if ! cmp -s "$work/other.$stream" "$work/this.$stream"; then
          echo "different $stream: $tree, arguments '$arguments', input '$input'" >&2
          differences=$((differences + 1))
        fi
      done
    done
  done
done
[ "$differences" -eq 0 ] && echo "the plain dialogue is the same in every byte"
exit "$differences"
