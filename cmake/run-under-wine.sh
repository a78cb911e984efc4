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
(
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
        wine wineboot --init >/dev/null 2>&1
        wineserver --wait
    fi
) 9>"$prefix.lock"
exec wine "$@"
