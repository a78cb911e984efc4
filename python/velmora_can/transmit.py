# SPDX-License-Identifier: MIT
"""A bus's transmit thread: it hands frames to the adapter one at a time, so
that a send can stop waiting when its time-out ends while the adapter's
transmit queue stays full; and it keeps track of when the adapter can have
sent what it was given, which shutdown waits for."""

import collections
import ctypes
import logging
import threading
import time

from .library import DEVICE_TYPE

log = logging.getLogger("can.velmora")

#: Frames an adapter's transmit queue may hold (the command-line tool allows
#: the same before it closes an adapter).
ADAPTER_QUEUE_FRAMES = 64
#: A write to the adapter takes about a USB frame once there is room; a
#: send's time-out is stretched by this much for it.
HANDOVER_S = 0.005
#: From the adapter taking a frame to the frame's start on an idle bus.
START_MARGIN_S = 0.02
#: How long shutdown goes on waiting once nobody acknowledges the frames.
UNACKNOWLEDGED_GRACE_S = 0.1
#: The transmit error counter at which a channel is error passive: its
#: frames are not being acknowledged.
ERROR_PASSIVE_COUNT = 128
# Bits of a frame that are stuffed (start of frame to CRC) and that are not
# (CRC delimiter, acknowledgement, end of frame, interframe space).
STANDARD_STUFFED_BITS = 34
EXTENDED_STUFFED_BITS = 54
UNSTUFFED_BITS = 13
LONGEST_FRAME_BITS = 160


def longest_bits(frame) -> int:
    """The most bits the frame can take on the bus: one stuff bit for every
    four after the first in the stuffed part."""
    stuffed = EXTENDED_STUFFED_BITS if frame.extended_flag else STANDARD_STUFFED_BITS
    if not frame.remote_flag:
        stuffed += 8 * frame.data_length
    return stuffed + (stuffed - 1) // 4 + UNSTUFFED_BITS


class _Request:
    __slots__ = ("frame", "done", "failure", "writing", "abandoned")

    def __init__(self, frame):
        self.frame = frame
        self.done = threading.Event()
        self.failure = None
        self.writing = False
        self.abandoned = False


class Transmitter:
    """The transmit thread of one bus and its queue of frames to hand over."""

    def __init__(self, bus, bitrate: float):
        self._bus = bus
        self._bitrate = bitrate
        self._queue = collections.deque()
        self._changed = threading.Condition()
        self._stopping = False
        self._thread = None
        # Monotonic times: when the adapter can have sent all it was given
        # on an idle bus, and when it was last given a frame.
        self._sent_by = 0.0
        self._last_handover = 0.0

    @property
    def thread(self):
        return self._thread

    def send(self, frame, timeout) -> None:
        """Hands the frame over, waiting at most timeout seconds (None: until
        the adapter takes it or its write fails); raises CanOperationError."""
        request = _Request(frame)
        with self._changed:
            if self._stopping:
                raise self._bus._shut_down_error()
            self._queue.append(request)
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, name=f"{self._bus._name} transmit", daemon=True)
                self._thread.start()
            self._changed.notify_all()
        wait = None if timeout is None or timeout == float("inf") else max(timeout, 0.0) + HANDOVER_S
        if not request.done.wait(wait):
            with self._changed:
                if not request.done.is_set():
                    in_flight = request.writing
                    if in_flight:
                        request.abandoned = True
                    else:
                        self._queue.remove(request)
                    raise self._bus._not_taken_error(timeout, in_flight)
        if request.failure is not None:
            raise request.failure

    def _run(self):
        bus = self._bus
        while True:
            with self._changed:
                while not self._queue and not self._stopping:
                    self._changed.wait()
                if not self._queue:
                    return
                request = self._queue.popleft()
                request.writing = True
            started = time.monotonic()
            sent = bus._lib.VCI_Transmit(DEVICE_TYPE, bus._device, bus._channel, ctypes.byref(request.frame), 1)
            now = time.monotonic()
            if sent == 1:
                with self._changed:
                    self._sent_by = max(self._sent_by, now) + longest_bits(request.frame) / self._bitrate
                    self._last_handover = now
                bus._adapter.mark_alive()
                bus._echo(request.frame)
                if request.abandoned:
                    log.warning(
                        "%s: a frame whose send timed out was taken by the adapter %.3f s after it was given",
                        bus._name,
                        now - started,
                    )
            else:
                request.failure = bus._send_failure(now - started)
            with self._changed:
                request.done.set()
                self._changed.notify_all()

    def wait_until_sent(self, transmit_errors):
        """Waits until the adapter can have put on the bus all it was given:
        at most a full adapter queue of the longest frames after the last
        handover, and UNACKNOWLEDGED_GRACE_S once transmit_errors() says
        that nobody acknowledges. Frames still queued here go first."""
        longest_wait = ADAPTER_QUEUE_FRAMES * LONGEST_FRAME_BITS / self._bitrate + START_MARGIN_S
        give_up = time.monotonic() + longest_wait
        with self._changed:
            while self._queue and time.monotonic() < give_up:
                self._changed.wait(give_up - time.monotonic())
        cut = None
        while True:
            with self._changed:
                sent_by = min(self._sent_by + START_MARGIN_S, self._last_handover + longest_wait)
            end = sent_by if cut is None else min(sent_by, cut)
            now = time.monotonic()
            if now >= end:
                return
            if cut is None and transmit_errors() >= ERROR_PASSIVE_COUNT:
                cut = now + UNACKNOWLEDGED_GRACE_S
            time.sleep(min(0.01, end - now))

    def stop(self):
        """Refuses further sends; frames still queued are not sent."""
        with self._changed:
            self._stopping = True
            for request in self._queue:
                request.failure = self._bus._shut_down_error()
                request.done.set()
            self._queue.clear()
            self._changed.notify_all()
