#!/bin/sh
# SPDX-License-Identifier: MIT
# Ctrl-C ends a running `velmora.exe send` through the tool's own way out,
# which closes the adapter: its closing progress line, then the line saying
# how many frames went, and exit code 1 for a count not sent in full.
# (Without the tool's handler the process would end on the spot, wine's
# default handler reporting exit code 0, with neither line.)
# wine turns a SIGINT to the program into the console's CTRL_C_EVENT.
# ctrl_c_test.sh RUNNER PREFIX VELMORA_EXE
set -u
. "$(dirname "$0")/tool_started.sh"
runner=$1 prefix=$2 tool=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
out=$scratch/out err=$scratch/err

# wine takes SIGINT over even in a background job, where the shell ignores it.
VELMORA_EMULATOR= "$runner" "$prefix" "$tool" --emulator send 0:0 123#11 --count 100000 --gap 10 >"$out" 2>"$err" &
pid=$!
wait_for_tool_start "$pid" "$err"
kill -INT "$pid"
wait "$pid"
status=$?
last=$(tr -d '\r' <"$err" | tail -n 1)
progress=$(tr -d '\r' <"$err" | tail -n 2 | head -n 1)

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
[ "$status" -eq 1 ] || fail "exit code $status after Ctrl-C"
printf '%s\n' "$progress" | grep -Eq '^sent [0-9]+/100000 frames on velmora0\.0$' ||
    fail "no closing progress line; stderr: $(cat "$err")"
printf '%s\n' "$last" | grep -Eq '^velmora: interrupted: sent [0-9]+ of 100000 frames on velmora0\.0$' ||
    fail "no line saying how many went; stderr: $(cat "$err")"
[ "$progress" != "sent 100000/100000 frames on velmora0.0" ] || fail "Ctrl-C did not stop the sending"
[ -s "$out" ] && fail "stdout is not empty: $(cat "$out")"
echo "after Ctrl-C: $last"
[ "$failures" -eq 0 ] && echo PASS
exit "$failures"
