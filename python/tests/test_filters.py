# SPDX-License-Identifier: MIT
"""can_filters: which frames a filtered bus hands out, and that a single
filter of one format is left to the adapter."""

import time

import can
import pytest

from conftest import wait_until
from emulator import CMD_INIT_CHANNEL
from velmora_can import library

# (identifier, extended) of the frames the peer sends, in this order.
TRAFFIC = [
    (0x120, False), (0x123, False), (0x12F, False), (0x456, False), (0x7FF, False),
    (0x123, True), (0x1ABCDE0, True), (0x18FF1234, True), (0x18FE1234, True),
    # Passes the adapter's filter for standard 0x123, which tests only the
    # word's top 11 bits; python-can must still drop it.
    ((0x123 << 18) | 5, True),
]

CASES = [
    pytest.param(None, TRAFFIC, id="no-filter"),
    pytest.param(
        [{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}],
        [(0x123, False)],
        id="standard-exact",
    ),
    pytest.param(
        [{"can_id": 0x120, "can_mask": 0x7F0, "extended": False}],
        [(0x120, False), (0x123, False), (0x12F, False)],
        id="standard-range",
    ),
    pytest.param(
        [{"can_id": 0x18FF0000, "can_mask": 0x1FFF0000, "extended": True}],
        [(0x18FF1234, True)],
        id="extended-prefix",
    ),
    pytest.param(
        [{"can_id": 0x123, "can_mask": 0x7FF}],
        [(0x123, False), (0x123, True)],
        id="either-format",
    ),
    pytest.param(
        [
            {"can_id": 0x456, "can_mask": 0x7FF, "extended": False},
            {"can_id": 0x1ABCDE0, "can_mask": 0x1FFFFFFF, "extended": True},
        ],
        [(0x456, False), (0x1ABCDE0, True)],
        id="two-filters",
    ),
    pytest.param(
        [{"can_id": 0x000, "can_mask": 0x000, "extended": True}],
        [frame for frame in TRAFFIC if frame[1]],
        id="every-extended",
    ),
]


def send_traffic(bus):
    for identifier, extended in TRAFFIC:
        bus.send(can.Message(arbitration_id=identifier, is_extended_id=extended, data=b"f"))


def drain(bus):
    received = []
    while (message := bus.recv(timeout=0.5)) is not None:
        received.append((message.arbitration_id, message.is_extended_id))
    return received


@pytest.mark.parametrize("can_filters, expected", CASES)
def test_filters_at_construction(open_bus, can_filters, expected):
    rx = open_bus("0:1", can_filters=can_filters)
    send_traffic(open_bus("0:0"))
    assert drain(rx) == expected


@pytest.mark.parametrize("can_filters, expected", CASES)
def test_filters_set_on_an_open_bus(open_bus, can_filters, expected):
    rx = open_bus("0:1", can_filters=[{"can_id": 0x7FF, "can_mask": 0x7FF}])
    tx = open_bus("0:0")
    rx.set_filters(can_filters)
    send_traffic(tx)
    assert drain(rx) == expected


def test_filters_can_be_removed_again(open_bus):
    rx = open_bus("0:1", can_filters=[{"can_id": 0x7FF, "can_mask": 0x7FF, "extended": False}])
    tx = open_bus("0:0")
    rx.set_filters(None)
    send_traffic(tx)
    assert drain(rx) == TRAFFIC


def test_a_single_filter_of_one_format_is_applied_by_the_adapter(open_bus, emulator):
    rx = open_bus("0:1", can_filters=[{"can_id": 0x120, "can_mask": 0x7F0, "extended": False}])
    send_traffic(open_bus("0:0"))
    assert wait_until(lambda: emulator.counters(0, 0).frames_sent == len(TRAFFIC))
    # The three matches and the one lookalike reach the receive ring (and
    # the bus's receive thread takes them from there); the rest never leave
    # the adapter's filter.
    assert wait_until(
        lambda: library.get_library().VCI_GetReceiveNum(library.DEVICE_TYPE, 0, 1) + rx._receiver.waiting() == 4
    )
    assert drain(rx) == [(0x120, False), (0x123, False), (0x12F, False)]


def sequence_numbers(messages):
    return [int.from_bytes(message.data[:4], "little") for message in messages]


def init_commands(emulator, channel):
    return [code for on, code in emulator.written_commands(0) if on == channel and code == CMD_INIT_CHANNEL]


def test_changing_filters_on_an_open_bus_loses_nothing(open_bus, emulator):
    rx = open_bus("0:1")
    inits = len(init_commands(emulator, 1))
    received = []
    notifier = can.Notifier(rx, [received.append], timeout=0.05)
    try:
        generator = emulator.add_generator("a0", identifier=0x55, count=1000, bitrate=500_000,
                                           frames_per_second=1000)
        # Every one of them passes the generator's frames.
        changes = [[{"can_id": 0x55, "can_mask": 0x7FF}], [{"can_id": 0x50, "can_mask": 0x7F0, "extended": False}],
                   None, [{"can_id": 0x55, "can_mask": 0x7FF, "extended": False}], []]
        for index in range(20):
            rx.set_filters(changes[index % len(changes)])
            time.sleep(0.03)
        assert wait_until(lambda: emulator.generator_sent(generator) == 1000)
        assert wait_until(lambda: len(received) == 1000)
    finally:
        notifier.stop()
    assert sequence_numbers(received) == list(range(1000))
    assert len(init_commands(emulator, 1)) == inits


STANDARD_123 = {"can_id": 0x123, "can_mask": 0x7FF, "extended": False}


@pytest.mark.parametrize(
    "at_construction, changes, reinitialised",
    [
        (None, [[STANDARD_123], None, [{"can_id": 0x1, "can_mask": 0x1, "extended": True}]], 0),
        ([STANDARD_123], [[STANDARD_123], [dict(STANDARD_123, can_mask=0xFFF)]], 0),
        ([STANDARD_123], [[{"can_id": 0x120, "can_mask": 0x7F0, "extended": False}]], 1),
        ([STANDARD_123], [None, [STANDARD_123], None], 1),
        ([STANDARD_123], [[{"can_id": 0x123, "can_mask": 0x7FF}]], 1),
        ([{"can_id": 0x120, "can_mask": 0x7F0, "extended": False}], [[STANDARD_123]], 0),
    ],
    ids=["software-only", "within-the-adapters", "wider", "removed-then-narrowed", "other-format", "narrower"],
)
def test_only_filters_wider_than_the_adapters_restart_the_channel(open_bus, emulator, at_construction, changes,
                                                                 reinitialised):
    rx = open_bus("0:1", can_filters=at_construction)
    inits = len(init_commands(emulator, 1))
    for filters in changes:
        rx.set_filters(filters)
    assert len(init_commands(emulator, 1)) == inits + reinitialised
    # What the last filters pass arrives.
    send_traffic(open_bus("0:0"))
    expected = [frame for frame in TRAFFIC if can.BusABC._matches_filters(rx, can.Message(
        arbitration_id=frame[0], is_extended_id=frame[1]))]
    assert drain(rx) == expected
