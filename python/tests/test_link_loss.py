# SPDX-License-Identifier: MIT
"""An adapter that goes away: recv raises CanOperationError and the state is
ERROR; with auto_reopen the bus says so, waits, reopens the adapter once it
is back and goes on. A silent but healthy adapter is checked without losing
anything, and one failed check does not end a bus."""

import logging
import time

import can
import pytest
from can.bus import BusState

from conftest import wait_until
from velmora_can.adapters import FAILED_CHECKS, SILENT_S, WATCH_PERIOD_S

# Silence before the check, the watch's period and the checks it takes, on a
# loaded machine.
NOTICED_WITHIN_S = SILENT_S + FAILED_CHECKS * WATCH_PERIOD_S + 3.0


def raises_link_gone(bus):
    try:
        bus.recv(timeout=0.1)
    except can.CanOperationError as error:
        assert "velmora0.1: the link to the adapter is gone" in str(error)
        return True
    return False


def test_an_unplugged_adapter_ends_recv_and_send(open_bus, emulator, caplog):
    peer, bus = open_bus("0:0"), open_bus("0:1")
    peer.send(can.Message(arbitration_id=0x1, is_extended_id=False))
    with caplog.at_level(logging.WARNING, logger="can.velmora"):
        emulator.unplug(0)
        started = time.monotonic()
        assert wait_until(lambda: raises_link_gone(bus), timeout=NOTICED_WITHIN_S)
    assert time.monotonic() - started < NOTICED_WITHIN_S
    assert bus.state is BusState.ERROR and peer.state is BusState.ERROR
    with pytest.raises(can.CanOperationError, match="velmora0.0: the link to the adapter is gone"):
        peer.send(can.Message(arbitration_id=0x2, is_extended_id=False))
    with pytest.raises(can.CanOperationError, match="link to the adapter is gone"):
        bus.recv(timeout=None)
    gone = [record.getMessage() for record in caplog.records if "gone" in record.getMessage()]
    assert {message.split(":")[0] for message in gone} == {"velmora0.0", "velmora0.1"}


def test_the_first_frame_is_handed_out_before_the_loss(open_bus, emulator):
    peer, bus = open_bus("0:0"), open_bus("0:1")
    peer.send(can.Message(arbitration_id=0x1, is_extended_id=False))
    assert wait_until(lambda: bus._receiver.waiting() == 1)
    emulator.unplug(0)
    assert wait_until(lambda: bus._adapter.lost, timeout=NOTICED_WITHIN_S)
    assert bus.recv(timeout=1).arbitration_id == 0x1
    with pytest.raises(can.CanOperationError, match="link to the adapter is gone"):
        bus.recv(timeout=1)


def test_auto_reopen_waits_for_the_adapter_and_goes_on(open_bus, emulator, caplog):
    bus = open_bus("0:1", auto_reopen=True)
    received = []
    notifier = can.Notifier(bus, [received.append], timeout=0.1)
    try:
        with caplog.at_level(logging.WARNING, logger="can.velmora"):
            emulator.unplug(0)
            assert wait_until(lambda: bus.state is BusState.ERROR, timeout=NOTICED_WITHIN_S)
            with pytest.raises(can.CanOperationError, match="link to the adapter is gone"):
                bus.send(can.Message(arbitration_id=0x1, is_extended_id=False))
            time.sleep(1.0)
            emulator.replug(0)
            assert wait_until(lambda: bus.state is BusState.ACTIVE, timeout=10)
        emulator.add_generator("a0", identifier=0x77, count=5, bitrate=500_000)
        assert wait_until(lambda: len(received) == 5)
    finally:
        notifier.stop()
    assert notifier.exception is None
    assert [message.arbitration_id for message in received] == [0x77] * 5
    assert emulator.channel_state(0, 1).on_bus == 1
    said = [record.getMessage() for record in caplog.records if record.name == "can.velmora"]
    assert len(said) == 2
    assert "velmora0.1: the link to the adapter is gone" in said[0] and "reopening it when it is back" in said[0]
    assert "velmora0.1: the adapter is back" in said[1]


def test_a_silent_adapter_is_checked_without_losing_anything(open_bus, emulator):
    bus = open_bus("0:1")
    commands = len(emulator.written_commands(0))
    time.sleep(3.0)
    checks = emulator.written_commands(0)[commands:]
    # Its own mode and bit rate again, at most twice a second: no reset.
    assert 2 <= len(checks) <= 2 * (3.0 / SILENT_S + 1)
    assert {code for _, code in checks} == {0x4000000C, 0x40000001}
    assert emulator.channel_state(0, 1).on_bus == 1
    emulator.add_generator("a0", identifier=0x78, count=50, bitrate=500_000)
    assert [bus.recv(timeout=5).arbitration_id for _ in range(50)] == [0x78] * 50
    assert bus.state is BusState.ACTIVE


def test_one_failed_check_does_not_end_a_bus(open_bus, emulator):
    bus = open_bus("0:1")
    emulator.fail_writes(0, 1)
    time.sleep(SILENT_S + 4 * WATCH_PERIOD_S + 0.5)
    assert bus.state is BusState.ACTIVE
    assert bus.recv(timeout=0.1) is None
