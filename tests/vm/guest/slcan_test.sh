# SPDX-License-Identifier: MIT
# The guest's side of the SocketCAN test: velmora slcan serves an emulated
# channel on a pseudo-terminal, slcand attaches it as slcan0, and can-utils
# and iproute2 use it as any CAN interface. The emulated world is shared
# with the tool's other processes: adapter 0 channel 1 (served) and adapter
# 1 channel 0 share a bus with a peer sending 0x321 at 500 kbit/s. Each check
# prints "ok: ..." or "FAIL: ..."; the exit status is the number of failures.
# Time bounds are generous: they tell a hang, not a speed.
failures=0
pass() { echo "ok: $*"; }
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
wait_for() {  # seconds command...: polls until the command succeeds
    limit=$(($1 * 10))
    shift
    while ! "$@" 2>/dev/null; do
        limit=$((limit - 1))
        [ "$limit" -gt 0 ] || return 1
        sleep 0.1
    done
}
scratch=/tmp/slcan
mkdir -p "$scratch" /dev/shm
mount -t tmpfs tmpfs /dev/shm
export VELMORA_EMULATOR='shared=vm; adapters=2; bus.x=0:1,1:0; gen=bus:x,id:0x321,len:2,rate:100,bitrate:500000'
VELMORA=/opt/velmora/bin/velmora
# iproute2's ip, which the guest has in /bin beside busybox's on the PATH
# before it (busybox's knows no CAN links).
IP=/bin/ip
"$IP" -V 2>&1 | grep -q iproute2 || fail "no iproute2 ip at $IP: $("$IP" -V 2>&1)"

# slcand looks for its tty under /dev, so the link is made there.
"$VELMORA" --emulator slcan 0:1 --pty /dev/ttyVCAN >"$scratch/server.out" 2>"$scratch/server.err" &
server=$!
wait_for 60 test -L /dev/ttyVCAN && pass "velmora slcan made its pseudo-terminal" ||
    fail "no pseudo-terminal: $(cat "$scratch/server.out" "$scratch/server.err")"
slcand -o -c -s6 ttyVCAN slcan0
wait_for 30 test -e /sys/class/net/slcan0 && pass "slcand attached slcan0" || fail "no slcan0"
"$IP" link set slcan0 up || fail "ip link set slcan0 up"

# From the bus to SocketCAN.
candump -n 5 -T 10000 slcan0,321:7FF >"$scratch/rx"
[ "$(grep -c ' 321   \[2\] ' "$scratch/rx")" -eq 5 ] && pass "candump slcan0 got the peer's frames" ||
    fail "candump slcan0: $(cat "$scratch/rx")"

# From SocketCAN to the bus, seen by another process's dump.
"$VELMORA" --emulator dump 1:0 -f 5A1:7FF -n 1 -T 15000 -L >"$scratch/dump" 2>"$scratch/dump.err" &
dump=$!
sleep 3
cansend slcan0 5A1#11223344
wait "$dump"
grep -q 'velmora1.0 5A1#11223344$' "$scratch/dump" && pass "cansend slcan0 reached the bus" ||
    fail "cansend slcan0: $(cat "$scratch/dump" "$scratch/dump.err")"

# The bit rate of ip link reaches the adapter: at 250 kbit/s a frame sent
# at 250k arrives, and the peer's 500k frames are only errors, which take
# the channel error-passive and come as error frames.
"$IP" link set slcan0 down
"$IP" link set slcan0 type can bitrate 250000 || fail "ip link set slcan0 type can bitrate 250000"
"$IP" link set slcan0 up
# The error frames of the first errors, in the second or so before the
# receive error counter stops at 128.
candump -e -n 2 -T 30000 slcan0,0~0,#FFFFFFFF >"$scratch/errors" 2>&1 &
errors=$!
candump -e -n 1 -T 15000 slcan0,124:7FF >"$scratch/rx250" &
receiver=$!
sleep 2
"$VELMORA" --emulator send 1:0 --bitrate 250k 124#0250 || fail "send at 250k"
wait "$receiver"
grep -q ' 124   \[2\]  02 50' "$scratch/rx250" && pass "slcan0 at 250000 bit/s received a 250k frame" ||
    fail "at 250000 bit/s: $(cat "$scratch/rx250")"
passive() { "$IP" -details link show slcan0 | grep -q "state ERROR-PASSIVE"; }
wait_for 30 passive && pass "ip -details link show slcan0 says ERROR-PASSIVE" ||
    fail "no error-passive state: $("$IP" -details link show slcan0)"
wait "$errors"
grep -q 'ERRORFRAME' "$scratch/errors" && grep -q 'protocol-violation' "$scratch/errors" &&
    pass "candump -e shows a bus error as an error frame: $(head -n 1 "$scratch/errors")" ||
    fail "candump -e: $(cat "$scratch/errors"); $(cat /proc/net/can/stats 2>/dev/null | head -5); $(dmesg | tail -5)"

"$IP" link set slcan0 down
kill -INT "$server"
wait "$server"
status=$?
[ "$status" -eq 0 ] && pass "velmora slcan ended with status 0 on Ctrl-C" || fail "velmora slcan exit $status"
[ -L /dev/ttyVCAN ] && fail "the link stayed" || pass "the link went with the server"
echo "slcan test: $failures failures"
exit "$failures"
