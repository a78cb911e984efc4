# SPDX-License-Identifier: MIT
# Shell functions for a guest script (sourced): adapters played by the gadget
# on dummy_hcd, one configfs gadget and one FunctionFS instance per adapter,
# all served by one gadget process with the emulator as firmware. Adapter N
# is gadget adapterN on controller dummy_udc.N, so on USB bus N+1.
#   gadgets_start "VID:PID VID:PID ..." FIRMWARE_CONFIG
#   gadget_unplug N / gadget_plug N       unbind / bind (the adapter vanishes / comes back)
#   gadget_request WORD ...               a control request (see gadget_control.h)
#   wait_for SECONDS COMMAND ...          until COMMAND succeeds; 1 after SECONDS
GADGET_DIR=/opt/velmora-gadget
GADGET_SOCKET=/run/velmora-gadget.sock
GADGET_CONFIGFS=/sys/kernel/config/usb_gadget

wait_for() {
    deadline=$(($(date +%s) + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -ge "$deadline" ] && return 1
        usleep 20000
    done
}

gadget_request() { "$GADGET_DIR/velmora_adapter_gadget" request "$GADGET_SOCKET" "$@"; }

# The device a host sees: vendor, product and the serial the firmware's
# identity carries (the emulator's default for adapter N is 1000000NN).
gadget_create() {  # N VID PID
    g=$GADGET_CONFIGFS/adapter$1
    mkdir -p "$g/strings/0x409" "$g/configs/c.1/strings/0x409" "$g/functions/ffs.adapter$1"
    echo "0x$2" >"$g/idVendor"
    echo "0x$3" >"$g/idProduct"
    echo 0x0110 >"$g/bcdUSB"
    echo 0x0100 >"$g/bcdDevice"
    echo "Velmora tests" >"$g/strings/0x409/manufacturer"
    echo "CAN adapter (gadget)" >"$g/strings/0x409/product"
    printf '1000000%02d\n' "$1" >"$g/strings/0x409/serialnumber"
    echo "adapter" >"$g/configs/c.1/strings/0x409/configuration"
    echo 100 >"$g/configs/c.1/MaxPower"
    ln -s "$g/functions/ffs.adapter$1" "$g/configs/c.1/"
    mkdir -p "/dev/ffs/adapter$1"
    mount -t functionfs "adapter$1" "/dev/ffs/adapter$1"
}

gadget_enabled() { gadget_request state "$1" | grep -q ' enabled=1 '; }

gadget_plug() {
    echo "dummy_udc.$1" >"$GADGET_CONFIGFS/adapter$1/UDC" && wait_for 30 gadget_enabled "$1"
}

gadget_unplug() { echo "" >"$GADGET_CONFIGFS/adapter$1/UDC"; }

gadgets_start() {  # "VID:PID ..." FIRMWARE_CONFIG
    n=0
    dirs=
    for ids in $1; do
        gadget_create "$n" "${ids%%:*}" "${ids##*:}"
        dirs="$dirs /dev/ffs/adapter$n"
        n=$((n + 1))
    done
    # shellcheck disable=SC2086
    VELMORA_EMULATOR=$2 "$GADGET_DIR/velmora_adapter_gadget" serve "$GADGET_DIR/firmware/libCHUSBDLL64.so" \
        "$GADGET_SOCKET" $dirs >/run/gadget.log 2>&1 &
    GADGET_PID=$!
    wait_for 30 test -S "$GADGET_SOCKET" || { cat /run/gadget.log; return 1; }
    k=0
    while [ "$k" -lt "$n" ]; do
        gadget_plug "$k" || { echo "gadget $k was not enabled"; cat /run/gadget.log; return 1; }
        k=$((k + 1))
    done
}
