# SPDX-License-Identifier: MIT
"""python-can interface "velmora": one channel of a Velmora adapter."""

import atexit
import collections
import ctypes
import logging
import math
import struct
import threading
import time

import can
from can.bus import BusState

from . import library, usb_access
from .errors import ArgumentRefused, SettingRefused
from .library import (
    DEVICE_TYPE,
    CanFrame,
    ErrorInfo,
    InitConfig,
    describe_status,
)
from .settings import (
    ACCEPT_ALL,
    EXTENDED_ID_MASK,
    STANDARD_ID_MASK,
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

log = logging.getLogger("can.velmora")

#: Keywords that python-can's own programs (can.logger, can.viewer, can.player)
#: pass to every interface; this one keeps one handle per channel anyway.
IGNORED_OPTIONS = frozenset({"single_handle"})
#: A send whose write to the adapter failed after waiting this long found the
#: adapter's transmit queue full throughout: the bus did not take its frames.
SATURATED_AFTER_S = 1.0

# Frames taken from the library per VCI_Receive call.
RECEIVE_BATCH = 512
# CanFrame as VCI_Receive writes it: identifier, timestamp, (timestamp flag,
# send type), remote flag, extended flag, data length, data, (reserved).
RECEIVED_FRAME = struct.Struct("<IIxxBBB8s3x")

# Adapters opened by this process: device index -> channels in use. An
# adapter is opened by its first Bus and closed by its last.
_adapters_lock = threading.Lock()
_channels_in_use = {}

# Buses not shut down yet, which exit shuts down: the library's poll timer
# must not run on into the process's exit, where the driver library's own
# state may already be destroyed.
_live_buses = set()


@atexit.register
def _shut_down_live_buses():
    for bus in list(_live_buses):
        bus.shutdown()


def _read_error_info(lib, device, channel):
    record = ErrorInfo()
    lib.VCI_ReadErrInfo(DEVICE_TYPE, device, channel, ctypes.byref(record))
    return record


def _read_status(lib, device, channel=0):
    return _read_error_info(lib, device, channel).status_word


def _claim_channel(lib, device, channel):
    with _adapters_lock:
        users = _channels_in_use.get(device)
        if users is None:
            if not lib.VCI_OpenDevice(DEVICE_TYPE, device, 0):
                status = _read_status(lib, device)
                # An adapter that never answered is still being polled.
                lib.VCI_CloseDevice(DEVICE_TYPE, device)
                reason = (
                    f"status {describe_status(status)}"
                    if status & library.STATUS_OPEN_FAILED
                    else "no answer"
                )
                reason = usb_access.permission_refusal(lib, device) or reason
                raise can.CanInitializationError(
                    f"cannot open Velmora adapter {device}: {reason}"
                )
            users = _channels_in_use[device] = set()
        if channel in users:
            raise can.CanInitializationError(
                f"channel {channel_name(device, channel)} is already in use by another Bus"
            )
        users.add(channel)


def _release_channel(lib, device, channel):
    with _adapters_lock:
        users = _channels_in_use[device]
        users.discard(channel)
        # Takes the channel off the bus while the adapter stays open for others.
        lib.VCI_ResetCAN(DEVICE_TYPE, device, channel)
        if not users:
            lib.VCI_CloseDevice(DEVICE_TYPE, device)
            del _channels_in_use[device]


def open_adapters():
    """Device indices of the adapters that Bus objects of this process hold open."""
    with _adapters_lock:
        return sorted(_channels_in_use)


class VelmoraBus(can.BusABC):
    """One CAN channel of a Velmora adapter.

    :param channel: "velmoraD.C" (the command-line tool's name) or "D:C" for
        channel C (0 or 1) of adapter D (0..15), or the channel's number
        2 * D + C, which received messages carry as Message.channel.
    :param bitrate: bit/s, one of :data:`velmora_can.settings.BITRATE_TIMING`;
        500000 when neither it nor ``timing`` is given.
    :param timing: a can.BitTiming instead of ``bitrate``, sent to the
        adapter as its BTR0/BTR1 register pair.
    :param receive_own_messages: also receive the frames this bus sends, as
        messages with is_rx=False, echoed by the interface once the adapter
        has taken them.
    :param state: BusState.ACTIVE, or BusState.PASSIVE for listen-only.
    """

    def __init__(
        self,
        channel,
        can_filters=None,
        bitrate=None,
        receive_own_messages=False,
        state=BusState.ACTIVE,
        timing=None,
        fd=False,
        data_bitrate=None,
        **kwargs,
    ):
        self._refuse_options(fd, data_bitrate, kwargs)
        self._device, self._channel = parse_channel(channel)
        self._name = channel_name(self._device, self._channel)
        self._number = channel_number(self._device, self._channel)
        self.channel_info = f"{self._name} (Velmora adapter {self._device} channel {self._channel})"
        self._timing = self._timing_for(bitrate, timing)
        self._receive_own = bool(receive_own_messages)
        self._listen_only = self._listen_only_for(state)
        self._acceptance = ACCEPT_ALL
        self._started = False
        self._closed = False
        self._pending = collections.deque()
        self._frames = (CanFrame * RECEIVE_BATCH)()
        self._clock = HostClock(time.time)
        # send() echoes and receives stamp from different threads.
        self._clock_lock = threading.Lock()
        self._lost_bits = 0
        # Held while a VCI_Receive runs, so that shutdown waits for it.
        self._receive_lock = threading.Lock()
        self._lib = library.get_library()
        super().__init__(channel, can_filters=can_filters)
        _claim_channel(self._lib, self._device, self._channel)
        try:
            self._discard_waiting_frames()
            self._start_channel(can.CanInitializationError)
        except can.CanError:
            _release_channel(self._lib, self._device, self._channel)
            raise
        _live_buses.add(self)

    @staticmethod
    def _refuse_options(fd, data_bitrate, options):
        if fd:
            raise SettingRefused("the adapter speaks classic CAN only: fd=True is not possible")
        if data_bitrate is not None:
            raise SettingRefused("the adapter speaks classic CAN only: there is no data_bitrate")
        unknown = sorted(set(options) - IGNORED_OPTIONS)
        if unknown:
            raise SettingRefused(f"unknown option(s) for the velmora interface: {', '.join(unknown)}")

    @staticmethod
    def _timing_for(bitrate, timing):
        if timing is None:
            return timing_for_bitrate(500_000 if bitrate is None else bitrate)
        if not isinstance(timing, can.BitTiming):
            raise SettingRefused(f"timing must be a can.BitTiming, not {timing!r}")
        pair = timing_for_bit_timing(timing)
        runs_at = timing_bitrate(*pair)
        if bitrate is not None and abs(runs_at - int(bitrate)) > int(bitrate) * 1e-3:
            raise SettingRefused(f"timing runs at {runs_at:.0f} bit/s, but bitrate={bitrate}")
        return pair

    @staticmethod
    def _listen_only_for(state):
        if state not in (BusState.ACTIVE, BusState.PASSIVE):
            raise SettingRefused(
                f"state must be BusState.ACTIVE or BusState.PASSIVE (listen-only), not {state}"
            )
        return state is BusState.PASSIVE

    def _discard_waiting_frames(self):
        """Frames left in the ring by an earlier bus on this channel are not
        this bus's; the other channel's ring is left alone."""
        while self._lib.VCI_Receive(
            DEVICE_TYPE, self._device, self._channel, self._frames, RECEIVE_BATCH, 0
        ) == RECEIVE_BATCH:
            pass

    def _start_channel(self, error_class):
        config = InitConfig(
            acceptance_code=self._acceptance.code,
            acceptance_mask=self._acceptance.mask,
            filter_flag=self._acceptance.flag,
            timing0=self._timing[0],
            timing1=self._timing[1],
            mode=library.INIT_MODE_LISTEN_ONLY if self._listen_only else library.INIT_MODE_NORMAL,
        )
        before = _read_status(self._lib, self._device)
        started = self._lib.VCI_InitCAN(
            DEVICE_TYPE, self._device, self._channel, ctypes.byref(config)
        )
        if not self._started:
            # The channel is off the bus until VCI_StartCAN: the ring is empty now.
            self._empty_since = time.time()
        started = started and self._lib.VCI_StartCAN(DEVICE_TYPE, self._device, self._channel)
        status = _read_status(self._lib, self._device)
        # VCI_InitCAN answers 1 even when its command did not reach the adapter.
        if not started or status & ~before & library.STATUS_LINK_FAILED:
            raise error_class(
                f"cannot start channel {self._name}: the adapter did not take its configuration"
                f" (link to the adapter failed or closed); status {describe_status(status)}",
                error_code=status,
            )
        self._started = True

    def _apply_filters(self, filters):
        self._acceptance = acceptance_filter(filters)
        if self._started:
            self._start_channel(can.CanOperationError)

    def _bus_off(self):
        # The adapter reports the transmit error counter capped at 255; a
        # channel goes bus-off as it passes 255.
        info = _read_error_info(self._lib, self._device, self._channel)
        return info.detail[library.DETAIL_TRANSMIT_ERRORS] >= library.BUS_OFF_TRANSMIT_ERRORS

    @property
    def state(self):
        """ERROR while the channel is bus-off; PASSIVE while it listens only
        or is error passive (an error counter at 128 or more); else ACTIVE."""
        if self._bus_off():
            return BusState.ERROR
        status = _read_status(self._lib, self._device, self._channel)
        if self._listen_only or status & library.STATUS_ERROR_PASSIVE:
            return BusState.PASSIVE
        return BusState.ACTIVE

    @state.setter
    def state(self, new_state):
        was_listen_only = self._listen_only
        self._listen_only = self._listen_only_for(new_state)
        try:
            self._start_channel(can.CanOperationError)
        except can.CanError:
            self._listen_only = was_listen_only
            raise

    def send(self, msg, timeout=None):
        """Sends one frame. VCI_Transmit returns once the frame is handed to
        the adapter, so there is nothing for ``timeout`` to bound."""
        if self._closed:
            raise can.CanOperationError(f"channel {self._name} is shut down")
        if self._listen_only:
            raise can.CanOperationError(f"channel {self._name} is listen-only (BusState.PASSIVE)")
        if msg.is_fd or msg.is_error_frame:
            raise ArgumentRefused("only classic CAN data and remote frames can be sent")
        id_limit = EXTENDED_ID_MASK if msg.is_extended_id else STANDARD_ID_MASK
        if not 0 <= msg.arbitration_id <= id_limit:
            raise ArgumentRefused(
                f"identifier 0x{msg.arbitration_id:X} does not fit its frame format"
            )
        if not 0 <= msg.dlc <= 8 or len(msg.data) > 8:
            raise ArgumentRefused(f"data length {msg.dlc} is not in 0..8")
        if self._bus_off():
            raise can.CanOperationError(
                f"cannot send on channel {self._name}: it is bus-off after too many transmit"
                " errors; shut the bus down and open it again"
            )
        frame = CanFrame(
            identifier=msg.arbitration_id,
            send_type=library.SEND_TYPE_NORMAL,
            remote_flag=int(msg.is_remote_frame),
            extended_flag=int(msg.is_extended_id),
            data_length=msg.dlc,
        )
        if not msg.is_remote_frame:
            frame.data[: len(msg.data)] = bytes(msg.data)
        started = time.monotonic()
        sent = self._lib.VCI_Transmit(
            DEVICE_TYPE, self._device, self._channel, ctypes.byref(frame), 1
        )
        if sent != 1:
            status = _read_status(self._lib, self._device)
            reason = self._send_failure(status, time.monotonic() - started)
            raise can.CanOperationError(
                f"cannot send on channel {self._name}: {reason}", error_code=status
            )
        if self._receive_own:
            with self._clock_lock:
                stamp = self._clock.now()
            self._pending.append(self._message(frame, stamp, is_rx=False))

    def _send_failure(self, status, seconds):
        """The likeliest cause of a failed VCI_Transmit, in words."""
        info = _read_error_info(self._lib, self._device, self._channel)
        errors = info.detail[library.DETAIL_TRANSMIT_ERRORS]
        if self._bus_off():
            return "the channel went bus-off after too many transmit errors"
        if not status & library.STATUS_LINK_FAILED:
            return "the adapter is not answering (closed, unplugged or never reported ready)"
        # A write fails at once when the link is gone, and only after waiting
        # when the adapter's transmit queue stays full.
        if seconds >= SATURATED_AFTER_S:
            if info.status_word & library.STATUS_ERROR_PASSIVE:
                return (
                    f"no other node acknowledges its frames (transmit error counter {errors}):"
                    " none on the bus, or none at this bit rate"
                )
            return (
                f"the bus is saturated: the adapter's transmit queue did not drain for"
                f" {seconds:.1f} s (traffic of higher priority, or a stuck bus)"
            )
        return f"the link to the adapter is gone (unplugged?); status {describe_status(status)}"

    def _message(self, frame, timestamp, is_rx):
        remote = bool(frame.remote_flag)
        return can.Message(
            timestamp=timestamp,
            arbitration_id=frame.identifier,
            is_extended_id=bool(frame.extended_flag),
            is_remote_frame=remote,
            dlc=frame.data_length,
            data=b"" if remote else bytes(frame.data)[: min(frame.data_length, 8)],
            channel=self._number,
            is_rx=is_rx,
        )

    def _recv_internal(self, timeout):
        if timeout is not None and math.isnan(timeout):
            raise ArgumentRefused("recv timeout is NaN; give seconds (inf or None to wait for ever)")
        if not self._pending:
            forever = timeout is None or math.isinf(timeout) and timeout > 0
            deadline = None if forever else time.monotonic() + max(timeout, 0.0)
            while not self._receive_batch(deadline):
                if deadline is not None and time.monotonic() >= deadline:
                    return None, False
        return self._pending.popleft(), False

    def _receive_batch(self, deadline):
        """One VCI_Receive of at most a slice; queues what it got."""
        with self._receive_lock:
            if self._closed:
                raise can.CanOperationError(f"channel {self._name} is shut down")
            seconds_left = None if deadline is None else deadline - time.monotonic()
            called_at = time.time()
            if not self._lib.VCI_GetReceiveNum(DEVICE_TYPE, self._device, self._channel):
                # Whatever this call returns arrives while it waits: fresh.
                self._empty_since = called_at
            count = self._lib.VCI_Receive(
                DEVICE_TYPE,
                self._device,
                self._channel,
                self._frames,
                RECEIVE_BATCH,
                receive_wait_time(seconds_left),
            )
            empty_since = self._empty_since
            if count < RECEIVE_BATCH:
                self._empty_since = time.time()
            self._report_losses()
            raw = ctypes.string_at(self._frames, count * RECEIVED_FRAME.size)
        frames = list(RECEIVED_FRAME.iter_unpack(raw))
        with self._clock_lock:
            stamps = self._clock.batch([frame[1] for frame in frames], empty_since, called_at)
        for (identifier, _, remote, extended, length, data), stamp in zip(frames, stamps):
            self._pending.append(
                can.Message(
                    timestamp=stamp,
                    arbitration_id=identifier,
                    is_extended_id=bool(extended),
                    is_remote_frame=bool(remote),
                    dlc=length,
                    data=b"" if remote else data[: min(length, 8)],
                    channel=self._number,
                    is_rx=True,
                )
            )
        return count

    def _report_losses(self):
        """A warning when frames were lost before this bus could read them."""
        status = _read_status(self._lib, self._device, self._channel)
        lost = status & (library.STATUS_RX_OVERFLOW | library.STATUS_ADAPTER_LOST)
        new = lost & ~self._lost_bits
        # The ring's bit stays set from its first overflow; the adapter's
        # follows its latest report.
        self._lost_bits = lost
        if new & library.STATUS_RX_OVERFLOW:
            log.warning(
                "%s: received frames were lost: the receive ring (2047 frames) overflowed"
                " because the application read too slowly; later losses on this bus"
                " are not reported again",
                self._name,
            )
        if new & library.STATUS_ADAPTER_LOST:
            log.warning(
                "%s: received frames were lost in the adapter: its upload queue was full",
                self._name,
            )

    def shutdown(self):
        if self._closed:
            return
        super().shutdown()
        with self._receive_lock:
            self._closed = True
            _release_channel(self._lib, self._device, self._channel)
        _live_buses.discard(self)

    @staticmethod
    def _detect_available_configs():
        lib = library.get_library()
        configs = []
        for device in range(library.MAX_DEVICES):
            with _adapters_lock:
                answering = device in _channels_in_use
                if not answering:
                    answering = bool(lib.VCI_OpenDevice(DEVICE_TYPE, device, 0))
                    lib.VCI_CloseDevice(DEVICE_TYPE, device)
            if answering:
                configs.extend(
                    {"interface": "velmora", "channel": channel_name(device, index)}
                    for index in range(library.CHANNELS)
                )
        return configs
