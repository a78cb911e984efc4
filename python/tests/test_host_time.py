# SPDX-License-Identifier: MIT
"""Message.timestamp is host time in epoch seconds, whatever the adapter's
own clock reads: across its 32-bit wrap, on two adapters whose clocks differ,
and in the ASC and BLF files that python-can writes from received frames."""

import datetime
import time

import can
import pytest

from conftest import wait_until

# Generous for a loaded machine: the way from the bus to recv() plus scheduling.
ARRIVAL_S = 0.25
WRAP_US = 1 << 32


def send_spaced(tx, count, gap_s, first_id=0x100):
    for index in range(count):
        tx.send(can.Message(arbitration_id=first_id + index, is_extended_id=False))
        time.sleep(gap_s)


def receive(bus, count):
    messages = [bus.recv(timeout=5) for _ in range(count)]
    assert None not in messages
    return messages


@pytest.mark.parametrize("adapter_clock_us", [0, WRAP_US - 600_000, 10**12 + 12_345])
def test_timestamps_are_host_time_across_the_adapters_wrap(open_bus, emulator, adapter_clock_us):
    emulator.set_adapter_time_us(0, adapter_clock_us)
    tx, rx = open_bus("0:0"), open_bus("0:1")
    arrivals, messages = [], []
    for index in range(8):
        tx.send(can.Message(arbitration_id=index, is_extended_id=False))
        messages.append(rx.recv(timeout=5))
        arrivals.append(time.time())
        time.sleep(0.15)
    stamps = [message.timestamp for message in messages]
    assert stamps == sorted(stamps)
    for stamp, arrival in zip(stamps, arrivals):
        assert arrival - ARRIVAL_S <= stamp <= arrival
    # The gaps are the real ones, the wrap included (less what a late first
    # reading on a loaded machine put on an estimate that a later one mends).
    for earlier, later in zip(stamps, stamps[1:]):
        assert 0.05 <= later - earlier <= 0.15 + ARRIVAL_S


def test_frames_that_waited_keep_their_spacing(open_bus):
    tx, rx = open_bus("0:0"), open_bus("0:1")
    sent_at = time.time()
    send_spaced(tx, 4, 0.2)
    time.sleep(0.3)
    stamps = [message.timestamp for message in receive(rx, 4)]
    # Placed early rather than late: at the latest since the ring was seen empty.
    assert sent_at - 0.1 <= stamps[0] <= sent_at + ARRIVAL_S
    # One batch, one offset: exactly the gaps between the sends.
    for earlier, later in zip(stamps, stamps[1:]):
        assert 0.19 <= later - earlier <= 0.2 + ARRIVAL_S


def test_two_adapters_with_different_clocks_agree_on_one_frame(open_bus, emulator):
    emulator.attach(1)
    emulator.set_adapter_time_us(1, 987_654_321_000)
    emulator.wire(1, 0, "a0")
    tx, first, second = open_bus("0:0"), open_bus("0:1"), open_bus("1:0")
    received = []
    notifier = can.Notifier([first, second], [received.append], timeout=0.1)
    try:
        send_spaced(tx, 10, 0.05)
        assert wait_until(lambda: len(received) == 20)
    finally:
        notifier.stop()
    on_first = [message for message in received if message.channel == 1]
    on_second = [message for message in received if message.channel == 2]
    assert len(on_first) == len(on_second) == 10
    for a, b in zip(on_first, on_second):
        assert a.arbitration_id == b.arbitration_id
        # Read as they arrive, both are within the way from the bus to the
        # host, generous for a loaded machine; the clocks differ by days.
        assert abs(a.timestamp - b.timestamp) < 0.1


def log_received(open_bus, path, count=5):
    tx, rx = open_bus("0:0"), open_bus("0:1")
    logger = can.Logger(str(path))
    received = []
    notifier = can.Notifier(rx, [logger, received.append], timeout=0.1)
    try:
        send_spaced(tx, count, 0.02)
        assert wait_until(lambda: len(received) == count)
    finally:
        notifier.stop()
    return received


def days_of_the_test(started):
    """The local dates the test ran on (two if it ran across midnight)."""
    return {datetime.date.fromtimestamp(started), datetime.date.today()}


def test_asc_file_carries_todays_date(open_bus, tmp_path):
    started = time.time()
    path = tmp_path / "capture.asc"
    received = log_received(open_bus, path)
    (trigger,) = [line for line in path.read_text().splitlines() if line.startswith("Begin Triggerblock")]
    logged = datetime.datetime.strptime(trigger.split(" ", 2)[2], "%a %b %d %I:%M:%S.%f %p %Y")
    assert logged.date() in days_of_the_test(started)
    read_back = list(can.ASCReader(str(path), relative_timestamp=False))
    assert len(read_back) == len(received)
    for read, original in zip(read_back, received):
        assert read.timestamp == pytest.approx(original.timestamp, abs=0.002)


def test_blf_file_carries_todays_date(open_bus, tmp_path):
    started = time.time()
    path = tmp_path / "capture.blf"
    received = log_received(open_bus, path)
    reader = can.BLFReader(str(path))
    assert datetime.date.fromtimestamp(reader.start_timestamp) in days_of_the_test(started)
    read_back = list(reader)
    assert [read.arbitration_id for read in read_back] == [m.arbitration_id for m in received]
    for read, original in zip(read_back, received):
        assert read.timestamp == pytest.approx(original.timestamp, abs=0.002)
