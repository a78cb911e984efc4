# SPDX-License-Identifier: MIT
"""The adapters this process holds open, shared by the buses on their
channels: opened by the first bus and closed by the last, one settings call
at a time, watched for a link that is gone, and reopened once it is back for
buses that asked for that."""

import ctypes
import threading
import time
from typing import Dict, List, Optional

import can

from . import library, usb_access
from .library import DEVICE_TYPE, ErrorInfo, describe_status
from .settings import channel_name

#: A channel that neither received nor sent for this long has its link
#: checked: a silent adapter and an unplugged one look alike to reads.
SILENT_S = 1.0
#: How often the watch looks at the open adapters.
WATCH_PERIOD_S = 0.25
#: A link counts as gone after this many failed checks in a row, so that one
#: failed write does not end a bus.
FAILED_CHECKS = 2
#: How often a lost adapter is tried again for buses that reopen it.
REOPEN_PERIOD_S = 0.5
#: A write that failed only after this long waited for room in the adapter's
#: transmit queue: the bus did not take frames, the link is still there.
SATURATED_AFTER_S = 1.0
#: How long a new bus waits for the threads of the last one on its channel.
LEFTOVER_WAIT_S = 6.0


def read_error_info(lib, device, channel) -> ErrorInfo:
    record = ErrorInfo()
    lib.VCI_ReadErrInfo(DEVICE_TYPE, device, channel, ctypes.byref(record))
    return record


def read_status(lib, device, channel=0) -> int:
    return read_error_info(lib, device, channel).status_word


class OpenAdapter:
    """One adapter open in this process and the buses on its channels."""

    def __init__(self, device: int):
        self.device = device
        # InitCAN, StartCAN, ResetCAN and the check of the link, one at a time.
        self.lock = threading.RLock()
        self.buses: Dict[int, object] = {}
        self.last_alive = time.monotonic()
        self.lost = False
        self.generation = 0
        self._failed_checks = 0
        self._next_reopen = 0.0

    def mark_alive(self):
        """Frames came or went: the link works."""
        self.last_alive = time.monotonic()

    def _started_buses(self):
        return [bus for _, bus in sorted(self.buses.items()) if bus._channel_started]

    def watch(self, lib):
        if self.lost:
            if any(bus._auto_reopen for bus in self._started_buses()) and time.monotonic() >= self._next_reopen:
                self._try_reopen(lib)
        elif time.monotonic() - self.last_alive >= SILENT_S:
            self._check_link(lib)

    def _check_link(self, lib):
        """Sends a started channel its own mode again, a command that a
        healthy adapter takes without leaving the bus: a write that fails at
        once means the link is gone."""
        with self.lock:
            buses = self._started_buses()
            if not buses or self.lost:
                return
            probed = buses[0]
            started = time.monotonic()
            written = lib.VCI_StartCAN(DEVICE_TYPE, self.device, probed._channel)
            if written or time.monotonic() - started >= SATURATED_AFTER_S:
                self._failed_checks = 0
                self.last_alive = time.monotonic()
                return
            self._failed_checks += 1
            if self._failed_checks < FAILED_CHECKS:
                return
            self.lost = True
            status = read_status(lib, self.device)
        for bus in buses:
            bus._on_link_lost(f"status {describe_status(status)}")

    def _try_reopen(self, lib):
        with self.lock:
            self._next_reopen = time.monotonic() + REOPEN_PERIOD_S
            if not lib.VCI_OpenDevice(DEVICE_TYPE, self.device, 0):
                return
            buses = self._started_buses()
            try:
                for bus in buses:
                    bus._restart_channel()
            except can.CanError:
                return
            self.lost = False
            self._failed_checks = 0
            self.generation += 1
            self.last_alive = time.monotonic()
        for bus in buses:
            bus._on_reopened()


_registry_lock = threading.Lock()
_open: Dict[int, OpenAdapter] = {}
# Threads of shut-down buses still finishing a library call on a channel.
_leftovers: Dict[tuple, List[threading.Thread]] = {}
_watcher: Optional[threading.Thread] = None


def _watch_adapters():
    global _watcher
    while True:
        with _registry_lock:
            adapters = list(_open.values())
            if not adapters:
                _watcher = None
                return
        lib = library.get_library()
        for adapter in adapters:
            adapter.watch(lib)
        time.sleep(WATCH_PERIOD_S)


def _open_failure(lib, device, held_elsewhere) -> str:
    status = read_status(lib, device)
    # An adapter that never answered is still being polled.
    lib.VCI_CloseDevice(DEVICE_TYPE, device)
    refusal = usb_access.permission_refusal(lib, device)
    if refusal:
        return refusal
    if held_elsewhere:
        return f"status {describe_status(status)}: it is in use by another process (an adapter is one process's at a time)"
    if status & library.STATUS_OPEN_FAILED:
        return (
            f"status {describe_status(status)}: it is not there (unplugged?), or another process"
            " has it open (an adapter is one process's at a time)"
        )
    return "no answer (it did not report ready after being opened)"


def claim(lib, device: int, channel: int, bus) -> OpenAdapter:
    """The open adapter for a new bus on the channel, opened if it is the
    first; raises CanInitializationError when it cannot be opened or the
    channel has a bus already."""
    global _watcher
    with _registry_lock:
        adapter = _open.get(device)
        if adapter is None:
            held_elsewhere = library.held_by_another_process(device)
            if not lib.VCI_OpenDevice(DEVICE_TYPE, device, 0):
                reason = _open_failure(lib, device, held_elsewhere)
                raise can.CanInitializationError(f"cannot open Velmora adapter {device}: {reason}")
            adapter = _open[device] = OpenAdapter(device)
        if channel in adapter.buses:
            raise can.CanInitializationError(
                f"channel {channel_name(device, channel)} is already in use by another Bus"
            )
        adapter.buses[channel] = bus
        leftovers = _leftovers.pop((device, channel), [])
        if _watcher is None:
            _watcher = threading.Thread(target=_watch_adapters, name="velmora link watch", daemon=True)
            _watcher.start()
    for thread in leftovers:
        thread.join(LEFTOVER_WAIT_S)
        if thread.is_alive():
            release(lib, adapter, channel)
            raise can.CanInitializationError(
                f"channel {channel_name(device, channel)}: the last bus on it is still finishing a transfer"
            )
    return adapter


def release(lib, adapter: OpenAdapter, channel: int):
    """Takes the channel off the bus; closes the adapter after its last bus."""
    with _registry_lock, adapter.lock:
        adapter.buses.pop(channel, None)
        lib.VCI_ResetCAN(DEVICE_TYPE, adapter.device, channel)
        if not adapter.buses:
            lib.VCI_CloseDevice(DEVICE_TYPE, adapter.device)
            del _open[adapter.device]


def leave_behind(device: int, channel: int, threads):
    """Threads of a shut-down bus that a new bus on the channel waits for."""
    alive = [thread for thread in threads if thread.is_alive()]
    if alive:
        with _registry_lock:
            _leftovers.setdefault((device, channel), []).extend(alive)


def open_adapters() -> List[int]:
    """Device indices of the adapters that Bus objects of this process hold open."""
    with _registry_lock:
        return sorted(_open)


def detect(lib) -> List[dict]:
    """The channels of the adapters that answer, by name; those of an adapter
    that another process holds (as far as the driver can tell) marked busy."""
    configs = []
    for device in range(library.MAX_DEVICES):
        with _registry_lock:
            available = device in _open
            busy = False
            if not available:
                busy = library.held_by_another_process(device)
                available = not busy and bool(lib.VCI_OpenDevice(DEVICE_TYPE, device, 0))
                if not busy:
                    lib.VCI_CloseDevice(DEVICE_TYPE, device)
        if available or busy:
            configs.extend(
                dict({"interface": "velmora", "channel": channel_name(device, index)}, **({"busy": True} if busy else {}))
                for index in range(library.CHANNELS)
            )
    return configs
