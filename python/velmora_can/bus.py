# SPDX-License-Identifier: MIT
"""python-can interface "velmora": one channel of a Velmora adapter."""

import atexit
import collections
import ctypes
import struct
import threading
import time

import can
from can.bus import BusState

from . import library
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
    TimestampExtender,
    acceptance_filter,
    channel_name,
    parse_channel,
    receive_wait_time,
    timing_for_bitrate,
)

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


def _read_status(lib, device, channel=0):
    record = ErrorInfo()
    lib.VCI_ReadErrInfo(DEVICE_TYPE, device, channel, ctypes.byref(record))
    return record.status_word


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

    :param channel: "DEV:CH" (device 0..15, channel 0 or 1), or a device
        number meaning its channel 0.
    :param bitrate: bit/s, one of :data:`velmora_can.settings.BITRATE_TIMING`.
    :param receive_own_messages: also receive the frames this bus sends.
    :param state: BusState.ACTIVE, or BusState.PASSIVE for listen-only.
    """

    def __init__(
        self,
        channel,
        can_filters=None,
        bitrate=500_000,
        receive_own_messages=False,
        state=BusState.ACTIVE,
        **kwargs,
    ):
        self._device, self._channel = parse_channel(channel)
        self._name = channel_name(self._device, self._channel)
        self.channel_info = f"Velmora adapter {self._device} channel {self._channel}"
        self._timing = timing_for_bitrate(bitrate)
        self._receive_own = bool(receive_own_messages)
        self._listen_only = self._listen_only_for(state)
        self._acceptance = ACCEPT_ALL
        self._started = False
        self._closed = False
        self._pending = collections.deque()
        self._frames = (CanFrame * RECEIVE_BATCH)()
        self._timestamps = TimestampExtender()
        # Held while a VCI_Receive runs, so that shutdown waits for it.
        self._receive_lock = threading.Lock()
        self._lib = library.get_library()
        super().__init__(channel, can_filters=can_filters, **kwargs)
        _claim_channel(self._lib, self._device, self._channel)
        try:
            self._start_channel(can.CanInitializationError)
        except can.CanError:
            _release_channel(self._lib, self._device, self._channel)
            raise
        _live_buses.add(self)

    @staticmethod
    def _listen_only_for(state):
        if state not in (BusState.ACTIVE, BusState.PASSIVE):
            raise ValueError(f"state must be BusState.ACTIVE or BusState.PASSIVE, not {state}")
        return state is BusState.PASSIVE

    @property
    def _send_type(self):
        return library.SEND_TYPE_SELF_RECEPTION if self._receive_own else library.SEND_TYPE_NORMAL

    def _init_mode(self):
        if self._listen_only:
            return library.INIT_MODE_LISTEN_ONLY
        # The self-test mode is the mode of the self-reception send type, so
        # that starting the channel and sending agree on the mode.
        return library.INIT_MODE_SELF_TEST if self._receive_own else library.INIT_MODE_NORMAL

    def _start_channel(self, error_class):
        config = InitConfig(
            acceptance_code=self._acceptance.code,
            acceptance_mask=self._acceptance.mask,
            filter_flag=self._acceptance.flag,
            timing0=self._timing[0],
            timing1=self._timing[1],
            mode=self._init_mode(),
        )
        before = _read_status(self._lib, self._device)
        started = self._lib.VCI_InitCAN(
            DEVICE_TYPE, self._device, self._channel, ctypes.byref(config)
        ) and self._lib.VCI_StartCAN(DEVICE_TYPE, self._device, self._channel)
        status = _read_status(self._lib, self._device)
        # VCI_InitCAN answers 1 even when its command did not reach the adapter.
        if not started or status & ~before & library.STATUS_LINK_FAILED:
            raise error_class(
                f"cannot start channel {self._name}: status {describe_status(status)}",
                error_code=status,
            )
        self._started = True

    def _apply_filters(self, filters):
        self._acceptance = acceptance_filter(filters)
        if self._started:
            self._start_channel(can.CanOperationError)

    @property
    def state(self):
        return BusState.PASSIVE if self._listen_only else BusState.ACTIVE

    @state.setter
    def state(self, new_state):
        self._listen_only = self._listen_only_for(new_state)
        self._start_channel(can.CanOperationError)

    def send(self, msg, timeout=None):
        """Sends one frame. VCI_Transmit returns once the frame is handed to
        the adapter, so there is nothing for ``timeout`` to bound."""
        if self._closed:
            raise can.CanOperationError(f"channel {self._name} is shut down")
        if self._listen_only:
            raise can.CanOperationError(f"channel {self._name} is listen-only (BusState.PASSIVE)")
        if msg.is_fd or msg.is_error_frame:
            raise can.CanOperationError("only classic CAN data and remote frames can be sent")
        id_limit = EXTENDED_ID_MASK if msg.is_extended_id else STANDARD_ID_MASK
        if not 0 <= msg.arbitration_id <= id_limit:
            raise ValueError(f"identifier 0x{msg.arbitration_id:X} does not fit its frame format")
        if not 0 <= msg.dlc <= 8 or len(msg.data) > 8:
            raise ValueError(f"data length {msg.dlc} is not in 0..8")
        frame = CanFrame(
            identifier=msg.arbitration_id,
            send_type=self._send_type,
            remote_flag=int(msg.is_remote_frame),
            extended_flag=int(msg.is_extended_id),
            data_length=msg.dlc,
        )
        if not msg.is_remote_frame:
            frame.data[: len(msg.data)] = bytes(msg.data)
        sent = self._lib.VCI_Transmit(
            DEVICE_TYPE, self._device, self._channel, ctypes.byref(frame), 1
        )
        if sent != 1:
            status = _read_status(self._lib, self._device)
            reason = (
                f"status {describe_status(status)}" if status else "the adapter is not answering"
            )
            raise can.CanOperationError(
                f"cannot send on channel {self._name}: {reason}", error_code=status
            )

    def _recv_internal(self, timeout):
        if not self._pending:
            deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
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
            count = self._lib.VCI_Receive(
                DEVICE_TYPE,
                self._device,
                self._channel,
                self._frames,
                RECEIVE_BATCH,
                receive_wait_time(seconds_left),
            )
        raw = ctypes.string_at(self._frames, count * RECEIVED_FRAME.size)
        for identifier, stamp, remote, extended, length, data in RECEIVED_FRAME.iter_unpack(raw):
            self._pending.append(
                can.Message(
                    timestamp=self._timestamps.microseconds(stamp) / 1e6,
                    arbitration_id=identifier,
                    is_extended_id=bool(extended),
                    is_remote_frame=bool(remote),
                    dlc=length,
                    data=b"" if remote else data[: min(length, 8)],
                    channel=self._name,
                    is_rx=True,
                )
            )
        return count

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
