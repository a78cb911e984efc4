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
RULE=$TESTS/70-velmora.rules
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
wait_pid "$dump" 30
dump_status=$?
cat "$scratch/stream.err"
check "a dump whose adapter is pulled out ends by itself with status 1, saying it is gone (status $dump_status)" \
    sh -c "[ $dump_status -eq 1 ] && grep -q 'adapter 1 is gone' $scratch/stream.err"
check "what the dump printed before the unplug is in order without a gap" consecutive_from "$scratch/stream" 300 0
kill -INT "$gen"
wait_pid "$gen" 20
gen_status=$?
check "the sender on the remaining adapter ends on Ctrl-C (status $gen_status)" test "$gen_status" -eq 0
gadget_plug 1 && udevadm settle -t 60
check "both adapters answer again after the second replug" adapters_listed 2

# ---- dump -D waits for its adapter to come back and goes on
velmora dump 1:0 -D -L >"$scratch/reopened" 2>"$scratch/reopened.err" &
dump=$!
wait_for 60 channel_on_bus 1 0
gadget_unplug 1
wait_for 30 grep -q 'waiting for it to come back' "$scratch/reopened.err"
gadget_plug 1 && udevadm settle -t 60
wait_for 60 grep -q 'adapter 1 is back' "$scratch/reopened.err"
velmora gen 0:0 -g 2 -I 400 -L 4 -D i -n 50 >/dev/null
wait_for 60 count_at_least "$scratch/reopened" 400 50
kill -INT "$dump"
wait_pid "$dump" 20
dump_status=$?
cat "$scratch/reopened.err"
check "dump -D says its adapter is gone, then back, and ends on Ctrl-C (status $dump_status)" \
    sh -c "[ $dump_status -eq 0 ] && grep -q 'adapter 1 is gone.*waiting for it to come back' $scratch/reopened.err &&
        grep -q 'adapter 1 is back' $scratch/reopened.err"
check "dump -D receives the 50 frames sent after the replug, in order" consecutive_from "$scratch/reopened" 400 0
check "and not one more" test "$(count_of "$scratch/reopened" 400)" -eq 50

# ---- permissions: an ordinary user, without and with the udev rule. udevd
# applies the rule as on a real machine; what a seat manager would do for
# TAG+="uaccess" (an ACL for the logged-in user) is not there, so the tag is
# checked on the device and the access through group plugdev.
as_user() { su -s /bin/sh "$1" -c "$2"; }
adapter_nodes() {  # the device nodes of the adapters (vendor 1a86 or 4348)
    for node in $(find /dev/bus/usb -type c); do
        case "$(cat "/sys$(udevadm info --query=path --name="$node")/idVendor")" in
        1a86 | 4348) echo "$node" ;;
        esac
    done
}
echo "other:x:1001:1001:other:/tmp:/bin/sh" >>/etc/passwd
echo "other:x:1001:" >>/etc/group
sed -i 's/^plugdev:x:46:$/plugdev:x:46:user/' /etc/group
nodes=$(adapter_nodes)
check "two adapter nodes: $(echo $nodes)" test "$(echo "$nodes" | wc -w)" -eq 2
for node in $nodes; do
    check "without the rule $node is root's and no one else may write it" test "$(stat -c '%U %G %a' "$node")" = "root root 664"
done
as_user user "velmora list" >"$scratch/user-list" 2>&1
user_status=$?
cat "$scratch/user-list"
check "without the rule an ordinary user in plugdev cannot open the adapters (status $user_status)" \
    sh -c "[ $user_status -ne 0 ] && ! grep -q VM2CH $scratch/user-list"
as_user user "velmora dump 0:0 -n 1 -T 100" >"$scratch/user-dump" 2>&1
cat "$scratch/user-dump"
check "the dump's one line says there is no permission, naming the rule and how to install it" \
    sh -c "[ \$(grep -c . $scratch/user-dump) -eq 1 ] && grep 'no permission on /dev/bus/usb/' $scratch/user-dump |
        grep -q 'sudo cp .*70-velmora.rules.* /etc/udev/rules.d/ && sudo udevadm control --reload-rules'"
as_user user "velmora list --verbose" >"$scratch/user-verbose" 2>&1
cat "$scratch/user-verbose"
check "list --verbose shows each adapter's bus, port, IDs and USB serial, and that it lacks permission" \
    sh -c "grep -Eq '^0 +1 +1 +1a86:5537 +100000000 +no: no permission on /dev/bus/usb/001/' $scratch/user-verbose &&
        grep -Eq '^1 +2 +1 +4348:5537 +100000001 +no: no permission on /dev/bus/usb/002/' $scratch/user-verbose &&
        grep -q '70-velmora.rules' $scratch/user-verbose"
velmora list --verbose >"$scratch/root-verbose" 2>&1
cat "$scratch/root-verbose"
check "list --verbose as root: both adapters open, with their identity" \
    sh -c "grep -Eq '^0 +1 +1 +1a86:5537 +100000000 +yes: QX100000000 VM2CH, channels 0,1' $scratch/root-verbose &&
        grep -Eq '^1 +2 +1 +4348:5537 +100000001 +yes: QX100000001 VM2CH, channels 0,1' $scratch/root-verbose"
mkdir -p /etc/udev/rules.d
cp "$RULE" /etc/udev/rules.d/70-velmora.rules
udevadm control --reload-rules
udevadm trigger --action=add --subsystem-match=usb && udevadm settle -t 60
for node in $nodes; do
    check "the rule gives $node group plugdev, mode 0660" test "$(stat -c '%U %G %a' "$node")" = "root plugdev 660"
    check "the rule tags $node for the logged-in user's access (uaccess)" \
        sh -c "udevadm info --query=property --name=$node | grep -Eq '^TAGS=.*:uaccess:'"
done
as_user user "velmora list" >"$scratch/user-list" 2>&1
cat "$scratch/user-list"
check "with the rule a user in plugdev lists both adapters" test "$(grep -c VM2CH "$scratch/user-list")" -eq 2
as_user other "velmora list" >"$scratch/other-list" 2>&1
check "with the rule a user outside plugdev still cannot open them" sh -c "! grep -q VM2CH $scratch/other-list"

# ---- the library's lifecycle through the driver
"$TESTS/velmora_vm_lifecycle_tests"
check "the lifecycle tests through the driver pass (close, reopen, exit, racing transmits, stuck writes, unplug)" \
    test $? -eq 0
# A test that ended hung leaves no adapter held for what follows.
for adapter in 0 1; do
    gadget_request hold-out "$adapter" 0 >/dev/null
    gadget_request hold-in "$adapter" 0 >/dev/null
done

# ---- the benchmark, briefly, for its own correctness (its figures mean nothing here)
gadget_request configure "bus.a0=0:0,0:1; bus.a1=1:0,1:1" >/dev/null
check "the benchmark's idle figure is measured" timeout 120 "$TESTS/velmora_vm_bench" idle 0.6
check "the benchmark's rate figures are measured through the driver and through the emulator" \
    timeout 300 "$TESTS/velmora_vm_bench" rate 0.3

echo "tier-2 checks: $failures failed"
[ "$failures" -eq 0 ] || { echo "---- gadget log"; cat /run/gadget.log; dmesg | tail -30; }
exit "$failures"
