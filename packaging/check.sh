#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes every package the README names and checks each one is usable: the manual page is clean
# roff, `cmake --install` lays out the files, the .deb passes lintian, installs, runs from the
# installed path, has its manual page found by man and removes cleanly, and the zip's .exe runs
# under Wine. Installs and removes a system package, so it is meant for CI and other throwaway
# machines: run it as root from the project folder.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "packaging/check.sh: $*" >&2; exit 1; }

# A small tree with one bad and one good file: the summary is known.
mkdir -p "$work/tree/sub"
printf 'MZ' >"$work/tree/sub/bad.exe"
head -c 50001 /dev/zero | tr '\0' '\252' >"$work/tree/good.exe"
expect_summary() {
  grep -qE '(^|>)2 TOTAL FILES SCANNED:$' <<<"$1" && grep -q '^1 BAD FILES IN TOTAL' <<<"$1" \
    || fail "unexpected output of $2: $1"
}

cmake --workflow --preset package >/dev/null

# The manual page, as built, without a single roff warning.
warnings=$(groff -ww -z -man build/default/queldrin-scanner.1 2>&1)
[ -z "$warnings" ] || fail "the manual page has roff warnings: $warnings"
# As man shows it: the JSON lines come out whole, quotes and all (roff takes quotes inside a
# macro's arguments as its own, which groff -ww does not catch).
rendered=$(MANWIDTH=200 man -l build/default/queldrin-scanner.1 2>/dev/null | col -b)
for line in '{"path": "/srv/tools/setup.exe", "verdict": "bad", "bytes_read": 2, "score": 17}' \
            '{"error": "cannot open", "operation": "open", "path": "/srv/tools/shut.exe", "message": "Permission denied", "errno": "EACCES"}' \
            '"score_final": false' '"interrupted": "SIGINT"' "jq -r 'select(.verdict == \"bad\") | .path' report.jsonl"; do
  grep -qF -- "$line" <<<"$rendered" || fail "the rendered manual page lacks: $line"
done

# The completion, driven as bash drives it. Bash splits a word at the "=" where COMP_WORDBREAKS
# holds it, as by default, so "--format=j" comes as the words --format, = and j. Each case gives the
# words, then what is offered, and after a "|" the compopt options asked for (-o filenames only for
# folders: for an option it would escape the "=").
complete_words() {
  bash -c 'source packaging/queldrin-scanner.bash-completion
    asked=""; compopt() { asked+="${asked:+ }$*"; }
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _queldrin_scanner; echo "${COMPREPLY[*]}|$asked"' _ "$@"
}
expect_completion() {
  local expected=$1
  shift
  local offered
  offered=$(complete_words queldrin-scanner "$@")
  [ "$offered" = "$expected" ] || fail "completing '$*' offers '$offered', not '$expected'"
}
expect_completion "json dialogue|" --format =
expect_completion "json|" --format = j
expect_completion "json dialogue|" --format ""
expect_completion "json|" --format j
expect_completion "--format=json|" --format=j
expect_completion "--exclude=|-o nospace" --ex
expect_completion "|" --exclude = ""
expect_completion "--keep-going|" --keep
expect_completion "$work/tree|-o filenames" --keep-going "$work/tr"
expect_completion "$work/tree|-o filenames" -- "$work/tr"
expect_completion "$work/tree|-o filenames" "$work/tr"

# cmake --install into a fresh prefix.
cmake --install build/default --prefix "$work/prefix" >/dev/null
for installed in bin/queldrin-scanner share/man/man1/queldrin-scanner.1.gz \
                 share/doc/queldrin-scanner/copyright share/bash-completion/completions/queldrin-scanner; do
  [ -f "$work/prefix/$installed" ] || fail "cmake --install did not install $installed"
done

[ ! -e "$work/prefix/LICENSE.txt" ] || fail "cmake --install laid the licence text at the prefix's top"

deb=(build/default/queldrin-scanner_*_*.deb)
[ -f "${deb[0]}" ] || fail "no .deb was made"
tgz=(build/default/queldrin-scanner-*-Linux.tar.gz)
[ -f "${tgz[0]}" ] || fail "no .tar.gz was made"
# The licence: its text in the .tar.gz, and in the .deb only as the copyright file's pointer.
# grep reads every line (no -q): under pipefail, a grep that quits early fails the pipeline's writer.
tar tzf "${tgz[0]}" | grep -x 'queldrin-scanner-[^/]*-Linux/LICENSE.txt' >/dev/null || fail "the .tar.gz has no LICENSE.txt"
if dpkg-deb -c "${deb[0]}" | grep 'LICENSE' >/dev/null; then fail "the .deb carries a licence text of its own"; fi
grep -qx 'License: Apache-2.0' packaging/copyright || fail "the copyright file names no licence"
lintian --fail-on error,warning "${deb[0]}"
# Built hardened as Debian builds its packages: no hardening tag, even among the pedantic ones.
tags=$(lintian -I --pedantic "${deb[0]}" 2>/dev/null | grep -E 'hardening|unneeded-section' || true)
[ -z "$tags" ] || fail "lintian finds the program not hardened: $tags"

# Installed from the package, run from the installed path, found by man, removed again.
DEBIAN_FRONTEND=noninteractive apt-get install -y "./${deb[0]}" >/dev/null
output=$(/usr/bin/queldrin-scanner "$work/tree" <<<C) || fail "the installed scanner failed"
expect_summary "$output" "the installed scanner"
version=$(/usr/bin/queldrin-scanner --version) || fail "the installed scanner does not answer --version"
[ "$version" = "queldrin-scanner $(sed -n 's/^project(queldrin_scanner VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ] \
  || fail "--version says: $version"
[ "$(man -w queldrin-scanner)" = /usr/share/man/man1/queldrin-scanner.1.gz ] \
  || fail "man does not find the installed page"
man queldrin-scanner 2>/dev/null | grep 'EXIT STATUS' >/dev/null || fail "man does not show the page"
# The completion bash finds for the installed program offers its options.
completion=$(bash -c 'source /usr/share/bash-completion/completions/queldrin-scanner
  COMP_WORDS=(queldrin-scanner --keep); COMP_CWORD=1; _queldrin_scanner; echo "${COMPREPLY[*]}"') \
  || fail "the bash completion does not load"
[ "$completion" = "--keep-going" ] || fail "the bash completion offers: $completion"
DEBIAN_FRONTEND=noninteractive apt-get remove -y queldrin-scanner >/dev/null
[ ! -e /usr/bin/queldrin-scanner ] && [ ! -e /usr/share/man/man1/queldrin-scanner.1.gz ] \
  || fail "removing the package left its files"

# The Windows zip, unpacked and its .exe run once under Wine.
trap 'cmake/wine-run.sh --stop; rm -rf "$work"' EXIT
cmake --workflow --preset windows-package >/dev/null
zip=(build/windows/queldrin-scanner-*-windows-x64.zip)
mkdir "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$OLDPWD/${zip[0]}")
[ -f "$work/zip/how-to-run.txt" ] || fail "the zip has no how-to-run.txt"
[ -f "$work/zip/LICENSE.txt" ] || fail "the zip has no LICENSE.txt"
output=$(cmake/wine-run.sh "$work/zip/queldrin-scanner.exe" "Z:${work//\//\\}\\tree" <<<C | tr -d '\r') \
  || fail "the zip's scanner failed under Wine"
expect_summary "$output" "the zip's scanner"
echo "packaging/check.sh: every package checked"
