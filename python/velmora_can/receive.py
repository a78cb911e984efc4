# SPDX-License-Identifier: MIT
"""A bus's receive thread: it takes the channel's frames from the library as
they arrive, so that each is stamped from a read made while it was fresh,
whenever the application reads; it turns changes of the channel's error
record into error frames and keeps at most QUEUE_FRAMES for recv()."""

import collections
import ctypes
import logging
import struct
import threading
import time

from . import library
from .adapters import read_error_info
from .error_frames import ErrorFrameTracker
from .library import DEVICE_TYPE, CanFrame
from .settings import RECEIVE_SLICE_MS, receive_wait_time

log = logging.getLogger("can.velmora")

# Frames taken from the library per VCI_Receive call.
RECEIVE_BATCH = 512
#: Frames (and error frames and echoes) kept for recv(): as many as the
#: library's ring holds, so that an application reading too slowly loses
#: frames as it would there.
QUEUE_FRAMES = 2047
# CanFrame as VCI_Receive writes it: identifier, timestamp, (timestamp flag,
# send type), remote flag, extended flag, data length, data, (reserved).
RECEIVED_FRAME = struct.Struct("<IIxxBBB8s3x")
# A receive that came back empty this much sooner than its wait did not
# wait: its adapter is closing or gone, and the thread pauses instead.
EARLY_RETURN_S = RECEIVE_SLICE_MS / 2000


class Receiver:
    """The receive thread of one bus and the frames it keeps for recv()."""

    def __init__(self, bus, empty_since: float):
        self._bus = bus
        self._empty_since = empty_since
        self._queue = collections.deque()
        self._ready = threading.Condition()
        self._stopping = False
        self._overflowed = False  # frames dropped since the last error frame
        self._loss_reported = False
        self._lost_bits = 0
        self._errors = ErrorFrameTracker()
        self._thread = threading.Thread(target=self._run, name=f"{bus._name} receive", daemon=True)

    @property
    def thread(self) -> threading.Thread:
        return self._thread

    def start(self):
        self._thread.start()

    def waiting(self) -> int:
        with self._ready:
            return len(self._queue)

    def put(self, item):
        """Keeps an item for recv(); drops it when QUEUE_FRAMES wait already."""
        with self._ready:
            if len(self._queue) >= QUEUE_FRAMES:
                self._overflowed = True
                overflow = not self._loss_reported
                self._loss_reported = True
            else:
                self._queue.append(item)
                self._ready.notify()
                return
        if overflow:
            log.warning(
                "%s: received frames were lost: the bus's receive queue (%d frames) overflowed"
                " because the application read too slowly; later losses on this bus are not"
                " reported again",
                self._bus._name,
                QUEUE_FRAMES,
            )

    def take(self, deadline, refusal):
        """The oldest item, waiting until the monotonic deadline (None: no
        end); None when the deadline passed. refusal() gives an exception to
        raise instead, or None, and is asked whenever the wait wakes."""
        with self._ready:
            while True:
                refused = refusal(bool(self._queue))
                if refused is not None:
                    raise refused
                if self._queue:
                    return self._queue.popleft()
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None
                self._ready.wait(left)

    def wake(self):
        """Makes waiting takes ask their refusal again."""
        with self._ready:
            self._ready.notify_all()

    def stop(self):
        with self._ready:
            self._stopping = True
            self._ready.notify_all()

    def _pause(self):
        with self._ready:
            if not self._stopping:
                self._ready.wait(RECEIVE_SLICE_MS / 1000)

    def restart(self, empty_since: float):
        """The channel was started afresh (after a reopen): its ring and error
        record are new."""
        with self._ready:
            self._empty_since = empty_since
            self._errors = ErrorFrameTracker()
            self._lost_bits = 0

    def _run(self):
        bus = self._bus
        frames = (CanFrame * RECEIVE_BATCH)()
        while not self._stopping:
            if bus._adapter.lost:
                self._pause()
                continue
            lib = bus._lib
            called_at = time.time()
            started = time.monotonic()
            if not lib.VCI_GetReceiveNum(DEVICE_TYPE, bus._device, bus._channel):
                # Whatever this call returns arrives while it waits: fresh.
                self._empty_since = called_at
            count = lib.VCI_Receive(
                DEVICE_TYPE, bus._device, bus._channel, frames, RECEIVE_BATCH, receive_wait_time(None)
            )
            returned_at = time.time()
            if self._stopping:
                break
            empty_since = self._empty_since
            if count < RECEIVE_BATCH:
                # It took all that was there: the ring was empty as it returned.
                self._empty_since = returned_at
            if count:
                bus._adapter.mark_alive()
                raw = ctypes.string_at(frames, count * RECEIVED_FRAME.size)
                unpacked = list(RECEIVED_FRAME.iter_unpack(raw))
                stamps = bus._stamp([frame[1] for frame in unpacked], empty_since, called_at)
                for (identifier, _, remote, extended, length, data), stamp in zip(unpacked, stamps):
                    self.put((stamp, identifier, remote, extended, length, data))
            self._look_at_errors(lib)
            if not count and time.monotonic() - started < EARLY_RETURN_S:
                self._pause()

    def _look_at_errors(self, lib):
        bus = self._bus
        info = read_error_info(lib, bus._device, bus._channel)
        self._report_losses(info.status_word)
        with self._ready:
            overflowed, self._overflowed = self._overflowed, False
        bus_off = info.detail[library.DETAIL_TRANSMIT_ERRORS] >= library.BUS_OFF_TRANSMIT_ERRORS
        frame = self._errors.update(info.status_word, info.detail, bus_off, overflowed)
        if frame is not None and bus._error_frames:
            self.put(bus._error_message(frame))

    def _report_losses(self, status):
        """A warning when frames were lost before this bus could take them."""
        lost = status & (library.STATUS_RX_OVERFLOW | library.STATUS_ADAPTER_LOST)
        new = lost & ~self._lost_bits
        # The ring's bit stays set from its first overflow; the adapter's
        # follows its latest report.
        self._lost_bits = lost
        if new & library.STATUS_RX_OVERFLOW:
            with self._ready:
                reported, self._loss_reported = self._loss_reported, True
            if not reported:
                log.warning(
                    "%s: received frames were lost: the receive ring (2047 frames) overflowed"
                    " before the bus could take them; later losses on this bus are not"
                    " reported again",
                    self._bus._name,
                )
        if new & library.STATUS_ADAPTER_LOST:
            log.warning(
                "%s: received frames were lost in the adapter: its upload queue was full",
                self._bus._name,
            )
