# SPDX-License-Identifier: MIT
"""Whether an adapter failed to open for lack of permission on its USB
device node, seen from sysfs the way the USB driver library numbers the
adapters (its ID table or VELMORA_USB_IDS, then bus and port path), and the
udev rule that gives the permission."""

import os
import re
from pathlib import Path

USB_IDS_ENV = "VELMORA_USB_IDS"
DEFAULT_IDS = ((0x4348, 0x5537), (0x1A86, 0x5537))
DEVICES = Path("/sys/bus/usb/devices")
RULE_NAME = "70-velmora.rules"
#: The folders udev reads its rules from.
RULE_FOLDERS = (
    "/etc/udev/rules.d",
    "/run/udev/rules.d",
    "/usr/lib/udev/rules.d",
    "/lib/udev/rules.d",
)
_HEX16 = re.compile(r"[0-9A-Fa-f]{1,4}")


def id_table(environ=os.environ):
    """The (vendor, product) pairs the driver looks for; items of
    VELMORA_USB_IDS that are not vvvv:pppp are left out, as it does."""
    text = environ.get(USB_IDS_ENV)
    if text is None:
        return list(DEFAULT_IDS)
    table = []
    for item in text.split(","):
        vendor, colon, product = item.strip().partition(":")
        if colon and _HEX16.fullmatch(vendor) and _HEX16.fullmatch(product):
            pair = (int(vendor, 16), int(product, 16))
            if pair not in table:
                table.append(pair)
    return table


def _attribute(device, name):
    try:
        return (device / name).read_text().strip()
    except OSError:
        return ""


def adapter_nodes(environ=os.environ):
    """The device nodes of the ID table's USB devices, in device-index order."""
    table = id_table(environ)
    found = []
    try:
        devices = list(DEVICES.iterdir())
    except OSError:
        return []
    for device in devices:
        # "1-4.2": port 4 of bus 1, then port 2 of the hub there; interfaces have a colon.
        if ":" in device.name or "-" not in device.name:
            continue
        try:
            vendor, product = _attribute(device, "idVendor"), _attribute(device, "idProduct")
            ids = (int(vendor, 16), int(product, 16))
            bus, address = int(_attribute(device, "busnum")), int(_attribute(device, "devnum"))
            ports = tuple(int(port) for port in device.name.split("-", 1)[1].split("."))
        except ValueError:
            continue
        if ids in table:
            found.append(((bus, ports), f"/dev/bus/usb/{bus:03d}/{address:03d}"))
    return [node for _, node in sorted(found)]


def permission_advice(library_file=None):
    """The udev rule and the command that installs it, or applies it when
    it is installed."""
    reload = "sudo udevadm control --reload-rules && sudo udevadm trigger"
    for folder in RULE_FOLDERS:
        rule = Path(folder) / RULE_NAME
        if rule.exists():
            return (
                f"the udev rule {rule} gives it to group plugdev and to the user at the seat:"
                f" {reload},"
                " or join plugdev (sudo usermod -aG plugdev $USER, then log in again)"
            )
    # An install keeps a copy in lib/udev/rules.d beside the library.
    source = f"packaging/linux/{RULE_NAME} (of the source tree)"
    if library_file and "/" in library_file:
        shipped = Path(library_file).parent / "udev" / "rules.d" / RULE_NAME
        source = str(shipped) if shipped.exists() else source
    return f"install the udev rule that gives it: sudo cp {source} /etc/udev/rules.d/ && {reload}"


def permission_refusal(lib, device, environ=os.environ):
    """'no permission on NODE; ADVICE' when adapter `device`'s USB device
    node exists but is not readable and writable for this process; None
    otherwise, and always when the library's driver is the emulator."""
    if hasattr(lib, "vemu_reset"):
        return None
    nodes = adapter_nodes(environ)
    if device >= len(nodes):
        return None
    node = nodes[device]
    if not os.path.exists(node) or os.access(node, os.R_OK | os.W_OK):
        return None
    return f"no permission on {node}; {permission_advice(getattr(lib, '_name', None))}"
