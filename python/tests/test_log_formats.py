# SPDX-License-Identifier: MIT
"""A capture written by can.Logger reads back through can.LogReader with
every field, in the candump log format and in ASC."""

import can
import pytest

from conftest import wait_until

CAPTURE = [
    dict(arbitration_id=0x123, is_extended_id=False, data=b"\x01\x02\x03"),
    dict(arbitration_id=0x7FF, is_extended_id=False, data=bytes(range(8))),
    dict(arbitration_id=0x000, is_extended_id=False, data=b""),
    dict(arbitration_id=0x1ABCDEF0, is_extended_id=True, data=b"\xde\xad\xbe\xef"),
    dict(arbitration_id=0x00000001, is_extended_id=True, data=b"\xff" * 8),
    dict(arbitration_id=0x321, is_extended_id=False, is_remote_frame=True, dlc=2),
    dict(arbitration_id=0x1FFFFFFF, is_extended_id=True, is_remote_frame=True, dlc=8),
]


def capture(open_bus, path):
    tx, rx = open_bus("0:0"), open_bus("0:1")
    logger = can.Logger(str(path))
    received = []
    notifier = can.Notifier(rx, [logger, received.append], timeout=0.1)
    try:
        for fields in CAPTURE:
            tx.send(can.Message(**fields))
        assert wait_until(lambda: len(received) == len(CAPTURE))
    finally:
        notifier.stop()
    assert [message.arbitration_id for message in received] == [
        fields["arbitration_id"] for fields in CAPTURE
    ]
    return received


def assert_same_frames(read_back, received, keeps_remote_length=True):
    assert len(read_back) == len(received)
    for read, original in zip(read_back, received):
        assert (read.arbitration_id, read.is_extended_id, read.is_remote_frame) == (
            original.arbitration_id, original.is_extended_id, original.is_remote_frame
        )
        assert bytes(read.data) == bytes(original.data)
        if keeps_remote_length or not original.is_remote_frame:
            assert read.dlc == original.dlc


def test_candump_log_round_trip(open_bus, tmp_path):
    path = tmp_path / "capture.log"
    received = capture(open_bus, path)
    read_back = list(can.LogReader(str(path)))
    # python-can 4.1 writes a remote frame to a candump log without its length.
    assert_same_frames(read_back, received, keeps_remote_length=False)
    for read, original in zip(read_back, received):
        # python-can names a numbered channel as SocketCAN would.
        assert (read.channel, original.channel) == ("can1", 1)
        assert read.timestamp == pytest.approx(original.timestamp, abs=1e-6)


def test_asc_round_trip(open_bus, tmp_path):
    path = tmp_path / "capture.asc"
    received = capture(open_bus, path)
    read_back = list(can.LogReader(str(path)))
    assert_same_frames(read_back, received)
    # ASC numbers channels from 1 and keeps times relative to the first frame.
    assert {read.channel for read in read_back} == {1}
    start = received[0].timestamp
    for read, original in zip(read_back, received):
        assert read.timestamp == pytest.approx(original.timestamp - start, abs=1e-5)
