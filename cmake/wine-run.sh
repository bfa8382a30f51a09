#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a Windows program of the build under Wine, in a throwaway prefix inside the build folder.
# The first call readies the prefix and starts a persistent Wine server with no pipes of ours:
# Wine's services inherit the standard streams of the process that starts them, and a test run
# would otherwise wait for them forever. `cmake/wine-run.sh --stop` ends the server.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX=${QUELDRIN_WINE_PREFIX:-$here/../build/windows/wine-prefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono or Gecko install prompts
# Linux names reach Wine intact; Wine takes its code pages from this locale's language, so a test
# may ask for another (QUELDRIN_WINE_LOCALE=ja_JP.UTF-8 with LOCPATH naming where it was made
# gives the ANSI code page 932).
export LC_ALL=${QUELDRIN_WINE_LOCALE:-C.UTF-8}

if [ "${1:-}" = --stop ]; then
  wineserver -k 2>/dev/null || true
  exit 0
fi

mkdir -p "$WINEPREFIX"
{
  flock 9
  # The persistent server comes first, so that every later program, wineboot's own included,
  # runs under it: a server that wineboot started itself would end a few seconds after its last
  # program, and a program starting just then could fail. Nothing started here may hold the
  # lock's descriptor, or the next call would wait for ever.
  started_server=false
  if wineserver -p </dev/null >/dev/null 2>&1 9>&-; then started_server=true; fi
  # The server writes the registry files only when it saves, which a persistent server may not do
  # for a long while, so the prefix is marked ready by a file of our own.
  ready="$WINEPREFIX/.queldrin-ready"
  if [ ! -f "$ready" ]; then
    if ! wineboot -i </dev/null >"$WINEPREFIX.boot.log" 2>&1 9>&-; then
      echo "wine-run.sh: wineboot -i failed in $WINEPREFIX:" >&2
      cat "$WINEPREFIX.boot.log" >&2
      exit 125
    fi
    touch "$ready"
  elif $started_server; then
    # A new server starts the prefix's services with the first program: one with no pipes.
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
} 9>"$WINEPREFIX.lock"

exec wine "$@"
