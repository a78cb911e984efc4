# SPDX-License-Identifier: MIT
"""Channel names, bit rates and timings, the acceptance filter mapping,
status text and the host-time mapping: the parts that need no adapter."""

import random
import types

import can
import pytest

from velmora_can.library import describe_status
from velmora_can.settings import (
    ACCEPT_ALL,
    BITRATE_TIMING,
    AcceptanceFilter,
    HostClock,
    acceptance_filter,
    channel_name,
    channel_number,
    parse_channel,
    receive_wait_time,
    timing_bitrate,
    timing_for_bit_timing,
    timing_for_bitrate,
)

CONTROLLER_CLOCK_HZ = 16_000_000


@pytest.mark.parametrize(
    "channel, expected",
    [
        ("0:1", (0, 1)),
        ("15:0", (15, 0)),
        (" 2:1 ", (2, 1)),
        ("velmora0.1", (0, 1)),
        ("velmora15.1", (15, 1)),
        ("7", (3, 1)),
        (3, (1, 1)),
        (0, (0, 0)),
        (31, (15, 1)),
    ],
)
def test_channel_names_device_and_channel(channel, expected):
    assert parse_channel(channel) == expected


@pytest.mark.parametrize(
    "channel",
    ["16:0", "0:2", "-1:0", "a:b", "", "0:", "0:1:2", "velmora16.0", "velmora0.2", "velmora0",
     "Velmora0.1", "can0", -1, 32, "32", 1.5, None, True],
)
def test_channel_outside_the_adapters_is_refused(channel):
    with pytest.raises(can.CanInitializationError):
        parse_channel(channel)
    with pytest.raises(ValueError):
        parse_channel(channel)


def test_names_and_numbers_of_all_channels_are_distinct_and_parse_back():
    channels = [(device, index) for device in range(16) for index in range(2)]
    names = {channel_name(*channel) for channel in channels}
    numbers = {channel_number(*channel) for channel in channels}
    assert len(names) == len(numbers) == 32
    for channel in channels:
        assert parse_channel(channel_name(*channel)) == channel
        assert parse_channel(channel_number(*channel)) == channel
    # python-can's ASC and BLF writers number a channel by the trailing digits.
    assert len({can.util.channel2int(channel_number(*channel)) for channel in channels}) == 32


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


@pytest.mark.parametrize("bitrate", [0, 300_000, 499_999, 2_000_000, "fast"])
def test_unsupported_bitrate_names_the_supported_ones(bitrate):
    with pytest.raises(can.CanInitializationError, match=r"not supported.*125000.*1000000"):
        timing_for_bitrate(bitrate)


@pytest.mark.parametrize("bitrate", sorted(BITRATE_TIMING))
def test_bit_timing_from_registers_gives_the_same_pair(bitrate):
    pair = timing_for_bitrate(bitrate)
    assert timing_for_bit_timing(can.BitTiming(btr0=pair[0], btr1=pair[1])) == pair


@pytest.mark.parametrize(
    "fields, pair, bitrate",
    [
        # Segments and bit rate with no clock: the adapter's clock is meant.
        (dict(bitrate=500_000, tseg1=13, tseg2=2, sjw=1), (0x00, 0x1C), 500_000),
        # The same quantum given on a 16 MHz or 80 MHz clock.
        (dict(bitrate=500_000, f_clock=16_000_000, tseg1=13, tseg2=2, sjw=1), (0x00, 0x1C), 500_000),
        (dict(f_clock=80_000_000, brp=20, tseg1=13, tseg2=2, sjw=1), (0x01, 0x1C), 250_000),
        # Not in the table of named bit rates: 83.333 kbit/s, 3 samples, sjw 2.
        (dict(btr0=0x45, btr1=0xAB), (0x45, 0xAB), 83_333),
        (dict(f_clock=8_000_000, brp=6, tseg1=12, tseg2=3, sjw=2, nof_samples=3),
         (0x45, 0xAB), 83_333),
    ],
)
def test_bit_timing_is_turned_into_the_adapters_registers(fields, pair, bitrate):
    assert timing_for_bit_timing(can.BitTiming(**fields)) == pair
    assert round(timing_bitrate(*pair)) == bitrate


@pytest.mark.parametrize(
    "fields, reason",
    [
        (dict(bitrate=2_000_000, f_clock=8_000_000, tseg1=1, tseg2=2, sjw=1), "quanta is not 8..25"),
        (dict(f_clock=8_000_000, brp=65, tseg1=13, tseg2=2, sjw=1), "prescaler 65"),
        (dict(f_clock=8_000_000, brp=1, tseg1=17, tseg2=2, sjw=1), "tseg1 17"),
        (dict(f_clock=8_000_000, brp=1, tseg1=8, tseg2=9, sjw=1), "tseg2 9"),
        (dict(f_clock=8_000_000, brp=1, tseg1=13, tseg2=2, sjw=3), "sjw 3"),
        (dict(f_clock=24_000_000, brp=1, tseg1=13, tseg2=2, sjw=1), "no whole number"),
        (dict(bitrate=300_000, tseg1=13, tseg2=2, sjw=1), "no whole prescaler"),
        (dict(bitrate=510_000, f_clock=8_000_000, tseg1=13, tseg2=2, sjw=1), "not the 510000"),
        (dict(btr0=0x00), "needs tseg1"),
        (dict(tseg1=13, tseg2=2, sjw=1), "needs brp"),
    ],
)
def test_bit_timing_the_adapter_cannot_run_is_refused(fields, reason):
    with pytest.raises(can.CanInitializationError, match=reason):
        timing_for_bit_timing(can.BitTiming(**fields))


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


class SyntheticClocks:
    """A host wall clock and an adapter clock that runs at its own rate from
    its own start, with frames reaching the host some time after they happen."""

    def __init__(self, adapter_start_us=0, rate_error=0.0, host_start=1_750_000_000.0):
        self.host = host_start
        self._adapter_start_us = adapter_start_us
        self._host_start = host_start
        self._rate = 1.0 + rate_error

    def adapter_raw(self, host_time):
        elapsed_us = (host_time - self._host_start) * 1e6 * self._rate
        return int(self._adapter_start_us + elapsed_us) % (1 << 32)


def run_traffic(clocks, mapper, seconds, gap_s, latency_s, rng, batch=1):
    """Frames every gap_s for seconds, read in batches as soon as the last of
    a batch arrives; (true time, mapped) pairs."""
    pairs = []
    end = clocks.host + seconds
    emptied = None
    while clocks.host < end:
        happened = [clocks.host + gap_s * k for k in range(batch)]
        clocks.host = happened[-1] + rng.uniform(*latency_s)
        mapped = mapper.batch([clocks.adapter_raw(moment) for moment in happened], emptied, emptied)
        emptied = clocks.host
        pairs.extend(zip(happened, mapped))
        clocks.host = happened[-1] + gap_s
    return pairs


# Crystals of the adapters' class stray up to about 100 ppm.
@pytest.mark.parametrize("rate_error", [0.0, 150e-6, -150e-6])
@pytest.mark.parametrize("adapter_start_us", [0, 0xFFFFFFFF - 5_000_000])
def test_mapped_time_stays_within_a_millisecond_of_the_host_for_hours(rate_error, adapter_start_us):
    rng = random.Random(7)
    clocks = SyntheticClocks(adapter_start_us, rate_error)
    mapper = HostClock(lambda: clocks.host)
    # Three hours, through two or three wraps of the 32-bit microsecond count.
    # A frame's way to the host: up to a poll tick and a receive tick of 1 ms.
    pairs = run_traffic(clocks, mapper, 3 * 3600, 0.02, (0.00005, 0.002), rng, batch=2)
    mapped = [stamp for _, stamp in pairs]
    assert all(later >= earlier for earlier, later in zip(mapped, mapped[1:]))
    # After the first second the estimate has settled.
    settled = [(true, stamp) for true, stamp in pairs if true > pairs[0][0] + 1.0]
    assert max(abs(stamp - true) for true, stamp in settled) < 0.001


def test_silence_longer_than_a_wrap_keeps_the_timeline():
    rng = random.Random(3)
    clocks = SyntheticClocks(adapter_start_us=123, rate_error=50e-6)
    mapper = HostClock(lambda: clocks.host)
    run_traffic(clocks, mapper, 10, 0.01, (0.0001, 0.002), rng)
    clocks.host += 2.5 * 3600  # more than two wraps with nothing received
    happened = clocks.host
    clocks.host += 0.001
    (stamp,) = mapper.batch([clocks.adapter_raw(happened)])
    # 2.5 hours at 500 ppm of rise allowed: the answer is seconds, not a wrap, off.
    assert abs(stamp - happened) < 5.0
    after = run_traffic(clocks, mapper, 10, 0.01, (0.0001, 0.002), rng)
    assert all(mapped >= stamp for _, mapped in after)
    assert abs(after[-1][1] - after[-1][0]) < 0.001


@pytest.mark.parametrize("knows_when_empty", [True, False])
def test_a_batch_that_waited_never_makes_time_run_backwards(knows_when_empty):
    clocks = SyntheticClocks(adapter_start_us=42_000_000)
    mapper = HostClock(lambda: clocks.host)
    # A frame that waited 5 s in the ring before the first read.
    opened = clocks.host
    first_time = opened + 0.0005
    clocks.host += 5.0
    (first,) = mapper.batch(
        [clocks.adapter_raw(first_time)], opened if knows_when_empty else None, clocks.host
    )
    # Known to have arrived after the bus opened: near that time, not near 5 s later.
    assert first == pytest.approx(first_time + 5.0 * (not knows_when_empty), abs=0.003)
    stamps = [first]
    for step in range(1, 200):
        happened = first_time + 5.0 + 0.01 * step
        emptied = clocks.host
        clocks.host = happened + 0.0005
        stamps.extend(mapper.batch([clocks.adapter_raw(happened)], emptied, emptied))
    assert all(later >= earlier for earlier, later in zip(stamps, stamps[1:]))
    assert stamps[-1] == pytest.approx(happened, abs=0.001)


def test_now_is_in_the_same_sequence_as_the_frames():
    clocks = SyntheticClocks()
    mapper = HostClock(lambda: clocks.host)
    clocks.host += 0.002
    (frame,) = mapper.batch([clocks.adapter_raw(clocks.host - 0.001)])
    clocks.host -= 0.5  # the host's wall clock is set back
    assert mapper.now() >= frame


def test_batches_read_late_follow_a_fast_adapter_clock():
    """An adapter clock 150 ppm fast, its frames read in batches every 10 s,
    each read 50 ms after the batch's newest frame: never fresh, so each
    batch is placed by the bounds of earlier ones, which must age."""
    clocks = SyntheticClocks(adapter_start_us=7_000_000, rate_error=150e-6)
    mapper = HostClock(lambda: clocks.host)
    emptied = clocks.host
    errors = []
    for _ in range(60):
        # A frame every 10 ms from just after the last read.
        happened = [emptied + 0.0005 + 0.01 * k for k in range(995)]
        clocks.host = happened[-1] + 0.05
        stamps = mapper.batch([clocks.adapter_raw(moment) for moment in happened], emptied, clocks.host)
        errors.extend(abs(stamp - true) for stamp, true in zip(stamps, happened))
        emptied = clocks.host
    assert max(errors) <= 0.002
