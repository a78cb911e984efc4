# SPDX-License-Identifier: MIT
"""Message.timestamp is host time in epoch seconds, whatever the adapter's
own clock reads: across its 32-bit wrap, on two adapters whose clocks differ,
and in the ASC and BLF files that python-can writes from received frames."""

import datetime
import time

import can
import pytest

from conftest import receive_in_thread, wait_until

# A frame's time is bounded by what the test saw of it on the host clock,
# not by how fast the machine is: a frame happens during its send() call, and
# recv() hands it out after that. Only a frame read from a ring that was not
# seen empty just before is placed earlier, at the latest time the ring was
# seen empty. On the bus a frame also takes its own length after the call.
FRAME_S = 0.01
WRAP_US = 1 << 32


def send_spaced(tx, count, gap_s, first_id=0x100):
    """Host times (start, end) of each send() call."""
    calls = []
    for index in range(count):
        start = time.time()
        tx.send(can.Message(arbitration_id=first_id + index, is_extended_id=False))
        calls.append((start, time.time()))
        time.sleep(gap_s)
    return calls


def receive(bus, count):
    messages = [bus.recv(timeout=5) for _ in range(count)]
    assert None not in messages
    return messages


@pytest.mark.parametrize("adapter_clock_us", [0, WRAP_US - 600_000, 10**12 + 12_345])
def test_timestamps_are_host_time_across_the_adapters_wrap(open_bus, emulator, adapter_clock_us):
    emulator.set_adapter_time_us(0, adapter_clock_us)
    tx = open_bus("0:0")
    # The earliest a frame can be placed: the receiver's ring was empty from
    # its start, and after each recv() it is seen empty again.
    floors = [time.time()]
    rx = open_bus("0:1")
    arrivals, messages = [], []
    for index in range(8):
        floors.append(time.time())
        tx.send(can.Message(arbitration_id=index, is_extended_id=False))
        messages.append(rx.recv(timeout=5))
        arrivals.append(time.time())
        time.sleep(0.15)
    assert None not in messages
    stamps = [message.timestamp for message in messages]
    assert stamps == sorted(stamps)
    # Each frame within what the host saw of it, the wrap included: between
    # the previous frame's send and its own recv(), windows 0.15 s apart.
    for stamp, floor, arrival in zip(stamps, floors, arrivals):
        assert floor <= stamp <= arrival


def test_frames_that_waited_keep_their_spacing(open_bus):
    tx = open_bus("0:0")
    opened_at = time.time()
    rx = open_bus("0:1")
    calls = send_spaced(tx, 4, 0.2)
    time.sleep(0.3)
    stamps = [message.timestamp for message in receive(rx, 4)]
    # Stamped as they came, not when recv() found them.
    assert opened_at <= stamps[0] <= calls[0][1] + FRAME_S
    # The gaps between the sends: each frame is on the bus from its send()
    # call until up to its own length after the call returned.
    for (earlier, later), (first, second) in zip(zip(stamps, stamps[1:]), zip(calls, calls[1:])):
        assert second[0] - (first[1] + FRAME_S) <= later - earlier <= second[1] + FRAME_S - first[0]


def test_two_adapters_with_different_clocks_agree_on_one_frame(open_bus, emulator):
    emulator.attach(1)
    emulator.set_adapter_time_us(1, 987_654_321_000)
    emulator.wire(1, 0, "a0")
    tx = open_bus("0:0")
    opened_at = time.time()
    first, second = open_bus("0:1"), open_bus("1:0")
    received = []
    notifier = can.Notifier([first, second], [lambda message: received.append((message, time.time()))], timeout=0.1)
    try:
        calls = send_spaced(tx, 10, 0.05)
        assert wait_until(lambda: len(received) == 20)
    finally:
        notifier.stop()
    on_first = [entry for entry in received if entry[0].channel == 1]
    on_second = [entry for entry in received if entry[0].channel == 2]
    assert len(on_first) == len(on_second) == 10
    floors = [opened_at] + [start for start, _ in calls]
    for (a, a_seen), (b, b_seen), floor in zip(on_first, on_second, floors):
        assert a.arbitration_id == b.arbitration_id
        # Both lie between the previous send and their delivery, as on one
        # clock; the adapters' own clocks differ by days.
        assert floor <= a.timestamp <= a_seen
        assert floor <= b.timestamp <= b_seen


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
    # The trigger block's time in milliseconds, the frames' times relative to
    # it. (Read as absolute times, python-can 4.1 would also parse its own
    # "date" header line, which its writer now and then garbles: it cuts the
    # microseconds' last three digits out wherever else they occur, the year
    # included.)
    read_back = list(can.ASCReader(str(path), relative_timestamp=True))
    assert len(read_back) == len(received)
    for read, original in zip(read_back, received):
        assert logged.timestamp() + read.timestamp == pytest.approx(original.timestamp, abs=0.002)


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


# ---- On the emulator's virtual clock, which is the host's clock here too:
# a frame is on the bus within the step that the clock is moved by after its
# send, and idle seconds pass at once.
IDLE_US = 3_000_000
STEP_US = 200
STAMP_TOLERANCE_S = 0.002


@pytest.fixture
def virtual_host_time(emulator, monkeypatch):
    emulator.set_virtual_time(True)
    origin = 1_750_000_000.0
    monkeypatch.setattr(time, "time", lambda: origin + emulator.now_us() / 1e6)


def put_on_the_bus(emulator, tx, identifier):
    """Sends a frame and moves the clock until it is on the bus; the
    (earliest, latest) host time it can have ended at."""
    tx.send(can.Message(arbitration_id=identifier, is_extended_id=False))
    earliest = time.time()
    emulator.advance_time_us(STEP_US)
    return earliest, time.time()


# The order of the first recv (waiting from its place in the order, or
# called last), the idle time and the frame.
ORDERS = [
    ("idle", "frame", "recv"),
    ("recv", "idle", "frame"),
    ("idle", "frame", "idle", "recv"),
    ("frame", "idle", "recv"),
]


@pytest.mark.parametrize("order", ORDERS, ids="-".join)
def test_the_first_frame_after_an_idle_open_is_stamped_right(open_bus, emulator, virtual_host_time, order):
    tx, rx = open_bus("0:0"), open_bus("0:1")
    waiting, received = None, []
    for position, step in enumerate(order):
        if step == "idle":
            emulator.advance_time_us(IDLE_US)
        elif step == "frame":
            window = put_on_the_bus(emulator, tx, 0x321)
            # The bus has it (on the host's real time) before time moves on.
            assert wait_until(lambda: rx._receiver.waiting() == 1 or received)
        elif position < len(order) - 1:
            waiting, received = receive_in_thread(rx, timeout=30)
            time.sleep(0.05)
    if waiting is None:
        received.append(rx.recv(timeout=5))
    else:
        waiting.join(timeout=10)
    (message,) = received
    assert message.arbitration_id == 0x321
    earliest, latest = window
    assert earliest - STAMP_TOLERANCE_S <= message.timestamp <= latest + STAMP_TOLERANCE_S


def test_later_frames_keep_the_first_ones_offset(open_bus, emulator, virtual_host_time):
    tx, rx = open_bus("0:0"), open_bus("0:1")
    windows = []
    for index in range(5):
        emulator.advance_time_us(IDLE_US)
        windows.append(put_on_the_bus(emulator, tx, index))
        assert wait_until(lambda: rx._receiver.waiting() == index + 1)
    emulator.advance_time_us(IDLE_US)
    for (earliest, latest), index in zip(windows, range(5)):
        message = rx.recv(timeout=5)
        assert message.arbitration_id == index
        assert earliest - STAMP_TOLERANCE_S <= message.timestamp <= latest + STAMP_TOLERANCE_S
