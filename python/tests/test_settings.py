# SPDX-License-Identifier: MIT
"""Channel names, bit rates, the acceptance filter mapping, status text and
timestamp extension: the parts that need no adapter."""

import types

import can
import pytest

from velmora_can.library import describe_status
from velmora_can.settings import (
    ACCEPT_ALL,
    BITRATE_TIMING,
    AcceptanceFilter,
    TimestampExtender,
    acceptance_filter,
    parse_channel,
    receive_wait_time,
    timing_for_bitrate,
)

CONTROLLER_CLOCK_HZ = 16_000_000


@pytest.mark.parametrize(
    "channel, expected",
    [
        ("0:1", (0, 1)),
        ("15:0", (15, 0)),
        (" 2:1 ", (2, 1)),
        ("7", (7, 0)),
        (3, (3, 0)),
        (0, (0, 0)),
    ],
)
def test_channel_names_device_and_channel(channel, expected):
    assert parse_channel(channel) == expected


@pytest.mark.parametrize(
    "channel", ["16:0", "0:2", "-1:0", "a:b", "", "0:", "0:1:2", -1, 16, 1.5, None, True]
)
def test_channel_outside_the_adapters_is_refused(channel):
    with pytest.raises(ValueError):
        parse_channel(channel)


def bitrate_of_timing_pair(timing0, timing1):
    """The bit rate that a 16 MHz controller runs at with this register pair."""
    prescaler = timing0 & 0x3F
    quantum_s = 2 * (prescaler + 1) / CONTROLLER_CLOCK_HZ
    segment1, segment2 = timing1 & 0x0F, (timing1 >> 4) & 0x07
    return 1 / (quantum_s * (3 + segment1 + segment2))


@pytest.mark.parametrize("bitrate", sorted(BITRATE_TIMING))
def test_timing_pair_runs_at_its_bitrate(bitrate):
    timing0, timing1 = timing_for_bitrate(bitrate)
    assert round(bitrate_of_timing_pair(timing0, timing1)) == bitrate


def test_the_usual_bitrates_are_all_there():
    assert {1_000_000, 500_000, 250_000, 125_000, 100_000, 50_000, 20_000, 10_000} <= set(
        BITRATE_TIMING
    )
    assert len(BITRATE_TIMING) == 15


def test_bitrate_given_as_text_is_accepted():
    assert timing_for_bitrate("250000") == (0x01, 0x1C)


@pytest.mark.parametrize("bitrate", [0, 300_000, 499_999, 2_000_000])
def test_unsupported_bitrate_names_the_supported_ones(bitrate):
    with pytest.raises(ValueError, match=r"not supported.*125000.*1000000"):
        timing_for_bitrate(bitrate)


@pytest.mark.parametrize(
    "seconds_left, wait_time",
    [
        (0.0, 0),
        (-0.5, 0),
        (0.0004, 20),
        (0.001, 20),
        (0.0101, 220),
        (0.05, 1000),
        (0.1, 2000),
        (30.0, 2000),
        (None, 2000),
    ],
)
def test_receive_waits_in_twentieths_of_a_millisecond_up_to_a_slice(seconds_left, wait_time):
    assert receive_wait_time(seconds_left) == wait_time


@pytest.mark.parametrize(
    "filters, expected",
    [
        (None, ACCEPT_ALL),
        ([], ACCEPT_ALL),
        ([{"can_id": 0x123, "can_mask": 0x7FF}], ACCEPT_ALL),
        (
            [
                {"can_id": 0x123, "can_mask": 0x7FF, "extended": False},
                {"can_id": 0x456, "can_mask": 0x7FF, "extended": False},
            ],
            ACCEPT_ALL,
        ),
        (
            [{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}],
            AcceptanceFilter(code=0x24600000, mask=0x001FFFFF, flag=1),
        ),
        (
            [{"can_id": 0x120, "can_mask": 0x7F0, "extended": False}],
            AcceptanceFilter(code=0x24000000, mask=0x01FFFFFF, flag=1),
        ),
        (
            [{"can_id": 0x1ABCDE0, "can_mask": 0x1FFFFFFF, "extended": True}],
            AcceptanceFilter(code=0x0D5E6F00, mask=0x00000007, flag=1),
        ),
        (
            [{"can_id": 0x18FF0000, "can_mask": 0x1FFF0000, "extended": True}],
            AcceptanceFilter(code=0xC7F80000, mask=0x0007FFFF, flag=1),
        ),
    ],
)
def test_acceptance_filter_words(filters, expected):
    assert acceptance_filter(filters) == expected


def adapter_accepts(acceptance, arbitration_id, extended, remote):
    """The adapter's documented acceptance test, on its compare word."""
    if acceptance.flag != 1:
        return True
    if extended:
        word, tested = (arbitration_id << 3) | (remote << 2), 0xFFFFFFFC
    else:
        word, tested = ((arbitration_id << 21) | (remote << 20)) & 0xFFFFFFFF, 0xFFE00000
    return (word ^ acceptance.code) & ~acceptance.mask & tested == 0


SAMPLE_FRAMES = [
    (arbitration_id, extended, remote)
    for arbitration_id, extended in [
        (0x000, False), (0x120, False), (0x123, False), (0x12F, False), (0x7FF, False),
        (0x123, True), (0x1ABCDE0, True), (0x1ABCDE1, True), (0x18FF1234, True),
        (0x18FE1234, True), (0x123 << 18, True), ((0x123 << 18) | 5, True), (0x1FFFFFFF, True),
    ]
    for remote in (0, 1)
]

SINGLE_FILTERS = [
    {"can_id": 0x123, "can_mask": 0x7FF, "extended": False},
    {"can_id": 0x120, "can_mask": 0x7F0, "extended": False},
    {"can_id": 0x1ABCDE0, "can_mask": 0x1FFFFFFF, "extended": True},
    {"can_id": 0x18FF0000, "can_mask": 0x1FFF0000, "extended": True},
]


@pytest.mark.parametrize("can_filter", SINGLE_FILTERS)
def test_adapter_filter_is_exact_for_its_format_and_never_blocks_a_match(can_filter):
    acceptance = acceptance_filter([can_filter])
    bus_with_filter = types.SimpleNamespace(_filters=[can_filter])
    for arbitration_id, extended, remote in SAMPLE_FRAMES:
        message = can.Message(arbitration_id=arbitration_id, is_extended_id=extended)
        matches = can.BusABC._matches_filters(bus_with_filter, message)
        accepted = adapter_accepts(acceptance, arbitration_id, extended, remote)
        if extended == can_filter["extended"]:
            assert accepted == matches, hex(arbitration_id)
        else:
            assert accepted or not matches, hex(arbitration_id)


@pytest.mark.parametrize(
    "word, text",
    [
        (0x0000, "0x0000 (no bits set)"),
        (0x4000, "0x4000 (LINK_FAILED)"),
        (0x0600, "0x0600 (OPEN_FAILED, NOT_OPEN)"),
        (0x1400, "0x1400 (NOT_OPEN, BAD_CHANNEL)"),
        (0x0821, "0x0821 (RX_OVERFLOW, adapter error bits 0x21)"),
        (0x2100, "0x2100 (unnamed bits 0x2100)"),
    ],
)
def test_status_words_are_named(word, text):
    assert describe_status(word) == text


@pytest.mark.parametrize(
    "raw, extended",
    [
        ([5, 10, 2_000_000], [5, 10, 2_000_000]),
        ([0xFFFFFF00, 0x10, 0x20], [0xFFFFFF00, 0x1_0000_0010, 0x1_0000_0020]),
        ([0xFFFFFFF0, 0x10, 0xFFFFFFF8], [0xFFFFFFF0, 0x1_0000_0010, 0xFFFFFFF8]),
        ([1_500_000, 1_200_000], [1_500_000, 1_200_000]),
        (
            [0x7FFFFFFF, 0xFFFFFFFE, 0x7FFFFFFD, 0xFFFFFFFC],
            [0x7FFFFFFF, 0xFFFFFFFE, 0x1_7FFFFFFD, 0x1_FFFFFFFC],
        ),
    ],
)
def test_timestamps_continue_across_the_32_bit_wrap(raw, extended):
    extender = TimestampExtender()
    assert [extender.microseconds(value) for value in raw] == extended
