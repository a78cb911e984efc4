# SPDX-License-Identifier: MIT
"""The pure parts of the interface: channel names, bit rates, the adapter's
acceptance filter, the checks of filters and time-outs, and the host-time
mapping."""

import math
import numbers
import re
from collections.abc import Mapping
from typing import List, NamedTuple, Optional, Tuple

from .errors import ArgumentOfWrongType, ArgumentRefused, SettingOfWrongType, SettingRefused, shown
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


CHANNEL_FORMS = "'velmoraD.C', 'D:C' (adapter D 0..15, channel C 0 or 1) or a channel number 0..31"
# ASCII digits only: str.isdigit() and int() also take '²' and other scripts' digits.
_CHANNEL_PATTERNS = (
    re.compile(r"velmora([0-9]{1,2})\.([0-9])"),
    re.compile(r"([0-9]{1,2}):([0-9])"),
)
_CHANNEL_NUMBER = re.compile(r"[0-9]{1,2}")
#: The adapters' controllers run on half of their 16 MHz crystal.
CONTROLLER_CLOCK_HZ = 8_000_000


def parse_channel(channel) -> Tuple[int, int]:
    """A channel as (device, channel index).

    'velmoraD.C' is the name the command-line tool prints, 'D:C' its short
    form; a number N (int or digits) is channel N % 2 of adapter N // 2, the
    number that Message.channel carries."""
    if isinstance(channel, bool) or not isinstance(channel, (int, str)):
        raise SettingRefused(f"channel must be {CHANNEL_FORMS}, not {shown(channel)}")
    if isinstance(channel, int):
        if not 0 <= channel < MAX_DEVICES * CHANNELS:
            raise SettingRefused(f"channel number {shown(channel)} is not in 0..{MAX_DEVICES * CHANNELS - 1}")
        return divmod(channel, CHANNELS)
    text = channel.strip()
    for pattern in _CHANNEL_PATTERNS:
        match = pattern.fullmatch(text)
        if match:
            device, index = int(match.group(1)), int(match.group(2))
            break
    else:
        if not _CHANNEL_NUMBER.fullmatch(text):
            raise SettingRefused(f"channel must be {CHANNEL_FORMS}, not {shown(channel)}")
        device, index = divmod(int(text), CHANNELS)
    if not 0 <= device < MAX_DEVICES:
        raise SettingRefused(f"adapter {device} of channel {shown(channel)} is not in 0..{MAX_DEVICES - 1}")
    if not 0 <= index < CHANNELS:
        raise SettingRefused(f"channel {index} of {shown(channel)} is not 0 or 1")
    return device, index


def channel_name(device, index):
    """The channel's name, the same as the command-line tool's."""
    return f"velmora{device}.{index}"


def channel_number(device, index):
    """Message.channel: one number per channel of all adapters, so that ASC
    and BLF files, which number channels, keep adapters apart."""
    return device * CHANNELS + index


def bitrate_number(bitrate) -> Optional[int]:
    """A bit rate as a whole number of bit/s: an int, a float without a
    fraction or text of digits ("250000", as configuration files give it);
    None for anything else."""
    if isinstance(bitrate, str):
        text = bitrate.strip()
        return int(text) if text.isascii() and text.isdigit() and len(text) <= 9 else None
    if isinstance(bitrate, numbers.Real) and not isinstance(bitrate, bool):
        if math.isfinite(bitrate) and bitrate == int(bitrate):
            return int(bitrate)
    return None


def timing_for_bitrate(bitrate) -> Tuple[int, int]:
    """The timing register pair for a bit rate in bit/s."""
    rate = bitrate_number(bitrate)
    if rate not in BITRATE_TIMING:
        supported = ", ".join(str(rate) for rate in sorted(BITRATE_TIMING))
        raise SettingRefused(
            f"bit rate {shown(bitrate)} is not supported; supported: {supported},"
            " or timing=can.BitTiming(...)"
        )
    return BITRATE_TIMING[rate]


def _timing_field(timing, name):
    try:
        return getattr(timing, name)
    except ValueError:
        return None


# The numbers a can.BitTiming holds as given: rates and clocks are positive
# and finite, prescaler and segments whole numbers from 1.
_BIT_TIMING_RATES = ("bitrate", "f_clock")
_BIT_TIMING_COUNTS = ("brp", "tseg1", "tseg2", "sjw")


def _check_bit_timing_numbers(timing):
    for name in _BIT_TIMING_RATES + _BIT_TIMING_COUNTS:
        value = getattr(timing, "_" + name, None)
        if value is None:
            continue
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise SettingOfWrongType(f"bit timing: {name} must be a number, not {shown(value)}")
        if not (math.isfinite(value) and value > 0):
            raise SettingRefused(f"bit timing: {name} {shown(value)} is not a positive finite number")
        if name in _BIT_TIMING_COUNTS and value != int(value):
            raise SettingRefused(f"bit timing: {name} {shown(value)} is not a whole number")


def timing_for_bit_timing(timing) -> Tuple[int, int]:
    """The timing register pair (BTR0, BTR1) for a can.BitTiming.

    A timing given for another controller clock is turned into the same time
    quantum on the adapters' 8 MHz; timings that the registers cannot hold or
    that no CAN controller could run are refused."""
    _check_bit_timing_numbers(timing)
    f_clock = _timing_field(timing, "f_clock")
    tseg1, tseg2, sjw = (_timing_field(timing, name) for name in ("tseg1", "tseg2", "sjw"))
    if None in (tseg1, tseg2, sjw):
        raise SettingRefused(f"bit timing {timing} needs tseg1, tseg2 and sjw (or btr0 and btr1)")
    tseg1, tseg2, sjw = int(tseg1), int(tseg2), int(sjw)
    bit_quanta = 1 + tseg1 + tseg2
    asked = _timing_field(timing, "bitrate")
    brp = getattr(timing, "_brp", None) or (_timing_field(timing, "brp") if f_clock else None)
    brp = None if brp is None else int(brp)
    if brp is None and asked:
        # No clock given: the quantum that gives the bit rate on the adapter's.
        brp = CONTROLLER_CLOCK_HZ / (asked * bit_quanta)
        if brp != int(brp):
            raise SettingRefused(
                f"bit timing {timing}: {asked} bit/s is no whole prescaler of the adapter's"
                f" {CONTROLLER_CLOCK_HZ} Hz at {bit_quanta} quanta a bit"
            )
        brp, f_clock = int(brp), None
    if brp is None:
        raise SettingRefused(f"bit timing {timing} needs brp, or bitrate and f_clock")
    if f_clock is not None and f_clock != CONTROLLER_CLOCK_HZ:
        scaled = brp * CONTROLLER_CLOCK_HZ / f_clock
        if scaled != int(scaled):
            raise SettingRefused(
                f"bit timing {timing}: its time quantum ({brp} cycles of {f_clock} Hz) is no"
                f" whole number of the adapter's {CONTROLLER_CLOCK_HZ} Hz cycles"
            )
        brp = int(scaled)
    bitrate = CONTROLLER_CLOCK_HZ / (brp * bit_quanta)
    reasons = []
    if not 1 <= brp <= 64:
        reasons.append(f"prescaler {brp} is not in 1..64")
    if not 1 <= tseg1 <= 16:
        reasons.append(f"tseg1 {tseg1} is not in 1..16")
    if not 1 <= tseg2 <= 8:
        reasons.append(f"tseg2 {tseg2} is not in 1..8")
    if not 1 <= sjw <= min(4, tseg2):
        reasons.append(f"sjw {sjw} is not in 1..min(4, tseg2)")
    if not 8 <= bit_quanta <= 25:
        reasons.append(f"a bit of {bit_quanta} quanta is not 8..25")
    if asked and abs(bitrate - asked) > asked * 1e-3:
        reasons.append(f"its registers give {bitrate:.0f} bit/s, not the {asked} asked for")
    if reasons:
        raise SettingRefused(f"bit timing {timing} cannot run on this adapter: " + "; ".join(reasons))
    btr0 = (sjw - 1) << 6 | (brp - 1)
    btr1 = (timing.nof_samples == 3) << 7 | (tseg2 - 1) << 4 | (tseg1 - 1)
    return btr0, btr1


def timing_bitrate(timing0, timing1):
    """The bit rate (bit/s) that a timing register pair runs at."""
    quanta = 3 + (timing1 & 0x0F) + ((timing1 >> 4) & 0x07)
    return CONTROLLER_CLOCK_HZ / (((timing0 & 0x3F) + 1) * quanta)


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


_FILTER_KEYS = ("can_id", "can_mask", "extended")


def checked_filters(can_filters, refused=SettingRefused, wrong_type=SettingOfWrongType) -> Optional[List[dict]]:
    """can_filters as python-can documents them, copied: None for none, else
    a list of {"can_id": int, "can_mask": int[, "extended": bool]}. Anything
    else is refused with refused or wrong_type, naming the bad part."""
    if can_filters is None:
        return None
    if isinstance(can_filters, (str, bytes, Mapping)) or not hasattr(can_filters, "__iter__"):
        raise wrong_type(f"can_filters must be a list of filters (dicts), not {shown(can_filters)}")
    checked = []
    for index, each in enumerate(can_filters):
        where = f"can_filters[{index}]"
        if not isinstance(each, Mapping):
            raise wrong_type(f"{where} must be a dict with can_id and can_mask, not {shown(each)}")
        unknown = sorted(str(key) for key in each if key not in _FILTER_KEYS)
        if unknown:
            raise refused(f"{where} has unknown keys {', '.join(unknown)}; a filter has can_id, can_mask, extended")
        for key in ("can_id", "can_mask"):
            if key not in each:
                raise refused(f"{where} has no {key}")
            value = each[key]
            if isinstance(value, bool) or not isinstance(value, int):
                raise wrong_type(f"{where}['{key}'] must be an int, not {shown(value)}")
            if not 0 <= value <= EXTENDED_ID_MASK:
                raise refused(f"{where}['{key}'] 0x{value:X} is not in 0..0x{EXTENDED_ID_MASK:X}")
        copy = {"can_id": each["can_id"], "can_mask": each["can_mask"]}
        if "extended" in each:
            if not isinstance(each["extended"], bool):
                raise wrong_type(f"{where}['extended'] must be True or False, not {shown(each['extended'])}")
            copy["extended"] = each["extended"]
        checked.append(copy)
    return checked or None


def hardware_filter_covers(hardware, can_filters) -> bool:
    """True when every frame that can_filters match passes the acceptance
    filter made from the single filter hardware (None: it passes all)."""
    if hardware is None:
        return True
    if not can_filters:
        return False
    id_mask = EXTENDED_ID_MASK if hardware["extended"] else STANDARD_ID_MASK
    hardware_mask = hardware["can_mask"] & id_mask
    for each in can_filters:
        if each.get("extended") is not hardware["extended"]:
            return False
        if hardware_mask & ~each["can_mask"] or (each["can_id"] ^ hardware["can_id"]) & hardware_mask:
            return False
    return True


def checked_timeout(timeout, what) -> Optional[float]:
    """A time-out in seconds as a float, or None; NaN and non-numbers refused."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
        raise ArgumentOfWrongType(f"{what} must be seconds (a number) or None, not {shown(timeout)}")
    value = float(timeout)
    if math.isnan(value):
        raise ArgumentRefused(f"{what} is NaN; give seconds (inf or None to wait for ever)")
    return value


class HostClock:
    """Maps a channel's adapter timestamps onto the host's wall clock.

    The adapter counts microseconds in 32 bits, wrapping every 71.6 minutes,
    on a crystal of its own. Each batch of received frames bounds the offset
    between the two clocks (host time minus adapter time):
    - from above: a frame reaches the host only after it happened, so the
      host's time when the batch came back minus the newest frame's time is
      at least the offset. For a batch read as it arrived ("fresh": the read
      began right after the ring was seen empty) this bound is tight;
    - from below: the frames arrived after the host last saw the ring empty,
      so the oldest one happened no earlier than that (less the pipeline).
    Each bound is the tightest seen so far, aged by DRIFT_LIMIT per second,
    faster than any crystal drifts, so that a slow and a fast adapter clock
    are followed alike. A fresh batch is stamped by the upper bound. A batch
    that waited is placed early rather than late: at the lower bound, but
    never earlier than the last fresh estimate allows once both clocks may
    have drifted apart since, so that a fresh batch after it moves time
    forward and not back. Times handed out never run backwards.

    host_now is the host's wall clock in seconds (time.time); tests give a
    synthetic one.
    """

    WRAP = 1 << 32
    HALF = 1 << 31
    #: How fast (seconds per second) the offset may drift either way.
    DRIFT_LIMIT = 200e-6
    #: A read begun this soon after the ring was seen empty finds no frame
    #: that waited longer.
    FRESH_S = 0.005

    def __init__(self, host_now):
        self._host_now = host_now
        self._upper = None  # host seconds minus adapter seconds, at most
        self._lower = -math.inf  # ... at least, where a waiting batch is placed
        self._fresh_at = None  # adapter seconds of the last fresh batch
        self._bounded_at = None  # adapter seconds of the last bounds
        self._last_raw = None
        self._last_host = None  # host seconds when _last_raw was extended
        self._adapter_us = 0  # _last_raw extended to 64 bits
        self._last_given = -math.inf

    def _extend(self, raw, host):
        """raw as a 64-bit count, taking the host's elapsed time as the guide
        through wraps, so that even a silence of hours keeps the timeline."""
        if self._last_raw is None:
            self._adapter_us = raw
        else:
            expected = int(self._adapter_us + max(host - self._last_host, 0.0) * 1e6)
            step = (raw - expected) % self.WRAP
            self._adapter_us = expected + (step - self.WRAP if step >= self.HALF else step)
        self._last_raw, self._last_host = raw, host
        return self._adapter_us

    def _offset(self, oldest_s, newest_s, host, empty_since, called_at):
        upper = host - newest_s
        lower = -math.inf if empty_since is None else empty_since - oldest_s
        if self._upper is None:
            self._upper = upper
        else:
            slack = self.DRIFT_LIMIT * max(newest_s - self._bounded_at, 0.0)
            self._upper = min(self._upper + slack, upper)
            self._lower -= slack
        self._bounded_at = newest_s
        self._lower = max(self._lower, lower)
        if empty_since is not None and called_at - empty_since <= self.FRESH_S:
            self._fresh_at = newest_s
            return self._upper
        # The offset was at most 2 * DRIFT_LIMIT * age below the upper bound
        # when it was last tight.
        floor = -math.inf
        if self._fresh_at is not None:
            floor = self._upper - 2 * self.DRIFT_LIMIT * (newest_s - self._fresh_at)
        placed = max(self._lower, floor)
        return self._upper if placed == -math.inf else min(self._upper, placed)

    def _monotonic(self, seconds):
        self._last_given = max(seconds, self._last_given)
        return self._last_given

    def batch(self, raw_stamps, empty_since=None, called_at=None):
        """Host times (epoch seconds) of one batch of raw timestamps, oldest
        first. empty_since: host time at which the ring was last seen empty,
        before any frame of the batch arrived (None: not known); called_at:
        host time at which the read that got the batch began."""
        host = self._host_now()
        if not raw_stamps:
            return []
        adapter = [self._extend(raw, host) / 1e6 for raw in raw_stamps]
        offset = self._offset(
            adapter[0], adapter[-1], host, empty_since, host if called_at is None else called_at
        )
        return [self._monotonic(stamp + offset) for stamp in adapter]

    def now(self):
        """The host's time now, in the same monotonic sequence as the frames."""
        return self._monotonic(self._host_now())

    def forget_adapter(self):
        """The adapter's clock started afresh (it was reopened after a
        replug): bounds and the extended count start over, while times
        handed out still never run backwards."""
        last_given = self._last_given
        self.__init__(self._host_now)
        self._last_given = last_given
