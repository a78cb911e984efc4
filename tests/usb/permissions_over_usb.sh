#!/bin/sh
# SPDX-License-Identifier: MIT
# The adapters as an ordinary user meets them, through the real driver:
# device nodes that only root may write until the udev rule gives group
# plugdev access, an adapter whose interface another program has claimed,
# and one whose descriptors lack an endpoint. Checks the tool's and
# python-can's one-line refusals and `velmora list --verbose`. Run by the
# emulated USB host with three adapters, the third without its interrupt
# endpoint. As root it drops to uid 65534 with group plugdev; as anyone
# else it stays that user and takes write access from the nodes instead.
# permissions_over_usb.sh VELMORA PYTHON_DIR LIBRARY DRIVER
set -u
velmora=$1 python_dir=$2 library=$3 driver=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The testbed stands in for /dev and /sys, which every user may look into;
# umockdev puts each process's uevent socket in its root and connects its
# ioctl sockets per process, so those are open to all: they stand in for
# the kernel, not for permissions. The device nodes carry the permissions.
chmod 0777 "$UMOCKDEV_DIR"
chmod 0777 "$UMOCKDEV_DIR"/ioctl/dev/bus/usb/001/*
node() { echo "/dev/bus/usb/001/00$(($1 + 2))"; }  # adapter N's node, as the host numbers them
if [ "$(id -u)" -eq 0 ]; then
    plugdev=$(getent group plugdev | cut -d: -f3)
    plugdev=${plugdev:-46}
    as_user() { setpriv --reuid=65534 --regid=65534 --groups="$plugdev" "$@"; }
    # That user may not reach the build tree (a checkout under a private
    # directory): the programs it runs are copied where it may.
    chmod 0755 "$scratch"
    mkdir -p "$scratch/bin" "$scratch/lib"
    cp "$velmora" "$scratch/bin/velmora"
    cp -P "$(dirname "$library")"/libVelmora64.so* "$scratch/lib/"
    cp "$driver" "$scratch/lib/libCHUSBDLL64.so"
    cp -R "$python_dir/velmora_can" "$python_dir"/velmora_can-*.dist-info "$scratch/lib/"
    chmod -R a+rX "$scratch"
    velmora=$scratch/bin/velmora library=$scratch/lib/$(basename "$library")
    driver=$scratch/lib/libCHUSBDLL64.so python_dir=$scratch/lib
    export LD_LIBRARY_PATH="$scratch/lib"
    # As udev leaves a USB device node without a rule, and with ours.
    without_rule() { chown root:root "$UMOCKDEV_DIR$(node "$1")" && chmod 0664 "$UMOCKDEV_DIR$(node "$1")"; }
    with_rule() { chgrp "$plugdev" "$UMOCKDEV_DIR$(node "$1")" && chmod 0660 "$UMOCKDEV_DIR$(node "$1")"; }
else
    as_user() { "$@"; }
    without_rule() { chmod 0444 "$UMOCKDEV_DIR$(node "$1")"; }
    with_rule() { chmod 0660 "$UMOCKDEV_DIR$(node "$1")"; }
fi
python_open() {  # channel: prints "opened" or the refusal
    as_user env PYTHONPATH="$python_dir" PYTHONDONTWRITEBYTECODE=1 VELMORA_LIBRARY="$library" \
        VELMORA_DRIVER_LIBRARY="$driver" /usr/bin/python3 - "$1" <<'PY'
import sys
import can
try:
    with can.Bus(interface="velmora", channel=sys.argv[1], bitrate=500000):
        print("opened")
except can.CanInitializationError as error:
    print(error)
PY
}
# A refusal names the node, the rule and the command that installs it, in one line.
expect_permission_line() {  # what file adapter
    [ "$(wc -l <"$2")" -eq 1 ] || fail "$1: not one line: $(cat "$2")"
    grep -q "adapter $3.*: no permission on $(node "$3"); .*70-velmora\.rules.*sudo udevadm control --reload-rules && sudo udevadm trigger" "$2" ||
        fail "$1: $(cat "$2")"
}
expect_row() {  # adapter opens-text
    grep -q "^$1 \{4\}1 \{4\}$(($1 + 1)) \{8\}4348:5537  VEMU000$1 \{10\}$2" "$scratch/list" ||
        fail "list --verbose, adapter $1 not '$2': $(cat "$scratch/list")"
}

for adapter in 0 1 2; do without_rule $adapter || fail "cannot set the node of adapter $adapter"; done
as_user "$velmora" dump 0:0 -n 1 -T 1000 >/dev/null 2>"$scratch/dump"
status=$?
[ "$status" -eq 1 ] || fail "dump without permission exited with $status"
expect_permission_line "velmora dump without permission" "$scratch/dump" 0
python_open velmora0.0 >"$scratch/python" 2>&1
expect_permission_line "python-can without permission" "$scratch/python" 0

# The rule on adapters 1 and 2 only.
with_rule 1 && with_rule 2 || fail "cannot apply the rule"
as_user "$velmora" list --verbose >"$scratch/list" 2>"$scratch/list.err" || fail "list --verbose: $(cat "$scratch/list.err")"
expect_row 0 "no: no permission on $(node 0)"
expect_row 1 "yes: QX100000001 VM2CH, channels 0,1"
expect_row 2 "no: its descriptors lack what an adapter has: interrupt-in$"
grep -q '^For permission, .*70-velmora\.rules.*udevadm trigger' "$scratch/list" || fail "list --verbose gives no advice: $(cat "$scratch/list")"

# Adapter 1 held by a process of root's.
"$velmora" dump 1:0 -T 20000 >/dev/null 2>&1 &
holder=$!
claim=$UMOCKDEV_DIR/sys/bus/usb/devices/1-2/1-2:1.0/driver
for _ in $(seq 100); do [ -L "$claim" ] && break; sleep 0.05; done
[ -L "$claim" ] || fail "the dump did not claim adapter 1"
as_user "$velmora" list --verbose >"$scratch/list" 2>&1
expect_row 1 "no: its interface is claimed by another program"
as_user "$velmora" dump 1:0 -n 1 >/dev/null 2>"$scratch/dump"
grep -qx 'velmora: adapter 1 did not open: its interface is claimed by another program' "$scratch/dump" ||
    fail "dump of a claimed adapter: $(cat "$scratch/dump")"
kill -INT $holder
wait $holder

# With the rule on adapter 0 too, it opens for the user.
with_rule 0 || fail "cannot apply the rule to adapter 0"
as_user "$velmora" list --verbose >"$scratch/list" 2>&1
expect_row 0 "yes: QX100000000 VM2CH, channels 0,1"
grep -q '^For permission' "$scratch/list" && fail "advice with every permission given: $(cat "$scratch/list")"
[ "$(python_open velmora0.0 2>&1)" = opened ] || fail "python-can with the rule: $(python_open velmora0.0 2>&1)"
[ "$failures" -eq 0 ] && echo "PASS: permissions, claims and endpoints as an ordinary user"
exit "$failures"
