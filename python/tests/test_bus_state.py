# SPDX-License-Identifier: MIT
"""What goes wrong on the bus is visible to a python-can user: state ERROR
on bus-off and PASSIVE on error passive, a failed send that says why, a
warning when received frames were lost, and clear answers to odd time-outs."""

import logging
import math
import threading
import time

import can
import pytest
from can.bus import BusState

from conftest import wait_until

# The adapter's transmit queue waits this long for room before a write fails.
QUEUE_TIMEOUT_S = 5.0


def test_bus_off_is_state_error_and_refuses_to_send(open_bus, emulator):
    bus = open_bus("0:0")
    assert bus.state is BusState.ACTIVE
    emulator.bus_off(0, 0)
    assert wait_until(lambda: bus.state is BusState.ERROR)
    with pytest.raises(can.CanOperationError, match="velmora0.0.*bus-off"):
        bus.send(can.Message(arbitration_id=0x1, is_extended_id=False))
    assert emulator.counters(0, 0).tx_dropped == 0


def test_frames_nobody_acknowledges_make_the_bus_error_passive(open_bus, emulator):
    # Channel 1 of the adapter is not started: nobody acknowledges channel 0.
    bus = open_bus("0:0")
    for _ in range(4):
        bus.send(can.Message(arbitration_id=0x2, is_extended_id=False))
    assert wait_until(lambda: bus.state is BusState.PASSIVE)
    assert emulator.channel_state(0, 0).transmit_errors >= 128
    peer = open_bus("0:1")
    # Error passive is not listen-only: sending still works once someone answers.
    assert emulator.channel_state(0, 0).listen_only == 0
    bus.send(can.Message(arbitration_id=0x3, is_extended_id=False))
    assert peer.recv(timeout=5).arbitration_id == 0x3


def test_send_on_a_saturated_bus_names_the_saturation(open_bus, emulator):
    bus, peer = open_bus("0:0"), open_bus("0:1")
    # A node that always wins arbitration, back to back.
    flood = emulator.add_generator("a0", identifier=0x000, count=0, bitrate=500_000)
    try:
        with pytest.raises(can.CanOperationError, match="velmora0.0: the bus is saturated"):
            for _ in range(1000):
                bus.send(can.Message(arbitration_id=0x7FF, is_extended_id=False))
        # Still saturated: said again, not mistaken for a lost link.
        with pytest.raises(can.CanOperationError, match="velmora0.0: the bus is saturated"):
            bus.send(can.Message(arbitration_id=0x7FF, is_extended_id=False))
        # Counted while the flood lasts: once it ends, the queued frames go.
        assert emulator.counters(0, 0).frames_sent == 0
    finally:
        emulator.remove_generator(flood)
    del peer


def test_send_after_the_adapter_vanished_names_the_link(open_bus, emulator):
    bus = open_bus("0:0")
    emulator.unplug(0)
    started = time.monotonic()
    for _ in range(2):
        with pytest.raises(can.CanOperationError, match="velmora0.0: the link to the adapter is gone"):
            bus.send(can.Message(arbitration_id=0x4, is_extended_id=False))
    assert time.monotonic() - started < QUEUE_TIMEOUT_S


def test_lost_frames_are_warned_about_once(open_bus, emulator, caplog):
    bus = open_bus("0:1", bitrate=1_000_000)
    generator = emulator.add_generator("a0", identifier=0x55, count=3000, bitrate=1_000_000)
    # Not reading while 3000 frames arrive overflows the 2047-frame ring.
    assert wait_until(lambda: emulator.generator_sent(generator) == 3000, timeout=30)
    time.sleep(0.05)
    with caplog.at_level(logging.WARNING, logger="can.velmora"):
        received = 0
        while bus.recv(timeout=0.2) is not None:
            received += 1
        emulator.add_generator("a0", identifier=0x56, count=3000, bitrate=1_000_000)
        time.sleep(0.5)
        while bus.recv(timeout=0.2) is not None:
            pass
    assert received < 3000
    warnings = [record.getMessage() for record in caplog.records if record.name == "can.velmora"]
    assert len(warnings) == 1
    assert "velmora0.1" in warnings[0] and "overflowed" in warnings[0]


def test_reading_in_time_warns_of_nothing(open_bus, emulator, caplog):
    bus = open_bus("0:1")
    emulator.add_generator("a0", identifier=0x57, count=200, bitrate=500_000, frames_per_second=2000)
    with caplog.at_level(logging.WARNING, logger="can.velmora"):
        assert len([bus.recv(timeout=5) for _ in range(200)]) == 200
    assert [r for r in caplog.records if r.name == "can.velmora"] == []


def test_infinite_timeout_waits_for_a_frame(open_bus):
    tx, rx = open_bus("0:0"), open_bus("0:1")
    sender = threading.Timer(
        0.3, tx.send, args=[can.Message(arbitration_id=0x5, is_extended_id=False)]
    )
    sender.start()
    try:
        assert rx.recv(timeout=math.inf).arbitration_id == 0x5
    finally:
        sender.join()


@pytest.mark.parametrize("timeout", [-1.0, -math.inf])
def test_a_timeout_in_the_past_returns_at_once(open_bus, timeout):
    bus = open_bus("0:1")
    started = time.monotonic()
    assert bus.recv(timeout=timeout) is None
    assert time.monotonic() - started < 1.0


def test_nan_timeout_is_refused_clearly(open_bus):
    bus = open_bus("0:1")
    with pytest.raises(can.CanOperationError, match="NaN"):
        bus.recv(timeout=math.nan)
    with pytest.raises(ValueError):
        bus.recv(timeout=math.nan)


SEND_TIMEOUT_S = 0.2
# Beyond the time-out: the write in flight, on a loaded machine.
LATE_S = 0.15


def test_a_send_timeout_bounds_the_wait_on_a_saturated_bus(open_bus, emulator):
    bus, peer = open_bus("0:0"), open_bus("0:1")
    flood = emulator.add_generator("a0", identifier=0x000, count=0, bitrate=500_000)
    refused = []
    try:
        for _ in range(80):
            started = time.monotonic()
            try:
                bus.send(can.Message(arbitration_id=0x7FF, is_extended_id=False), timeout=SEND_TIMEOUT_S)
            except can.CanOperationError as error:
                refused.append((time.monotonic() - started, str(error)))
            else:
                assert time.monotonic() - started < SEND_TIMEOUT_S
            if len(refused) == 3:
                break
    finally:
        emulator.remove_generator(flood)
    # The adapter's queue took some, then every send gave up at its time-out.
    assert len(refused) == 3
    for took, message in refused:
        assert SEND_TIMEOUT_S <= took < SEND_TIMEOUT_S + LATE_S
        assert "velmora0.0: the adapter did not take the frame within 0.2 s" in message
        assert "saturated" in message and "acknowledges" in message
    del peer


def test_a_send_without_timeout_waits_for_room(open_bus, emulator):
    tx, rx = open_bus("0:0", bitrate=10_000), open_bus("0:1", bitrate=10_000)
    # Far more than the adapter's queue holds: each send waits for room.
    for identifier in range(100):
        tx.send(can.Message(arbitration_id=identifier, is_extended_id=False))
    assert [rx.recv(timeout=5).arbitration_id for _ in range(100)] == list(range(100))
