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
# already, `wineserver -p60` says so and ends (status 2). A new server's
# own services (services.exe and the rest) live as long as the server and
# take the standard streams of the program that started them, so a first
# program of their own starts them: neither they nor the server get the lock
# (they would hold it as long as they live) or a test's output (the test
# would only end with them).
(
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
        wine wineboot --init >/dev/null 2>&1
        wineserver --wait
    fi
    if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
        # Only the services' start: its own status is no test's, and under
        # set -e a failure here would end the test before it ran.
        wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
    fi
) 9>"$prefix.lock"
exec wine "$@"
