# SPDX-License-Identifier: MIT
"""recv(timeout): None after about the time asked, a waiting frame at once,
None blocks until a frame or shutdown. Bounds are wide for a loaded machine;
only returning too early is held tight."""

import threading
import time

import can
import pytest

from conftest import receive_in_thread, wait_until
from velmora_can import library

# The receive wait is counted in whole milliseconds on a millisecond tick.
EARLY_TOLERANCE_S = 0.005
LATE_TOLERANCE_S = 2.0


@pytest.mark.parametrize("timeout", [0.0, 0.05, 0.3, 1.2])
def test_empty_channel_returns_none_after_the_timeout(open_bus, timeout):
    bus = open_bus("0:1")
    start = time.monotonic()
    assert bus.recv(timeout=timeout) is None
    elapsed = time.monotonic() - start
    assert timeout - EARLY_TOLERANCE_S <= elapsed <= timeout + LATE_TOLERANCE_S


def waiting_frames(bus):
    """Frames that arrived for the bus and wait for recv(): in the library's
    ring, or taken from it by the bus's receive thread."""
    ring = library.get_library().VCI_GetReceiveNum(library.DEVICE_TYPE, bus._device, bus._channel)
    return ring + bus._receiver.waiting()


@pytest.mark.parametrize("timeout", [None, 30.0, 0.0])
def test_waiting_frame_is_returned_at_once(open_bus, timeout):
    tx, rx = open_bus("0:0"), open_bus("0:1")
    tx.send(can.Message(arbitration_id=0x100, is_extended_id=False))
    # A look with no time left sees what the bus's receive thread has taken
    # from the library; a wait also sees what is still in the ring.
    if timeout == 0.0:
        assert wait_until(lambda: rx._receiver.waiting() == 1)
    else:
        assert wait_until(lambda: waiting_frames(rx) == 1)
    start = time.monotonic()
    message = rx.recv(timeout=timeout)
    assert time.monotonic() - start < 0.5
    assert message.arbitration_id == 0x100


@pytest.mark.parametrize("timeout", [None, 30.0])
def test_frame_arriving_during_the_wait_ends_it(open_bus, timeout):
    tx, rx = open_bus("0:0"), open_bus("0:1")
    sender = threading.Timer(
        0.4, tx.send, args=[can.Message(arbitration_id=0x200, is_extended_id=False)]
    )
    start = time.monotonic()
    sender.start()
    message = rx.recv(timeout=timeout)
    elapsed = time.monotonic() - start
    sender.join()
    assert message.arbitration_id == 0x200
    assert 0.4 - EARLY_TOLERANCE_S <= elapsed <= 0.4 + LATE_TOLERANCE_S


def test_shutdown_ends_a_blocking_receive(open_bus):
    bus = open_bus("0:1")
    receiver, outcome = receive_in_thread(bus)
    time.sleep(0.3)
    assert receiver.is_alive()
    bus.shutdown()
    receiver.join(timeout=5)
    assert not receiver.is_alive()
    assert isinstance(outcome[0], can.CanOperationError)
    assert "shut down" in str(outcome[0])


class CountingLibrary:
    """Passes every call to the library and counts the VCI_Receive calls."""

    def __init__(self, lib):
        self._lib = lib
        self.receive_calls = 0

    def VCI_Receive(self, *arguments):
        self.receive_calls += 1
        return self._lib.VCI_Receive(*arguments)

    def __getattr__(self, name):
        return getattr(self._lib, name)


@pytest.mark.parametrize("timeout", [0.0, 0.35, 1.0])
def test_waiting_is_left_to_the_library_in_slices(open_bus, timeout):
    bus = open_bus("0:1")
    counting = bus._lib = CountingLibrary(bus._lib)
    assert bus.recv(timeout=timeout) is None
    # The bus's receive thread waits whether recv() waits or not: counted
    # over the recv() and a slice after it. One call per slice of 100 ms
    # at most, and a busy loop would make many more; the extra calls allow
    # for slices that ended a little early.
    time.sleep(0.15)
    assert 1 <= counting.receive_calls <= int(timeout / 0.1) + 3
