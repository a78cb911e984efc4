# SPDX-License-Identifier: MIT
"""shutdown(): the frames sent just before it reach the bus, a bus nobody
acknowledges still ends within its bound, a receive waiting in another
thread ends at once, and a shut-down bus refuses every call without ever
putting its channel back on the bus."""

import threading
import time

import can
import pytest

from conftest import receive_in_thread, wait_until
from velmora_can import library

# shutdown() while a receive waits, as python-can users expect of it.
PROMPT_SHUTDOWN_S = 0.05
# A full adapter queue of the longest frames at 10 kbit/s, and a margin.
DRAIN_BOUND_S = 64 * 160 / 10_000 + 0.5


def collect(bus):
    received = []
    notifier = can.Notifier(bus, [received.append], timeout=0.05)
    return received, notifier


@pytest.mark.parametrize("bitrate", [1_000_000, 10_000])
@pytest.mark.parametrize("count", [1, 5, 2047])
def test_frames_sent_right_before_shutdown_all_arrive(open_bus, emulator, bitrate, count):
    tx, rx = open_bus("0:0", bitrate=bitrate), open_bus("0:1", bitrate=bitrate)
    received, notifier = collect(rx)
    try:
        for identifier in range(count):
            tx.send(can.Message(arbitration_id=identifier, is_extended_id=False))
        started = time.monotonic()
        tx.shutdown()
        took = time.monotonic() - started
        assert wait_until(lambda: len(received) == count, timeout=30)
    finally:
        notifier.stop()
    assert [message.arbitration_id for message in received] == list(range(count))
    assert emulator.counters(0, 0).frames_sent == count
    assert took < DRAIN_BOUND_S


def test_a_bus_nobody_acknowledges_still_shuts_down_within_its_bound(open_bus, emulator):
    tx = open_bus("0:0", bitrate=10_000)
    for identifier in range(40):
        tx.send(can.Message(arbitration_id=identifier, is_extended_id=True, data=bytes(8)))
    started = time.monotonic()
    tx.shutdown()
    assert time.monotonic() - started < DRAIN_BOUND_S
    assert emulator.counters(0, 0).frames_sent == 0
    assert emulator.channel_state(0, 0).on_bus == 0


@pytest.mark.parametrize("beside_another_bus", [False, True], ids=["alone", "adapter-stays-open"])
def test_shutdown_while_another_thread_waits_in_recv_is_prompt_every_time(open_bus, emulator, beside_another_bus):
    peer = open_bus("0:0") if beside_another_bus else None
    for _ in range(20):
        bus = can.Bus(interface="velmora", channel="0:1", bitrate=500_000)
        thread, outcome = receive_in_thread(bus)
        time.sleep(0.05)
        assert thread.is_alive()
        started = time.monotonic()
        bus.shutdown()
        assert time.monotonic() - started < PROMPT_SHUTDOWN_S
        thread.join(timeout=1)
        assert not thread.is_alive()
        assert isinstance(outcome[0], can.CanOperationError) and "shut down" in str(outcome[0])
    assert emulator.adapter_state(0).open == int(beside_another_bus)
    del peer


CALLS_ON_A_SHUT_DOWN_BUS = [
    pytest.param(lambda bus: bus.send(can.Message(arbitration_id=0x1, is_extended_id=False)), id="send"),
    pytest.param(lambda bus: bus.send(can.Message(arbitration_id=0x1, is_extended_id=False), timeout=1), id="send-timeout"),
    pytest.param(lambda bus: bus.recv(timeout=0), id="recv"),
    pytest.param(lambda bus: bus.set_filters(None), id="set-filters-none"),
    pytest.param(lambda bus: bus.set_filters([{"can_id": 0x5, "can_mask": 0x7FF}]), id="set-filters"),
    pytest.param(lambda bus: setattr(bus, "state", can.BusState.PASSIVE), id="state-passive"),
    pytest.param(lambda bus: setattr(bus, "state", can.BusState.ACTIVE), id="state-active"),
    pytest.param(lambda bus: bus.state, id="state"),
]


@pytest.mark.parametrize("call", CALLS_ON_A_SHUT_DOWN_BUS)
def test_every_call_on_a_shut_down_bus_is_refused_and_leaves_the_channel_off(open_bus, emulator, call):
    # The other channel keeps the adapter open: the shut-down channel could
    # be put back on the bus.
    open_bus("0:0")
    bus = open_bus("0:1", can_filters=[{"can_id": 0x7, "can_mask": 0x7FF, "extended": False}])
    bus.shutdown()
    commands = len(emulator.written_commands(0))
    with pytest.raises(can.CanOperationError, match="velmora0.1 is shut down"):
        call(bus)
    assert emulator.channel_state(0, 1).on_bus == 0
    assert emulator.written_commands(0)[commands:] == []


class HeldReceive:
    """Passes every call to the library; holds a VCI_Receive that would wait
    (the receive thread's) at its start, until released."""

    def __init__(self, lib):
        self._lib = lib
        self.holding = threading.Event()
        self.release = threading.Event()

    def VCI_Receive(self, *arguments):
        if arguments[-1] != 0:
            self.holding.set()
            self.release.wait(10)
        return self._lib.VCI_Receive(*arguments)

    def __getattr__(self, name):
        return getattr(self._lib, name)


def test_a_new_bus_on_the_channel_loses_no_frame_to_the_last_ones_receive(open_bus, emulator, monkeypatch):
    peer = open_bus("0:0")
    old = open_bus("0:1")
    held_old = old._lib = HeldReceive(old._lib)
    assert held_old.holding.wait(5)
    old.shutdown()
    # The new bus's receive thread is held at its first call too, so that
    # only a call of the old one could take the frames the peer sends.
    held_new = HeldReceive(library.get_library())
    monkeypatch.setattr(library, "get_library", lambda: held_new)
    threading.Timer(0.2, held_old.release.set).start()
    new = open_bus("0:1")
    assert held_new.holding.wait(5)
    assert held_old.release.wait(5)
    time.sleep(0.02)
    for identifier in range(10):
        peer.send(can.Message(arbitration_id=identifier, is_extended_id=False))
    time.sleep(0.05)
    held_new.release.set()
    assert [new.recv(timeout=5).arbitration_id for _ in range(10)] == list(range(10))
