# SPDX-License-Identifier: MIT
"""A Notifier with a BufferedReader keeps up with a long burst: each
channel's receive ring holds only 2047 frames, so a consumer that falls
behind for about a second loses frames."""

import time

import can
import pytest

from conftest import wait_until

BURST = 10_000
BITRATE = 250_000


def sequence_number(message):
    return int.from_bytes(message.data[:4], "little")


def collect(reader, count, timeout):
    received = []
    deadline = time.monotonic() + timeout
    while len(received) < count and time.monotonic() < deadline:
        message = reader.get_message(timeout=0.5)
        if message is not None:
            received.append(message)
    return received


@pytest.mark.parametrize("extended", [False, True])
def test_generated_burst_arrives_complete_and_in_order(open_bus, emulator, extended):
    bus = open_bus("0:1", bitrate=BITRATE)
    reader = can.BufferedReader()
    notifier = can.Notifier(bus, [reader], timeout=0.1)
    try:
        identifier = 0x1234567 if extended else 0x345
        generator = emulator.add_generator(
            "a0", identifier=identifier, extended=extended, count=BURST, bitrate=BITRATE
        )
        received = collect(reader, BURST, timeout=120)
        assert emulator.generator_sent(generator) == BURST
    finally:
        notifier.stop()
    assert [sequence_number(message) for message in received] == list(range(BURST))
    assert {(m.arbitration_id, m.is_extended_id, m.dlc) for m in received} == {
        (identifier, extended, 8)
    }
    timestamps = [message.timestamp for message in received]
    assert timestamps == sorted(timestamps)
    assert emulator.counters(0, 1).rx_dropped == 0
    assert reader.get_message(timeout=0.2) is None


def test_burst_sent_from_the_other_channel(open_bus, emulator):
    tx, rx = open_bus("0:0", bitrate=BITRATE), open_bus("0:1", bitrate=BITRATE)
    reader = can.BufferedReader()
    notifier = can.Notifier(rx, [reader], timeout=0.1)
    try:
        for number in range(BURST):
            tx.send(can.Message(arbitration_id=0x10, is_extended_id=False,
                                data=number.to_bytes(4, "little")))
        received = collect(reader, BURST, timeout=120)
    finally:
        notifier.stop()
    assert [sequence_number(message) for message in received] == list(range(BURST))
    assert wait_until(lambda: emulator.counters(0, 0).frames_sent == BURST)
