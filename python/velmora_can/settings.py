# SPDX-License-Identifier: MIT
"""The pure parts of the interface: channel names, bit rates, the adapter's
acceptance filter and timestamp extension."""

import math
from typing import NamedTuple

from .library import CHANNELS, MAX_DEVICES, WAIT_TIME_PER_MS

#: Bit rate (bit/s) -> (timing0, timing1), the bus-timing register pair of
#: the adapters' 16 MHz controllers.
BITRATE_TIMING = {
    1_000_000: (0x00, 0x14),
    800_000: (0x00, 0x16),
    666_667: (0x80, 0xB6),
    500_000: (0x00, 0x1C),
    400_000: (0x80, 0xFA),
    250_000: (0x01, 0x1C),
    200_000: (0x81, 0xFA),
    125_000: (0x03, 0x1C),
    100_000: (0x04, 0x1C),
    80_000: (0x83, 0xFF),
    50_000: (0x09, 0x1C),
    40_000: (0x87, 0xFF),
    20_000: (0x18, 0x1C),
    10_000: (0x31, 0x1C),
    5_000: (0xBF, 0xFF),
}

STANDARD_ID_MASK = 0x7FF
EXTENDED_ID_MASK = 0x1FFFFFFF
# Where the identifier sits in the adapter's compare word.
STANDARD_ID_SHIFT = 21
EXTENDED_ID_SHIFT = 3
WORD_MASK = 0xFFFFFFFF

# A receive waits in slices of at most this long, so that shutdown() can end
# a receive that blocks.
RECEIVE_SLICE_MS = 100


def parse_channel(channel):
    """'DEV:CH' -> (device, channel); an int or 'DEV' is channel 0 of DEV."""
    if isinstance(channel, bool) or not isinstance(channel, (int, str)):
        raise ValueError(f"channel must be 'DEV:CH' or a device number, not {channel!r}")
    text = str(channel).strip()
    device_text, separator, channel_text = text.partition(":")
    try:
        device = int(device_text)
        index = int(channel_text) if separator else 0
    except ValueError:
        raise ValueError(f"channel must be 'DEV:CH' or a device number, not {channel!r}") from None
    if not 0 <= device < MAX_DEVICES:
        raise ValueError(f"device {device} of channel {channel!r} is not in 0..{MAX_DEVICES - 1}")
    if not 0 <= index < CHANNELS:
        raise ValueError(f"channel {index} of {channel!r} is not 0 or 1")
    return device, index


def channel_name(device, index):
    return f"{device}:{index}"


def timing_for_bitrate(bitrate):
    """The timing register pair for a bit rate in bit/s."""
    try:
        return BITRATE_TIMING[int(bitrate)]
    except KeyError:
        supported = ", ".join(str(rate) for rate in sorted(BITRATE_TIMING))
        raise ValueError(f"bit rate {bitrate} is not supported; supported: {supported}") from None


def receive_wait_time(seconds_left):
    """VCI_Receive's wait time for one slice of a receive with seconds_left
    to go (None: no end), rounded up to whole milliseconds."""
    if seconds_left is None:
        wait_ms = RECEIVE_SLICE_MS
    else:
        wait_ms = min(RECEIVE_SLICE_MS, math.ceil(max(seconds_left, 0.0) * 1000))
    return wait_ms * WAIT_TIME_PER_MS


class AcceptanceFilter(NamedTuple):
    """The acceptance code, mask (a 1 bit is not tested) and filter flag of InitConfig."""

    code: int
    mask: int
    flag: int


ACCEPT_ALL = AcceptanceFilter(code=0, mask=WORD_MASK, flag=0)


def acceptance_filter(can_filters):
    """The adapter's acceptance filter for python-can filters.

    The adapter has one code/mask pair, tested against a compare word whose
    layout depends on the frame format, so only a single filter that names
    its format ("extended") fits. It is exact for frames of that format;
    frames of the other format may pass it, which is why python-can's
    software filtering still runs behind it. Anything else leaves the
    adapter accepting every frame and the filtering to python-can.
    """
    if not can_filters or len(can_filters) != 1 or "extended" not in can_filters[0]:
        return ACCEPT_ALL
    (only,) = can_filters
    if only["extended"]:
        id_mask, shift = EXTENDED_ID_MASK, EXTENDED_ID_SHIFT
    else:
        id_mask, shift = STANDARD_ID_MASK, STANDARD_ID_SHIFT
    code = (only["can_id"] & id_mask) << shift
    mask = ~((only["can_mask"] & id_mask) << shift) & WORD_MASK
    return AcceptanceFilter(code=code, mask=mask, flag=1)


class TimestampExtender:
    """Extends the adapter's 32-bit microsecond timestamps, which wrap after
    about 71 minutes, into a continuous count. Steps backwards (which some
    of the adapters' timestamp modes make) are kept as steps backwards."""

    WRAP = 1 << 32
    HALF = 1 << 31

    def __init__(self):
        self._last_raw = None
        self._extended = 0

    def microseconds(self, raw):
        if self._last_raw is None:
            self._extended = raw
        else:
            self._extended += (raw - self._last_raw + self.HALF) % self.WRAP - self.HALF
        self._last_raw = raw
        return self._extended
