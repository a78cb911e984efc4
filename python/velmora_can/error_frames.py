# SPDX-License-Identifier: MIT
"""Error frames in candump's convention, as `velmora dump -e` makes them,
from what a channel's error record says: state changes (warning, passive,
bus-off, back to active), error reports with both error counters, overflows
and lost arbitration."""

from typing import NamedTuple, Optional, Sequence

from .library import DETAIL_TRANSMIT_ERRORS, STATUS_RX_OVERFLOW

# The adapter's bits of a channel's status word, as its bus error report sets them.
STATUS_ADAPTER_OVERRUN = 0x01  # the adapter lost received frames
STATUS_ADAPTER_WARNING = 0x02  # an error counter reached 96
STATUS_ADAPTER_PASSIVE = 0x04  # an error counter reached 128
STATUS_ADAPTER_ERROR_SEEN = 0x10  # the report is about an error on this channel

# The error classes, carried in the identifier, and their detail bytes.
ERROR_LOST_ARBITRATION = 0x002  # data[0]: the bit
ERROR_CONTROLLER = 0x004  # data[1]: CONTROLLER_*
ERROR_BUS_OFF = 0x040
ERROR_BUS_ERROR = 0x080
ERROR_RESTARTED = 0x100
ERROR_COUNTERS = 0x200  # data[6] transmit, data[7] receive

CONTROLLER_RX_OVERFLOW = 0x01
CONTROLLER_RX_WARNING = 0x04
CONTROLLER_TX_WARNING = 0x08
CONTROLLER_RX_PASSIVE = 0x10
CONTROLLER_TX_PASSIVE = 0x20
CONTROLLER_ACTIVE = 0x40

# ErrorInfo's detail bytes beside the transmit error counter: the receive
# error counter of the last bus error report and the bit at which
# arbitration was lost.
DETAIL_RECEIVE_ERRORS = 1
DETAIL_LOST_BIT = 3

ACTIVE, WARNING, PASSIVE, BUS_OFF = "error-active", "error-warning", "error-passive", "bus-off"


def bus_state_of(status_word: int, bus_off: bool) -> str:
    if bus_off:
        return BUS_OFF
    if status_word & STATUS_ADAPTER_PASSIVE:
        return PASSIVE
    if status_word & STATUS_ADAPTER_WARNING:
        return WARNING
    return ACTIVE


def _controller_bits(state, receive_errors, transmit_errors):
    receiving = receive_errors >= transmit_errors
    if state == WARNING:
        return CONTROLLER_RX_WARNING if receiving else CONTROLLER_TX_WARNING
    if state == PASSIVE:
        return CONTROLLER_RX_PASSIVE if receiving else CONTROLLER_TX_PASSIVE
    return CONTROLLER_ACTIVE if state == ACTIVE else 0


class ErrorFrame(NamedTuple):
    classes: int  # the identifier, without the error flag
    data: bytes  # eight bytes


class ErrorFrameTracker:
    """Follows one channel's error record; update gives an error frame when
    something worth one changed since the last call."""

    def __init__(self):
        self._known = False
        self._state = ACTIVE
        self._status = 0
        self._detail = bytes(4)

    def update(self, status_word: int, detail: Sequence[int], bus_off: bool, overflowed: bool = False) -> Optional[ErrorFrame]:
        """status_word and detail: the channel's ErrorInfo; bus_off: the
        channel is bus-off; overflowed: frames were lost on the host's side
        since the last call, which counts as a receive overflow."""
        detail = bytes(detail)
        state = bus_state_of(status_word, bus_off)
        rising = status_word & ~(self._status if self._known else 0)
        classes = 0
        data = bytearray(8)
        if state != self._state:
            if state == BUS_OFF:
                classes |= ERROR_BUS_OFF
            else:
                classes |= ERROR_CONTROLLER
                data[1] |= _controller_bits(state, detail[DETAIL_RECEIVE_ERRORS], detail[DETAIL_TRANSMIT_ERRORS])
                if self._state == BUS_OFF:
                    classes |= ERROR_RESTARTED
        if rising & (STATUS_ADAPTER_OVERRUN | STATUS_RX_OVERFLOW) or overflowed:
            classes |= ERROR_CONTROLLER
            data[1] |= CONTROLLER_RX_OVERFLOW
        counters_moved = self._known and (
            detail[DETAIL_RECEIVE_ERRORS] != self._detail[DETAIL_RECEIVE_ERRORS]
            or detail[DETAIL_TRANSMIT_ERRORS] != self._detail[DETAIL_TRANSMIT_ERRORS]
        )
        if status_word & STATUS_ADAPTER_ERROR_SEEN and (counters_moved or rising & STATUS_ADAPTER_ERROR_SEEN):
            classes |= ERROR_BUS_ERROR
        if detail[DETAIL_LOST_BIT] != (self._detail[DETAIL_LOST_BIT] if self._known else 0):
            classes |= ERROR_LOST_ARBITRATION
            data[0] = detail[DETAIL_LOST_BIT]
        self._known = True
        self._state = state
        self._status = status_word
        self._detail = detail
        if classes == 0:
            return None
        # python-can's log reader takes a line for an error frame only when the
        # bus-error class is in it: every frame here stems from the adapter's
        # bus error report, so each carries it.
        classes |= ERROR_BUS_ERROR | ERROR_COUNTERS
        data[6] = detail[DETAIL_TRANSMIT_ERRORS]
        data[7] = detail[DETAIL_RECEIVE_ERRORS]
        return ErrorFrame(classes, bytes(data))
