# SPDX-License-Identifier: MIT
# The guest's side of the tier-2 test: two adapters played by the gadget on
# dummy_hcd (USB IDs 1a86:5537 and 4348:5537, the driver's default table),
# on one simulated CAN bus, and the real driver library, library and tool
# against them through the kernel's USB stack, with udevd running as on a
# real machine. Each check prints "ok: ..." or "FAIL: ..."; the exit status
# is the number of failures. Time bounds are generous (seconds for what
# takes milliseconds): the machine is emulated in software, on a host that
# may be busy. They tell a hang, not a speed.
. /opt/velmora-tests/adapter_gadgets.sh
TESTS=/opt/velmora-tests
failures=0
pass() { echo "ok: $*"; }
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
check() {  # description command...
    what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
scratch=/tmp/usb-stack
mkdir -p "$scratch"

# The frames of a candump log, numbered by the 4-byte little-endian counter
# `velmora gen -D i` puts in their data: "ID SEQUENCE" per line.
sequences() {
    awk -F'[ #]' '{
        d = $4; v = 0
        for (k = 7; k >= 1; k -= 2) v = v * 256 + index("0123456789ABCDEF", substr(d, k, 1)) * 16 - 16 \
            + index("0123456789ABCDEF", substr(d, k + 1, 1)) - 1
        print $3, v
    }' "$1"
}
# The log's frames of identifier ID are numbered FIRST, FIRST+1, ... without a gap.
consecutive_from() {  # log id first
    sequences "$1" | awk -v id="$2" -v next_seq="$3" '$1 == id { if ($2 != next_seq) bad = 1; next_seq++; n++ }
        END { exit (bad || n == 0) }'
}
count_of() { sequences "$1" | awk -v id="$2" '$1 == id { n++ } END { print n + 0 }'; }
at_least_lines() { [ "$(wc -l <"$1")" -ge "$2" ]; }
count_at_least() { [ "$(count_of "$1" "$2")" -ge "$3" ]; }
channel_on_bus() { gadget_request state "$1" | grep -q " c$2_on_bus=1 "; }
adapters_listed() { [ "$(velmora list 2>/dev/null | grep -c VM2CH)" -eq "$1" ]; }

# Waits for a background process to end within SECONDS; its exit status, or
# 124 (and the process killed) when it did not.
wait_pid() {  # pid seconds
    (
        sleep "$2"
        kill -0 "$1" 2>/dev/null && touch "$scratch/timed-out.$1" && kill -9 "$1"
    ) &
    watchdog=$!
    wait "$1"
    status=$?
    kill "$watchdog" 2>/dev/null
    [ -e "$scratch/timed-out.$1" ] && return 124
    return "$status"
}

# ---- The adapters
gadgets_start "1a86:5537 4348:5537" "adapters=2; bus.lab=0:0,0:1,1:0,1:1" || { echo "FAIL: no gadget"; exit 1; }
/lib/systemd/systemd-udevd --daemon >/run/udevd.log 2>&1
udevadm trigger --action=add --subsystem-match=usb && udevadm settle -t 60
check "both gadget adapters are on the kernel's USB stack at full speed" \
    test "$(cat /sys/bus/usb/devices/1-1/speed) $(cat /sys/bus/usb/devices/2-1/speed)" = "12 12"
check "the gadget answers an identity query through raw libusb on both IDs" \
    sh -c "$TESTS/velmora_usb_probe 1a86:5537 && $TESTS/velmora_usb_probe 4348:5537"

# ---- list: both adapters, in bus order, with the serials their firmware carries
velmora list >"$scratch/list" 2>&1
cat "$scratch/list"
check "velmora list shows adapter 0 (bus 1) and adapter 1 (bus 2) by serial" \
    sh -c "grep -Eq '^0 +QX100000000 +VM2CH +0,1' $scratch/list && grep -Eq '^1 +QX100000001 +VM2CH +0,1' $scratch/list"

# ---- dump in one process, send in another, across the two adapters
velmora dump 1:0 -L -n 3 -T 30000 >"$scratch/dump" 2>&1 &
dump=$!
wait_for 60 channel_on_bus 1 0 || fail "dump did not start channel 1:0"
velmora send 0:0 123#DEADBEEF 12345678#00 7FF#R
sent=$?
wait_pid "$dump" 60
dumped=$?
sed 's/^([0-9.]*) //' "$scratch/dump" >"$scratch/dump.frames"
printf 'velmora1.0 123#DEADBEEF\nvelmora1.0 12345678#00\nvelmora1.0 7FF#R\n' >"$scratch/expected"
check "send on adapter 0 reaches dump on adapter 1: standard, extended and remote frames (send $sent, dump $dumped)" \
    sh -c "[ $sent -eq 0 ] && [ $dumped -eq 0 ] && cmp -s $scratch/expected $scratch/dump.frames"

# ---- unplug mid-stream: the sender's adapter, then the dumping one
velmora dump 1:0 -L >"$scratch/stream" 2>"$scratch/stream.err" &
dump=$!
wait_for 60 channel_on_bus 1 0
velmora gen 0:0 -g 2 -I 100 -L 4 -D i >/dev/null 2>"$scratch/gen.err" &
gen=$!
wait_for 120 at_least_lines "$scratch/stream" 100 || fail "the stream did not flow"
gadget_unplug 0
wait_pid "$gen" 30
gen_status=$?
cat "$scratch/gen.err"
check "gen ends with status 1 once its adapter is unplugged, saying the link failed (status $gen_status)" \
    sh -c "[ $gen_status -eq 1 ] && tail -1 $scratch/gen.err | grep -q '^velmora: sending on velmora0.0 failed after [0-9]* frames: .*link failed'"
sleep 1
before_replug=$(wc -l <"$scratch/stream")
check "the dump on the other adapter saw the stream in order, without a gap, up to the unplug ($before_replug frames)" \
    consecutive_from "$scratch/stream" 100 0
velmora list >"$scratch/list" 2>&1
cat "$scratch/list"
check "with adapter 0 out, index 0 is the adapter on bus 2, which the running dump holds" \
    sh -c "grep -q 'link 0 (bus 2 port 1, 4348:5537): in use' $scratch/list && ! grep -q VM2CH $scratch/list"
gadget_plug 0 && udevadm settle -t 60
velmora list >"$scratch/list" 2>&1
cat "$scratch/list"
check "after the replug adapter 0 answers at index 0 again, and index 1 is the one the dump holds" \
    sh -c "grep -Eq '^0 +QX100000000 ' $scratch/list && grep -q 'link 1 (bus 2 port 1, 4348:5537): in use' $scratch/list"
velmora gen 0:0 -g 2 -I 200 -L 4 -D i -n 50 >/dev/null
gen_status=$?
wait_for 60 count_at_least "$scratch/stream" 200 50
check "the replugged adapter sends again (status $gen_status)" test "$gen_status" -eq 0
check "the running dump receives all 50 frames after the replug, in order" consecutive_from "$scratch/stream" 200 0
check "and not one more" test "$(count_of "$scratch/stream" 200)" -eq 50

velmora gen 0:0 -g 2 -I 300 -L 4 -D i >/dev/null 2>&1 &
gen=$!
wait_for 60 count_at_least "$scratch/stream" 300 1
gadget_unplug 1
sleep 1
kill -INT "$dump"
wait_pid "$dump" 20
dump_status=$?
kill -INT "$gen"
wait_pid "$gen" 20
gen_status=$?
check "a dump whose adapter was pulled out ends on Ctrl-C within 20 s (status $dump_status)" test "$dump_status" -ne 124
check "the sender on the remaining adapter ends on Ctrl-C within 20 s (status $gen_status)" test "$gen_status" -ne 124
check "what the dump printed before the unplug is in order without a gap" consecutive_from "$scratch/stream" 300 0
gadget_plug 1 && udevadm settle -t 60
check "both adapters answer again after the second replug" adapters_listed 2

# ---- the library's lifecycle through the driver
"$TESTS/velmora_vm_lifecycle_tests"
check "the lifecycle tests through the driver pass (close, reopen, exit, racing transmits, stuck writes, unplug)" \
    test $? -eq 0

# ---- the benchmark, briefly, for its own correctness (its figures mean nothing here)
gadget_request configure "bus.a0=0:0,0:1; bus.a1=1:0,1:1" >/dev/null
check "the benchmark's idle figure is measured" "$TESTS/velmora_vm_bench" idle 0.6
check "the benchmark's rate figures are measured through the driver and through the emulator" \
    "$TESTS/velmora_vm_bench" rate 0.3

echo "tier-2 checks: $failures failed"
[ "$failures" -eq 0 ] || { echo "---- gadget log"; cat /run/gadget.log; dmesg | tail -30; }
exit "$failures"
