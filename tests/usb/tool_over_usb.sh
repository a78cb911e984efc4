#!/bin/sh
# SPDX-License-Identifier: MIT
# The tool and python-can through the real driver, run by the emulated USB
# host with two adapters whose channels 0 share one bus: list, a dump in one
# process receiving what send and a python-can bus in others sent, and an
# adapter held by one process that another cannot open.
# tool_over_usb.sh VELMORA PYTHON_DIR LIBRARY DRIVER
set -u
velmora=$1 python_dir=$2 library=$3 driver=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$velmora" list >"$scratch/list" 2>&1 || fail "velmora list: $(cat "$scratch/list")"
[ "$(grep -c VM2CH "$scratch/list")" -eq 2 ] || fail "velmora list shows: $(cat "$scratch/list")"

"$velmora" dump 1:0 -n 4 -T 8000 >"$scratch/dump" 2>&1 &
dump=$!
sleep 0.5
"$velmora" list >"$scratch/held" 2>&1
grep -q '^1 ' "$scratch/held" && fail "adapter 1 listed while the dump holds it: $(cat "$scratch/held")"
"$velmora" send 0:0 123#DEADBEEF 124#01 125#02 >"$scratch/send" 2>&1 || fail "velmora send: $(cat "$scratch/send")"
PYTHONPATH=$python_dir VELMORA_LIBRARY=$library VELMORA_DRIVER_LIBRARY=$driver /usr/bin/python3 - >"$scratch/python" 2>&1 <<'PY' || fail "python-can send: $(cat "$scratch/python")"
import can
with can.Bus(interface="velmora", channel="velmora0.0", bitrate=500000) as bus:
    bus.send(can.Message(arbitration_id=0x7A1, is_extended_id=False, data=b"\x42"))
PY
wait $dump || fail "velmora dump exited with $?: $(cat "$scratch/dump")"
for frame in '123   \[4\]  DE AD BE EF' '124   \[1\]  01' '125   \[1\]  02' '7A1   \[1\]  42'; do
    grep -q "velmora1.0  $frame" "$scratch/dump" || fail "the dump lacks $frame: $(cat "$scratch/dump")"
done
[ "$failures" -eq 0 ] && echo "PASS: tool and python-can over the emulated USB adapters"
exit "$failures"
