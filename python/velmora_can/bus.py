# SPDX-License-Identifier: MIT
"""python-can interface "velmora": one channel of a Velmora adapter."""

import atexit
import ctypes
import logging
import math
import threading
import time
from typing import List, Optional, Tuple

import can
from can.bus import BusState
from can.typechecking import AutoDetectedConfig, CanFilters, Channel

from . import adapters, library
from .adapters import SATURATED_AFTER_S, read_error_info, read_status
from .error_frames import ErrorFrame
from .errors import ArgumentOfWrongType, ArgumentRefused, SettingRefused, shown
from .library import DEVICE_TYPE, CanFrame, InitConfig, describe_status
from .receive import Receiver
from .settings import (
    ACCEPT_ALL,
    EXTENDED_ID_MASK,
    STANDARD_ID_MASK,
    HostClock,
    acceptance_filter,
    bitrate_number,
    channel_name,
    channel_number,
    checked_filters,
    checked_timeout,
    hardware_filter_covers,
    parse_channel,
    timing_bitrate,
    timing_for_bit_timing,
    timing_for_bitrate,
)
from .transmit import Transmitter

log = logging.getLogger("can.velmora")

#: Keywords that python-can's own programs (can.logger, can.viewer, can.player)
#: pass to every interface, and "busy", which detection adds to the
#: configurations of adapters in use elsewhere; this one keeps one handle
#: per channel anyway.
IGNORED_OPTIONS = frozenset({"single_handle", "busy"})
# Spellings of yes and no in configuration files, where every value is text.
_TRUE_TEXT = frozenset({"1", "true", "yes", "on"})
_FALSE_TEXT = frozenset({"0", "false", "no", "off", ""})
#: How long shutdown waits for its bus's threads once the channel is off the
#: bus; a thread still in a library call is waited for by the next bus on
#: the channel.
THREAD_JOIN_S = 0.01

# Buses not shut down yet, which exit shuts down: the library's poll timer
# must not run on into the process's exit, where the driver library's own
# state may already be destroyed.
_live_buses = set()


@atexit.register
def _shut_down_live_buses():
    for bus in list(_live_buses):
        bus.shutdown()


def open_adapters() -> List[int]:
    """Device indices of the adapters that Bus objects of this process hold open."""
    return adapters.open_adapters()


def _flag(value, name) -> bool:
    if isinstance(value, bool):
        return value
    if isinstance(value, int) and value in (0, 1):
        return bool(value)
    if isinstance(value, str) and value.strip().lower() in _TRUE_TEXT | _FALSE_TEXT:
        return value.strip().lower() in _TRUE_TEXT
    raise SettingRefused(f"{name} must be True or False, not {shown(value)}")


class VelmoraBus(can.BusABC):
    """One CAN channel of a Velmora adapter.

    :param channel: "velmoraD.C" (the command-line tool's name) or "D:C" for
        channel C (0 or 1) of adapter D (0..15), or the channel's number
        2 * D + C, which received messages carry as Message.channel.
    :param can_filters: python-can filters. A single filter that names its
        format goes to the adapter's acceptance filter; later changes are
        made by python-can's own filtering.
    :param bitrate: bit/s, one of :data:`velmora_can.settings.BITRATE_TIMING`;
        500000 when neither it nor ``timing`` is given.
    :param receive_own_messages: also receive the frames this bus sends, as
        messages with is_rx=False, echoed by the interface once the adapter
        has taken them.
    :param state: BusState.ACTIVE, or BusState.PASSIVE for listen-only.
    :param timing: a can.BitTiming instead of ``bitrate``, sent to the
        adapter as its BTR0/BTR1 register pair.
    :param ignore_rx_error_frames: leave out the error frames (is_error_frame
        messages) that the interface makes from the channel's error reports.
    :param auto_reopen: when the link to the adapter is gone, keep waiting
        and reopen the adapter once it is back, instead of raising
        CanOperationError from recv and send.
    """

    def __init__(
        self,
        channel: Channel,
        can_filters: Optional[CanFilters] = None,
        bitrate: Optional[int] = None,
        receive_own_messages: bool = False,
        state: BusState = BusState.ACTIVE,
        timing: Optional[can.BitTiming] = None,
        fd: bool = False,
        data_bitrate: Optional[int] = None,
        ignore_rx_error_frames: bool = False,
        auto_reopen: bool = False,
        **kwargs: object,
    ) -> None:
        self._closed = True
        self._channel_started = False
        self._refuse_options(fd, data_bitrate, kwargs)
        self._device, self._channel = parse_channel(channel)
        self._name = channel_name(self._device, self._channel)
        self._number = channel_number(self._device, self._channel)
        self.channel_info = f"{self._name} (Velmora adapter {self._device} channel {self._channel})"
        self._timing = self._timing_for(bitrate, timing)
        self._receive_own = _flag(receive_own_messages, "receive_own_messages")
        self._error_frames = not _flag(ignore_rx_error_frames, "ignore_rx_error_frames")
        self._auto_reopen = _flag(auto_reopen, "auto_reopen")
        self._listen_only = self._listen_only_for(state, SettingRefused)
        filters = checked_filters(can_filters)
        self._acceptance = acceptance_filter(filters)
        # The single filter the adapter applies, which later filters must fit in.
        self._hardware_filter = filters[0] if self._acceptance != ACCEPT_ALL else None
        self._clock = HostClock(time.time)
        # The receive and transmit threads stamp from one clock.
        self._clock_lock = threading.Lock()
        self._shutdown_lock = threading.Lock()
        self._lib = library.get_library()
        super().__init__(channel, can_filters=filters)
        self._adapter = adapters.claim(self._lib, self._device, self._channel, self)
        try:
            with self._adapter.lock:
                self._discard_waiting_frames()
                self._start_channel(can.CanInitializationError)
        except can.CanError:
            adapters.release(self._lib, self._adapter, self._channel)
            raise
        self._receiver = Receiver(self, self._empty_since)
        self._transmitter = Transmitter(self, timing_bitrate(*self._timing))
        self._closed = False
        self._receiver.start()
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
            raise SettingRefused(f"timing must be a can.BitTiming, not {shown(timing)}")
        pair = timing_for_bit_timing(timing)
        if bitrate is not None:
            runs_at = timing_bitrate(*pair)
            asked = bitrate_number(bitrate)
            if asked is None:
                raise SettingRefused(f"bitrate {shown(bitrate)} is not a whole number of bit/s")
            if abs(runs_at - asked) > asked * 1e-3:
                raise SettingRefused(f"timing runs at {runs_at:.0f} bit/s, but bitrate={bitrate}")
        return pair

    @staticmethod
    def _listen_only_for(state, error_class):
        if state not in (BusState.ACTIVE, BusState.PASSIVE):
            raise error_class(f"state must be BusState.ACTIVE or BusState.PASSIVE (listen-only), not {shown(state)}")
        return state is BusState.PASSIVE

    def _discard_waiting_frames(self):
        """Frames left in the ring by an earlier bus on this channel are not
        this bus's; the other channel's ring is left alone."""
        frames = (CanFrame * 512)()
        while self._lib.VCI_Receive(DEVICE_TYPE, self._device, self._channel, frames, len(frames), 0) == len(frames):
            pass

    def _start_channel(self, error_class):
        """Configures and starts the channel (VCI_InitCAN resets it first);
        the caller holds the adapter's lock."""
        config = InitConfig(
            acceptance_code=self._acceptance.code,
            acceptance_mask=self._acceptance.mask,
            filter_flag=self._acceptance.flag,
            timing0=self._timing[0],
            timing1=self._timing[1],
            mode=library.INIT_MODE_LISTEN_ONLY if self._listen_only else library.INIT_MODE_NORMAL,
        )
        before = read_status(self._lib, self._device)
        started = self._lib.VCI_InitCAN(DEVICE_TYPE, self._device, self._channel, ctypes.byref(config))
        # Off the bus until VCI_StartCAN: no frame arrives before this.
        self._empty_since = time.time()
        started = started and self._lib.VCI_StartCAN(DEVICE_TYPE, self._device, self._channel)
        status = read_status(self._lib, self._device)
        # VCI_InitCAN answers 1 even when its command did not reach the adapter.
        if not started or status & ~before & library.STATUS_LINK_FAILED:
            raise error_class(
                f"cannot start channel {self._name}: the adapter did not take its configuration"
                f" (link to the adapter failed or closed); status {describe_status(status)}",
                error_code=status,
            )
        self._channel_started = True

    def _restart_channel(self):
        """After a reopen: the adapter forgot the channel's configuration."""
        self._start_channel(can.CanOperationError)
        with self._clock_lock:
            self._clock.forget_adapter()
        self._receiver.restart(self._empty_since)

    # ---- what the adapters' watch tells a bus

    def _on_link_lost(self, status_text):
        then = "reopening it when it is back" if self._auto_reopen else "recv and send raise CanOperationError"
        log.warning("%s: the link to the adapter is gone (unplugged?), %s; %s", self._name, status_text, then)
        self._receiver.wake()

    def _on_reopened(self):
        log.warning("%s: the adapter is back: reopened, and the channel is on the bus again", self._name)
        self._receiver.wake()

    def _link_gone_error(self):
        return can.CanOperationError(f"channel {self._name}: the link to the adapter is gone (unplugged?)")

    def _shut_down_error(self):
        return can.CanOperationError(f"channel {self._name} is shut down")

    def _refuse_if_unusable(self):
        if self._closed:
            raise self._shut_down_error()
        if self._adapter.lost:
            raise self._link_gone_error()

    # ---- filters and state

    def set_filters(self, filters: Optional[CanFilters] = None) -> None:
        """As python-can's: filters are matched in software. The adapter's
        acceptance filter from the constructor stays unless the new filters
        match frames it would hold back; then the channel is started afresh
        with the adapter accepting every frame (about 60 ms off the bus)."""
        if not self._channel_started:
            # From BusABC's constructor, with the filters checked already.
            self._filters = filters
            return
        if self._closed:
            raise self._shut_down_error()
        checked = checked_filters(filters, ArgumentRefused, ArgumentOfWrongType)
        if not hardware_filter_covers(self._hardware_filter, checked):
            self._reconfigure(acceptance=ACCEPT_ALL)
            self._hardware_filter = None
        self._filters = checked

    def _reconfigure(self, acceptance=None, listen_only=None):
        """Starts the channel afresh with another acceptance filter or mode,
        once the adapter sent what it was given."""
        self._refuse_if_unusable()
        self._transmitter.wait_until_sent(self._transmit_errors)
        with self._adapter.lock:
            was = self._acceptance, self._listen_only
            if acceptance is not None:
                self._acceptance = acceptance
            if listen_only is not None:
                self._listen_only = listen_only
            try:
                self._start_channel(can.CanOperationError)
            except can.CanError:
                self._acceptance, self._listen_only = was
                raise

    def _transmit_errors(self) -> int:
        return read_error_info(self._lib, self._device, self._channel).detail[library.DETAIL_TRANSMIT_ERRORS]

    def _bus_off(self):
        # The adapter reports the transmit error counter capped at 255; a
        # channel goes bus-off as it passes 255.
        return self._transmit_errors() >= library.BUS_OFF_TRANSMIT_ERRORS

    @property
    def state(self) -> BusState:
        """ERROR while the channel is bus-off or the link to the adapter is
        gone; PASSIVE while it listens only or is error passive (an error
        counter at 128 or more); else ACTIVE. A shut-down bus raises."""
        if self._closed:
            raise self._shut_down_error()
        if self._adapter.lost or self._bus_off():
            return BusState.ERROR
        status = read_status(self._lib, self._device, self._channel)
        if self._listen_only or status & library.STATUS_ERROR_PASSIVE:
            return BusState.PASSIVE
        return BusState.ACTIVE

    @state.setter
    def state(self, new_state: BusState) -> None:
        """PASSIVE switches the channel to listen-only, ACTIVE back; a switch
        starts the channel afresh (about 60 ms off the bus), the state it is
        in already changes nothing."""
        if self._closed:
            raise self._shut_down_error()
        listen_only = self._listen_only_for(new_state, ArgumentRefused)
        if listen_only != self._listen_only:
            self._reconfigure(listen_only=listen_only)

    # ---- sending

    def _frame_for(self, msg) -> CanFrame:
        if not isinstance(msg, can.Message):
            raise ArgumentOfWrongType(f"send takes a can.Message, not {shown(msg)}")
        if msg.is_fd or msg.is_error_frame:
            raise ArgumentRefused("only classic CAN data and remote frames can be sent")
        for name in ("arbitration_id", "dlc"):
            value = getattr(msg, name)
            if isinstance(value, bool) or not isinstance(value, int):
                raise ArgumentOfWrongType(f"{name} must be an int, not {shown(value)}")
        id_limit = EXTENDED_ID_MASK if msg.is_extended_id else STANDARD_ID_MASK
        if not 0 <= msg.arbitration_id <= id_limit:
            raise ArgumentRefused(f"identifier 0x{msg.arbitration_id:X} does not fit its frame format")
        if not 0 <= msg.dlc <= 8 or len(msg.data) > 8:
            raise ArgumentRefused(f"data length {msg.dlc} is not in 0..8")
        frame = CanFrame(
            identifier=msg.arbitration_id,
            send_type=library.SEND_TYPE_NORMAL,
            remote_flag=int(bool(msg.is_remote_frame)),
            extended_flag=int(bool(msg.is_extended_id)),
            data_length=msg.dlc,
        )
        if not msg.is_remote_frame:
            frame.data[: len(msg.data)] = bytes(msg.data)
        return frame

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Sends one frame once the adapter has taken it. timeout bounds the
        wait for room in the adapter's transmit queue (None: as long as the
        adapter's own write allows, about 5 s); a frame not taken in time
        raises CanOperationError."""
        if self._closed:
            raise self._shut_down_error()
        timeout = checked_timeout(timeout, "send timeout")
        frame = self._frame_for(msg)
        if self._listen_only:
            raise can.CanOperationError(f"channel {self._name} is listen-only (BusState.PASSIVE)")
        self._refuse_if_unusable()
        if self._bus_off():
            raise can.CanOperationError(
                f"cannot send on channel {self._name}: it is bus-off after too many transmit"
                " errors; shut the bus down and open it again"
            )
        self._transmitter.send(frame, timeout)

    def _not_taken_error(self, timeout, in_flight):
        later = "; it may still go out once the adapter has room" if in_flight else ""
        return can.CanOperationError(
            f"cannot send on channel {self._name}: the adapter did not take the frame within"
            f" {timeout:g} s, its transmit queue stayed full (the bus is saturated, or no other"
            f" node acknowledges){later}"
        )

    def _send_failure(self, seconds):
        """The likeliest cause of a failed VCI_Transmit, as an exception."""
        status = read_status(self._lib, self._device)
        info = read_error_info(self._lib, self._device, self._channel)
        errors = info.detail[library.DETAIL_TRANSMIT_ERRORS]
        if self._closed:
            reason = "the bus was shut down while the frame waited"
        elif errors >= library.BUS_OFF_TRANSMIT_ERRORS:
            reason = "the channel went bus-off after too many transmit errors"
        elif not status & library.STATUS_LINK_FAILED:
            reason = "the adapter is not answering (closed, unplugged or never reported ready)"
        # A write fails at once when the link is gone, and only after waiting
        # when the adapter's transmit queue stays full.
        elif seconds >= SATURATED_AFTER_S and info.status_word & library.STATUS_ERROR_PASSIVE:
            reason = (
                f"no other node acknowledges its frames (transmit error counter {errors}):"
                " none on the bus, or none at this bit rate"
            )
        elif seconds >= SATURATED_AFTER_S:
            reason = (
                f"the bus is saturated: the adapter's transmit queue did not drain for"
                f" {seconds:.1f} s (traffic of higher priority, or a stuck bus)"
            )
        else:
            reason = f"the link to the adapter is gone (unplugged?); status {describe_status(status)}"
        return can.CanOperationError(f"cannot send on channel {self._name}: {reason}", error_code=status)

    def _echo(self, frame):
        if self._receive_own:
            with self._clock_lock:
                stamp = self._clock.now()
            self._receiver.put(self._message(frame, stamp, is_rx=False))

    # ---- receiving

    def _stamp(self, raw_stamps, empty_since, called_at):
        with self._clock_lock:
            return self._clock.batch(raw_stamps, empty_since, called_at)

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

    def _error_message(self, frame: ErrorFrame):
        with self._clock_lock:
            stamp = self._clock.now()
        return can.Message(
            timestamp=stamp,
            arbitration_id=frame.classes,
            is_extended_id=True,
            is_error_frame=True,
            dlc=len(frame.data),
            data=frame.data,
            channel=self._number,
        )

    def _receive_refusal(self, items_waiting):
        if self._closed:
            return self._shut_down_error()
        if self._adapter.lost and not self._auto_reopen and not items_waiting:
            return self._link_gone_error()
        return None

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        timeout = checked_timeout(timeout, "recv timeout")
        forever = timeout is None or (math.isinf(timeout) and timeout > 0)
        deadline = None if forever else time.monotonic() + max(timeout, 0.0)
        item = self._receiver.take(deadline, self._receive_refusal)
        if item is None:
            return None, False
        if isinstance(item, can.Message):
            # Error frames are chosen by ignore_rx_error_frames, not by filters.
            return item, item.is_error_frame
        stamp, identifier, remote, extended, length, data = item
        return (
            can.Message(
                timestamp=stamp,
                arbitration_id=identifier,
                is_extended_id=bool(extended),
                is_remote_frame=bool(remote),
                dlc=length,
                data=b"" if remote else data[: min(length, 8)],
                channel=self._number,
                is_rx=True,
            ),
            False,
        )

    # ---- the end

    def shutdown(self) -> None:
        """Waits until the adapter can have sent the frames it was given
        (bounded: a full adapter queue of the longest frames, or 100 ms more
        once nobody acknowledges them), then takes the channel off the bus
        and closes the adapter after its last bus."""
        with self._shutdown_lock:
            if self._closed:
                return
            self._closed = True
        super().shutdown()
        self._receiver.wake()
        if not self._adapter.lost:
            self._transmitter.wait_until_sent(self._transmit_errors)
        self._transmitter.stop()
        adapters.release(self._lib, self._adapter, self._channel)
        self._receiver.stop()
        threads = [thread for thread in (self._receiver.thread, self._transmitter.thread) if thread is not None]
        for thread in threads:
            thread.join(THREAD_JOIN_S)
        adapters.leave_behind(self._device, self._channel, threads)
        _live_buses.discard(self)

    @staticmethod
    def _detect_available_configs() -> List[AutoDetectedConfig]:
        return adapters.detect(library.get_library())
