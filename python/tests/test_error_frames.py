# SPDX-License-Identifier: MIT
"""Bus errors reach python-can as error frames (Message.is_error_frame) in
the encoding of `velmora dump -e`, unless ignore_rx_error_frames=True; they
pass whatever the bus's filters, and can.Logger records them."""

import os
import subprocess
import time

import can
import pytest

from conftest import wait_until
from emulator import RSP_BUS_ERROR
from velmora_can.error_frames import (
    CONTROLLER_ACTIVE,
    CONTROLLER_RX_OVERFLOW,
    CONTROLLER_RX_PASSIVE,
    CONTROLLER_RX_WARNING,
    ERROR_BUS_ERROR,
    ERROR_BUS_OFF,
    ERROR_CONTROLLER,
    ERROR_COUNTERS,
    ERROR_LOST_ARBITRATION,
    ERROR_RESTARTED,
    STATUS_ADAPTER_ERROR_SEEN,
    STATUS_ADAPTER_OVERRUN,
    STATUS_ADAPTER_PASSIVE,
    STATUS_ADAPTER_WARNING,
    ErrorFrameTracker,
)
from velmora_can.library import STATUS_RX_OVERFLOW

SEEN = STATUS_ADAPTER_ERROR_SEEN
PASSIVE = STATUS_ADAPTER_PASSIVE | STATUS_ADAPTER_WARNING
ALWAYS = ERROR_BUS_ERROR | ERROR_COUNTERS
ERROR_FLAG = 0x20000000
RSP_LOST_DETAIL = 0x4000100A

# The tool's own table: a peer at another bit rate makes the receive errors
# climb to passive; then the channel sends unacknowledged, goes bus-off and
# comes back. (status word, detail bytes, bus-off, classes or None, data[1])
STEPS = [
    (0, (0, 0, 0, 0), False, None, 0),
    (0, (0, 0, 0, 0), False, None, 0),
    (SEEN, (0, 8, 0, 0), False, ALWAYS, 0),
    (SEEN, (0, 8, 0, 0), False, None, 0),
    (SEEN | STATUS_ADAPTER_WARNING, (0, 100, 0, 0), False, ALWAYS | ERROR_CONTROLLER, CONTROLLER_RX_WARNING),
    (SEEN | PASSIVE, (0, 128, 0, 0), False, ALWAYS | ERROR_CONTROLLER, CONTROLLER_RX_PASSIVE),
    (SEEN | PASSIVE, (0, 20, 136, 0), False, ALWAYS, 0),
    (SEEN | PASSIVE, (0, 20, 255, 0), True, ALWAYS | ERROR_BUS_OFF, 0),
    (SEEN | PASSIVE, (0, 20, 255, 0), True, None, 0),
    (0, (0, 0, 0, 0), False, ALWAYS | ERROR_CONTROLLER | ERROR_RESTARTED, CONTROLLER_ACTIVE),
    (STATUS_RX_OVERFLOW, (0, 0, 0, 0), False, ALWAYS | ERROR_CONTROLLER, CONTROLLER_RX_OVERFLOW),
    (STATUS_RX_OVERFLOW, (0, 0, 0, 0), False, None, 0),
    (STATUS_RX_OVERFLOW | STATUS_ADAPTER_OVERRUN, (0, 0, 0, 0), False, ALWAYS | ERROR_CONTROLLER,
     CONTROLLER_RX_OVERFLOW),
    (STATUS_RX_OVERFLOW, (0, 0, 0, 17), False, ALWAYS | ERROR_LOST_ARBITRATION, 0),
]


def test_one_error_frame_for_each_change_as_the_tool_makes_them():
    tracker = ErrorFrameTracker()
    for index, (status, detail, bus_off, classes, controller) in enumerate(STEPS):
        frame = tracker.update(status, detail, bus_off)
        assert (frame is None) == (classes is None), index
        if frame is None:
            continue
        assert frame.classes == classes, index
        assert frame.data[1] == controller, index
        assert (frame.data[6], frame.data[7]) == (detail[2], detail[1]), index
        assert frame.data[0] == detail[3], index


def test_frames_the_host_dropped_count_as_an_overflow():
    tracker = ErrorFrameTracker()
    assert tracker.update(0, (0, 0, 0, 0), False) is None
    frame = tracker.update(0, (0, 0, 0, 0), False, overflowed=True)
    assert frame.classes == ALWAYS | ERROR_CONTROLLER and frame.data[1] == CONTROLLER_RX_OVERFLOW


def error_frames_of(bus, count, timeout=10):
    frames = []
    deadline = time.monotonic() + timeout
    while len(frames) < count and time.monotonic() < deadline:
        message = bus.recv(timeout=0.2)
        if message is not None and message.is_error_frame:
            frames.append(message)
    return frames


def test_a_peer_at_another_bit_rate_gives_error_frames_that_can_logger_records(open_bus, emulator, tmp_path):
    # A filter that no error frame's identifier matches: error frames pass all the same.
    bus = open_bus("0:1", can_filters=[{"can_id": 0x7FF, "can_mask": 0x7FF, "extended": False}])
    path = tmp_path / "errors.log"
    logger = can.Logger(str(path))
    logged = []
    notifier = can.Notifier(bus, [logger, logged.append], timeout=0.1)
    try:
        emulator.add_generator("a0", identifier=0x100, count=0, bitrate=250_000, frames_per_second=500)
        assert wait_until(lambda: len(logged) >= 3)
    finally:
        notifier.stop()
    assert all(message.is_error_frame for message in logged)
    counters = [message.data[7] for message in logged[:3]]
    assert counters == sorted(counters) and counters[0] > 0
    for message in logged:
        assert message.arbitration_id & ALWAYS == ALWAYS
        assert (message.is_extended_id, message.dlc, message.channel) == (True, 8, 1)
    read_back = list(can.LogReader(str(path)))
    assert len(read_back) == len(logged)
    assert all(message.is_error_frame for message in read_back)


def test_ignored_error_frames_leave_the_frames(open_bus, emulator):
    bus = open_bus("0:1", ignore_rx_error_frames=True)
    peer = open_bus("0:0")
    emulator.bus_off(0, 0)
    emulator.send_response(0, 0, RSP_BUS_ERROR, [0x40, 0x09, 130, 0, 0, 0, 0, 0])
    time.sleep(0.3)
    emulator.add_generator("a0", identifier=0x55, count=1, bitrate=500_000)
    message = bus.recv(timeout=5)
    assert (message.arbitration_id, message.is_error_frame) == (0x55, False)
    assert bus.recv(timeout=0.3) is None
    del peer


# Bus error reports, the same to two adapters: (response code, data bytes).
REPORTS = [
    (RSP_BUS_ERROR, [0x00, 0x01, 8, 0, 0, 0, 0, 0]),
    (RSP_BUS_ERROR, [0x40, 0x01, 100, 0, 0, 0, 0, 0]),
    (RSP_BUS_ERROR, [0x40, 0x09, 128, 0, 0, 0, 0, 0]),
    (RSP_BUS_ERROR, [0x40, 0x09, 20, 136, 0, 0, 0, 0]),
    (RSP_LOST_DETAIL, [17, 0, 0, 0, 0, 0, 0, 0]),
    (RSP_BUS_ERROR, [0x80, 0x00, 0, 0, 0, 0, 0, 0]),
    (RSP_BUS_ERROR, [0x00, 0x01, 8, 0, 0, 0, 0, 0]),
]


def test_error_frames_are_those_of_velmora_dump_e(open_bus, emulator):
    world = f"velmora-pytest-errors-{os.getpid()}"
    config = f"shared={world}; adapters=2"
    emulator.reset(config)
    bus = open_bus("0:0")
    dump = subprocess.Popen(
        [os.environ["VELMORA_TOOL"], "--emulator", "dump", "1:0", "-e", "-L", "-n", "7", "-T", "20000"],
        env=dict(os.environ, VELMORA_EMULATOR=config), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert wait_until(lambda: emulator.channel_state(1, 0).on_bus == 1, timeout=30), dump.stderr.read()
        time.sleep(0.2)
        for code, data in REPORTS:
            for adapter in (0, 1):
                emulator.send_response(adapter, 0, code, data)
            # Longer than either reader takes to look at the error record.
            time.sleep(0.3)
        out, err = dump.communicate(timeout=60)
    finally:
        dump.kill()
    assert dump.returncode == 0, err
    tool = [line.split()[2].split("#") for line in out.splitlines()]
    ours = [(f"{ERROR_FLAG | message.arbitration_id:08X}", message.data.hex().upper())
            for message in error_frames_of(bus, len(tool))]
    assert len(tool) == 7
    assert [tuple(line) for line in tool] == ours
    emulator.reset()


@pytest.mark.parametrize("ignore", [False, True])
def test_bus_off_is_one_error_frame(open_bus, emulator, ignore):
    bus = open_bus("0:0", ignore_rx_error_frames=ignore)
    emulator.bus_off(0, 0)
    frames = error_frames_of(bus, 1, timeout=2)
    if ignore:
        assert frames == []
    else:
        (frame,) = frames
        assert frame.arbitration_id & ERROR_BUS_OFF
        assert bus.state is can.BusState.ERROR
