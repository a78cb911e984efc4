#!/bin/sh
# SPDX-License-Identifier: MIT
# A second Ctrl-C ends velmora.exe at once with exit code 130, even while it
# is stuck in a driver write that never returns: here the open's identity
# query, on an emulated adapter whose writes hang until aborted. The first
# Ctrl-C cannot end that write, so the tool is still running after it.
# second_ctrl_c_test.sh RUNNER PREFIX VELMORA_EXE
set -u
. "$(dirname "$0")/tool_started.sh"
runner=$1 prefix=$2 tool=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
err=$scratch/err

VELMORA_EMULATOR='0.hang_writes=always' "$runner" "$prefix" "$tool" --emulator dump 0:1 >/dev/null 2>"$err" &
pid=$!
wait_for_tool_start "$pid" "$err"
kill -INT "$pid"
sleep 1
if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    echo "FAIL: the first Ctrl-C ended a tool stuck in a hung write (exit code $?)"
    exit 1
fi
kill -INT "$pid"
# Exit 130 within 5 s, or killed and failed.
( sleep 5; kill -KILL "$pid" 2>/dev/null ) &
watchdog=$!
wait "$pid"
status=$?
kill "$watchdog" 2>/dev/null
if [ "$status" -ne 130 ]; then
    echo "FAIL: exit code $status after the second Ctrl-C; stderr: $(cat "$err")"
    exit 1
fi
echo PASS
