#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a cross-built Windows program under wine: run-under-wine.sh PREFIX PROGRAM [ARGS...]
# PREFIX is a throwaway wine prefix, created on first use. Works without a
# display: console programs only, and no Mono/Gecko installers or menu entries.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$(dirname "$prefix")"
# Tests may start at the same time; only one of them creates the prefix.
# Then one wineserver serves the prefix for the whole suite, staying a minute
# after its last program: left to itself, wine starts a server that ends as
# soon as no program runs, so that on a loaded machine the next test's
# program could meet a server still shutting down. When the server runs
# already, `wineserver -p60` says so and ends (status 2). It gets neither
# the lock (it would hold it as long as it lives) nor the test's output
# (the test would only end with the server).
(
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
        wine wineboot --init >/dev/null 2>&1
        wineserver --wait
    fi
    wineserver -p60 </dev/null >/dev/null 2>&1 9>&- || true
) 9>"$prefix.lock"
exec wine "$@"
