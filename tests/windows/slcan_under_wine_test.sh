#!/bin/sh
# SPDX-License-Identifier: MIT
# velmora.exe slcan --listen under wine serves python-can clients on Linux:
# frames from an emulated peer arrive in order, and a frame one client
# sends reaches the other. Ctrl-C ends it with status 0.
# slcan_under_wine_test.sh RUNNER PREFIX VELMORA_EXE
set -u
runner=$1 prefix=$2 tool=$3
scratch=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; rm -rf "$scratch"' EXIT
out=$scratch/out err=$scratch/err

VELMORA_EMULATOR='gen=bus:a0,id:0x123,len:4,rate:200,bitrate:500000' \
    "$runner" "$prefix" "$tool" --emulator slcan 0:1 --listen 127.0.0.1:0 >"$out" 2>"$err" &
pid=$!
waited=0
until grep -q 'slcan on 127.0.0.1:' "$out" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$waited" -ge 1200 ]; then
        echo "FAIL: velmora.exe slcan never listened; stderr: $(cat "$err")"
        exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
done
port=$(tr -d '\r' <"$out" | sed -n 's/^velmora0\.1: slcan on 127\.0\.0\.1:\([0-9]*\)$/\1/p')
/usr/bin/python3 - "$port" <<'PY'
import sys
import can
url = f"socket://127.0.0.1:{sys.argv[1]}"
first = can.Bus(interface="slcan", channel=url, bitrate=500000, sleep_after_open=0)
second = can.Bus(interface="slcan", channel=url, bitrate=500000, sleep_after_open=0)
assert first.get_version(10) == (12, 13)
assert second.get_version(10) == (12, 13)
sequences = []
while len(sequences) < 20:
    message = first.recv(10)
    assert message is not None and message.arbitration_id == 0x123 and message.dlc == 4, message
    sequences.append(int.from_bytes(message.data, "little"))
assert sequences == list(range(sequences[0], sequences[0] + 20)), sequences
first.send(can.Message(arbitration_id=0x1ABCDEF0, is_extended_id=True, data=b"\x01\x02\x03"))
for _ in range(200):
    message = second.recv(10)
    assert message is not None
    if message.arbitration_id == 0x1ABCDEF0:
        assert message.is_extended_id and bytes(message.data) == b"\x01\x02\x03"
        break
else:
    raise AssertionError("the frame the first client sent never reached the second")
first.shutdown()
second.shutdown()
print("python-can: 20 frames in order, and one from client to client")
PY
python_status=$?
kill -INT "$pid"
wait "$pid"
status=$?
failures=0
[ "$python_status" -eq 0 ] || { echo "FAIL: the python-can clients"; failures=1; }
[ "$status" -eq 0 ] || { echo "FAIL: exit code $status after Ctrl-C; stderr: $(cat "$err")"; failures=1; }
[ "$failures" -eq 0 ] && echo PASS
exit "$failures"
