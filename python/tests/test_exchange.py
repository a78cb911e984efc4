# SPDX-License-Identifier: MIT
"""Two python-can buses on the two channels of one emulated adapter."""

import time

import can
import pytest
from can.bus import BusState

from conftest import wait_until

FRAMES = [
    pytest.param(dict(arbitration_id=0x123, data=b"\x11\x22\x33"), id="standard"),
    pytest.param(dict(arbitration_id=0x7FF, data=bytes(range(0xF8, 0x100))), id="standard-8"),
    pytest.param(dict(arbitration_id=0x000, data=b""), id="standard-empty"),
    pytest.param(dict(arbitration_id=0x1ABCDEF0, is_extended_id=True, data=b"\x01\x02\x05"),
                 id="extended"),
    pytest.param(dict(arbitration_id=0x1FFFFFFF, is_extended_id=True, data=b"\xff" * 8),
                 id="extended-top"),
    pytest.param(dict(arbitration_id=0x321, is_remote_frame=True, dlc=4), id="standard-remote"),
    pytest.param(dict(arbitration_id=0x10000, is_extended_id=True, is_remote_frame=True, dlc=8),
                 id="extended-remote"),
]


@pytest.mark.parametrize("sender, receiver", [("0:0", "0:1"), ("0:1", "0:0")])
@pytest.mark.parametrize("fields", FRAMES)
def test_frame_arrives_with_every_field(open_bus, emulator, sender, receiver, fields):
    tx, rx = open_bus(sender), open_bus(receiver)
    expected = can.Message(**{"is_extended_id": False, **fields})
    tx.send(expected)
    received = rx.recv(timeout=5)
    assert received is not None
    assert received.arbitration_id == expected.arbitration_id
    assert received.is_extended_id == expected.is_extended_id
    assert received.is_remote_frame == expected.is_remote_frame
    assert received.dlc == expected.dlc
    assert received.data == expected.data
    assert received.channel == int(receiver[-1])
    assert received.is_rx
    # Host time: the frame arrived within the last moments.
    assert 0 <= time.time() - received.timestamp < 2.0
    assert tx.recv(timeout=0.05) is None


def test_timestamps_follow_the_adapter_clock(open_bus):
    tx, rx = open_bus("0:0"), open_bus("0:1")
    tx.send(can.Message(arbitration_id=1, is_extended_id=False))
    time.sleep(0.3)
    tx.send(can.Message(arbitration_id=2, is_extended_id=False))
    first, second = rx.recv(timeout=5), rx.recv(timeout=5)
    assert second.timestamp - first.timestamp == pytest.approx(0.3, abs=0.25)


def test_frames_keep_their_order(open_bus):
    tx, rx = open_bus("0:1"), open_bus("0:0")
    for identifier in range(100):
        tx.send(can.Message(arbitration_id=identifier, is_extended_id=False, data=[identifier]))
    received = [rx.recv(timeout=5) for _ in range(100)]
    assert [message.arbitration_id for message in received] == list(range(100))
    assert [message.data[0] for message in received] == list(range(100))


@pytest.mark.parametrize("receive_own", [True, False])
def test_receive_own_messages(open_bus, emulator, receive_own):
    tx = open_bus("0:0", receive_own_messages=receive_own)
    rx = open_bus("0:1")
    before = time.time()
    tx.send(can.Message(arbitration_id=0x42, is_extended_id=False, data=b"own"))
    received = rx.recv(timeout=5)
    assert (received.data, received.is_rx) == (b"own", True)
    own = tx.recv(timeout=0.5 if receive_own else 0.2)
    if receive_own:
        assert (own.arbitration_id, own.data, own.channel, own.is_rx) == (0x42, b"own", 0, False)
        assert before <= own.timestamp <= time.time()
    else:
        assert own is None
    # The echo is the interface's: the adapter is not in self-reception, so
    # acknowledgement stays the other nodes' business.
    assert emulator.channel_state(0, 0).self_reception == 0


def test_an_echo_does_not_hide_a_missing_acknowledgement(open_bus, emulator):
    tx = open_bus("0:0", receive_own_messages=True)
    tx.send(can.Message(arbitration_id=0x42, is_extended_id=False))
    assert tx.recv(timeout=5).is_rx is False
    assert wait_until(lambda: emulator.counters(0, 0).bus_errors > 0)
    assert emulator.counters(0, 0).frames_sent == 0


@pytest.mark.parametrize("bitrate", [1_000_000, 666_667, 500_000, 250_000, 125_000, 10_000])
def test_bitrate_reaches_the_adapter(open_bus, emulator, bitrate):
    open_bus("0:1", bitrate=bitrate)
    state = emulator.channel_state(0, 1)
    assert state.on_bus == 1
    assert state.bitrate == bitrate


def test_passive_state_listens_without_sending(open_bus, emulator):
    listener = open_bus("0:1", state=BusState.PASSIVE)
    assert listener.state is BusState.PASSIVE
    assert emulator.channel_state(0, 1).listen_only == 1
    emulator.add_generator("a0", identifier=0x55, count=3, bitrate=500_000)
    assert [listener.recv(timeout=5).arbitration_id for _ in range(3)] == [0x55] * 3
    with pytest.raises(can.CanOperationError, match="listen-only"):
        listener.send(can.Message(arbitration_id=1, is_extended_id=False))


def test_state_switches_between_active_and_passive(open_bus, emulator):
    bus, peer = open_bus("0:0"), open_bus("0:1")
    bus.state = BusState.PASSIVE
    assert (bus.state, emulator.channel_state(0, 0).listen_only) == (BusState.PASSIVE, 1)
    bus.state = BusState.ACTIVE
    assert (bus.state, emulator.channel_state(0, 0).listen_only) == (BusState.ACTIVE, 0)
    bus.send(can.Message(arbitration_id=0x77, is_extended_id=False))
    assert peer.recv(timeout=5).arbitration_id == 0x77
    with pytest.raises(ValueError):
        bus.state = BusState.ERROR


@pytest.mark.parametrize("channel", [1, "1", "0:1", "velmora0.1"])
def test_every_name_of_a_channel_opens_it(open_bus, emulator, channel):
    bus = open_bus(channel)
    assert emulator.channel_state(0, 1).on_bus == 1
    assert emulator.channel_state(0, 0).on_bus == 0
    assert bus.channel_info == "velmora0.1 (Velmora adapter 0 channel 1)"


def test_config_from_python_can_keywords(open_bus, emulator):
    """The way can.logger and friends pass their options: as text."""
    bus = can.Bus(interface="velmora", channel="0:1", bitrate="250000")
    try:
        assert emulator.channel_state(0, 1).bitrate == 250_000
    finally:
        bus.shutdown()


def test_setting_the_state_a_bus_is_in_changes_nothing(open_bus, emulator):
    rx = open_bus("0:1")
    commands = len(emulator.written_commands(0))
    received = []
    notifier = can.Notifier(rx, [received.append], timeout=0.05)
    try:
        generator = emulator.add_generator("a0", identifier=0x56, count=500, bitrate=500_000, frames_per_second=1000)
        for _ in range(10):
            rx.state = BusState.ACTIVE
            time.sleep(0.03)
        assert wait_until(lambda: emulator.generator_sent(generator) == 500)
        assert wait_until(lambda: len(received) == 500)
    finally:
        notifier.stop()
    assert [int.from_bytes(message.data[:4], "little") for message in received] == list(range(500))
    assert emulator.written_commands(0)[commands:] == []


def test_switching_to_listen_only_lets_the_adapter_send_what_it_was_given(open_bus, emulator):
    tx, rx = open_bus("0:0", bitrate=10_000), open_bus("0:1", bitrate=10_000)
    for identifier in range(20):
        tx.send(can.Message(arbitration_id=identifier, is_extended_id=False))
    tx.state = BusState.PASSIVE
    assert emulator.channel_state(0, 0).listen_only == 1
    assert [rx.recv(timeout=5).arbitration_id for _ in range(20)] == list(range(20))
    assert emulator.counters(0, 0).frames_sent == 20
