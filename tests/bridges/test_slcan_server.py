# SPDX-License-Identifier: MIT
"""velmora slcan with its peers: python-can's slcan interface on a
pseudo-terminal and over TCP, several clients on one channel, raw sockets
sending garbage, a client that stops reading, the channel's error states
in the kernel driver's form, and Ctrl-C."""

import os
import socket
import time

import can
import pytest

from bridge_support import RawClient, Server, wait_until

# Adapter 0's two channels share bus a0; the server serves both.
FRAMES = [
    can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\xde\xad\xbe\xef"),
    can.Message(arbitration_id=0x7FF, is_extended_id=False, data=b""),
    can.Message(arbitration_id=0x1ABCDEF0, is_extended_id=True, data=bytes(range(8))),
    can.Message(arbitration_id=0x000, is_extended_id=False, is_remote_frame=True, dlc=8),
    can.Message(arbitration_id=0x12345678, is_extended_id=True, is_remote_frame=True, dlc=3),
]


def slcan_bus(channel):
    """python-can's slcan bus, once the server has taken its opening:
    python-can sends C, S6, O, O without waiting, and a V answered shows
    that all of them were."""
    bus = can.Bus(interface="slcan", channel=channel, bitrate=500000, sleep_after_open=0)
    assert bus.get_version(5) == (12, 13)
    return bus


def same_frame(received, sent):
    return (received is not None and received.arbitration_id == sent.arbitration_id
            and received.is_extended_id == sent.is_extended_id
            and received.is_remote_frame == sent.is_remote_frame and received.dlc == sent.dlc
            and (sent.is_remote_frame or bytes(received.data) == bytes(sent.data)))


def receive_all(bus, count, timeout=5.0):
    deadline = time.monotonic() + timeout
    frames = []
    while len(frames) < count and time.monotonic() < deadline:
        message = bus.recv(0.2)
        if message is not None:
            frames.append(message)
    return frames


def test_every_frame_kind_both_ways_with_two_clients_on_a_channel(tmp_path):
    link = str(tmp_path / "ttyslcan")
    with Server(["0:0", "0:1", "--listen", "127.0.0.1:0", "--pty", "0:1=" + link]) as server:
        assert os.path.realpath(link) == server.endpoints[link]
        assert server.endpoints[link].startswith("/dev/pts/")
        peer = slcan_bus(f"socket://127.0.0.1:{server.ports['velmora0.0']}")
        on_pty = slcan_bus(link)
        on_tcp = slcan_bus(f"socket://127.0.0.1:{server.ports['velmora0.1']}")
        try:
            # From the bus: both clients of velmora0.1 get every frame.
            for frame in FRAMES:
                peer.send(frame)
            for bus in (on_pty, on_tcp):
                got = receive_all(bus, len(FRAMES))
                assert len(got) == len(FRAMES)
                for received, sent in zip(got, FRAMES):
                    assert same_frame(received, sent), (received, sent)
            # From a client: onto the bus, and to the channel's other client,
            # never back to the sender.
            for frame in FRAMES:
                on_pty.send(frame)
            for bus in (peer, on_tcp):
                got = receive_all(bus, len(FRAMES))
                assert [same_frame(r, s) for r, s in zip(got, FRAMES)] == [True] * len(FRAMES), got
            assert on_pty.recv(0.3) is None
            assert on_tcp.get_version(2) == (12, 13)
            assert on_pty.get_serial_number(2) == "0000"
        finally:
            for bus in (peer, on_pty, on_tcp):
                bus.shutdown()
        status, errors = server.stop()
        assert status == 0, errors
        assert errors == ""
        # Ctrl-C closed up: the link is gone with the pseudo-terminal.
        assert not os.path.lexists(link)


def test_bad_input_gets_bel_and_sends_nothing():
    with Server(["0:0", "0:1", "--listen", "127.0.0.1:0"]) as server:
        watcher = RawClient(server.ports["velmora0.0"])
        client = RawClient(server.ports["velmora0.1"])
        watcher.send("O")
        client.send("O")
        assert watcher.answers(1) == ["\r"] and client.answers(1) == ["\r"]
        garbage = ["t12", "t1239", "t1231111", "t12G1AA", "T1234567", "r12310", "Q", "S9", "\x01\x02\x03",
                   "t" + "1" * 200, "x" * 5000]
        client.send(*garbage)
        assert client.answers(len(garbage)) == ["\a"] * len(garbage)
        # Bytes that are no line at all, then a good frame: the server is
        # still there, and only that frame reaches the bus.
        client.socket.sendall(bytes(range(1, 13)) + b"\xff\xfe\r")
        assert client.answers(1) == ["\a"]
        client.send("t3211AA")
        assert client.answers(1) == ["z\r"]
        assert watcher.answers(1) == ["t3211AA\r"]
        assert watcher.nothing_more()
        # An abrupt close mid-line ends nothing but that client.
        client.socket.sendall(b"t12")
        client.close()
        assert wait_until(lambda: server.process.poll() is None)
        watcher.send("V")
        assert watcher.answers(1) == ["V1213\r"]
        status, errors = server.stop()
        assert status == 0, errors


def test_a_different_bit_rate_is_refused_while_the_channel_runs():
    with Server(["0:1", "--listen", "127.0.0.1:0"]) as server:
        first = RawClient(server.ports["velmora0.1"])
        second = RawClient(server.ports["velmora0.1"])
        first.send("C", "S5", "O")
        assert first.answers(3) == ["\r", "\r", "\r"]
        second.send("C", "S6", "S8", "s001C", "S5", "O")
        assert second.answers(6) == ["\r", "\a", "\a", "\a", "\r", "\r"]
        # The first one leaving does not close the channel for the second.
        first.send("C")
        assert first.answers(1) == ["\r"]
        second.send("F")
        assert second.answers(1) == ["F00\r"]
        server.stop()


def test_at_most_eight_clients_a_channel():
    with Server(["0:1", "--listen", "127.0.0.1:0"]) as server:
        port = server.ports["velmora0.1"]
        clients = [RawClient(port) for _ in range(8)]
        for client in clients:
            client.send("V")
            assert client.answers(1) == ["V1213\r"]
        refused = socket.create_connection(("127.0.0.1", port), timeout=5)
        assert refused.recv(100) == b""  # closed at once
        clients[0].close()
        time.sleep(0.2)
        again = RawClient(port)
        again.send("V")
        assert again.answers(1) == ["V1213\r"]
        status, errors = server.stop()
        assert errors.count("clients already") == 1, errors


# A peer at line rate: a client that opens and stops reading is dropped
# with one line on stderr; the other client misses nothing meanwhile.
def test_a_client_that_stops_reading_is_dropped_alone():
    traffic = "bus.fast=0:1; gen=bus:fast,id:0x100,len:4,rate:max,bitrate:1000000"
    with Server(["0:1", "--listen", "127.0.0.1:0", "--bitrate", "1M"], emulator=traffic) as server:
        port = server.ports["velmora0.1"]
        stalled = socket.create_connection(("127.0.0.1", port))
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.sendall(b"O\r")
        reader = RawClient(port)
        reader.send("O")
        sequences = []
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            for line in reader.answers(200):
                if line.startswith("t1004"):
                    sequences.append(int.from_bytes(bytes.fromhex(line[5:13]), "little"))
        assert len(sequences) > 5000
        gaps = [b - a for a, b in zip(sequences, sequences[1:]) if b - a != 1]
        assert gaps == []
        status, errors = server.stop()
        assert status == 0
        assert errors.count("dropped 127.0.0.1:") == 1, errors
        assert "stopped reading" in errors
        # The dropped client's connection was closed.
        stalled.settimeout(5)
        while stalled.recv(1 << 20):
            pass
        stalled.close()


# A peer at 250 kbit/s while the channel listens at 500: only errors, as
# e lines and then the passive state; a bus-off comes as an sb line.
def test_error_states_and_bus_errors_in_the_kernel_drivers_form():
    with Server(["0:1", "--listen", "127.0.0.1:0"], emulator="gen=bus:a0,id:0x100,rate:2000,bitrate:250000") \
            as server:
        client = RawClient(server.ports["velmora0.1"])
        client.send("O")
        assert client.answers(1) == ["\r"]
        # The receive error counter climbs by the peer's frames: errors
        # while it moves, warning past 96, passive at 128, where it stays.
        lines = []
        while not lines or not lines[-1].startswith("sp"):
            lines += client.answers(1, timeout=10)
        assert lines[0].startswith("e1s") and lines[0].endswith("000\r")
        errors = {f"e1s{count:03}000\r" for count in range(1, 129)}
        assert set(lines[:-1]) <= errors | {f"sw{count:03}000\r" for count in range(96, 128)}, lines
        assert len([line for line in lines if line.startswith("sw")]) == 1, lines
        assert lines[-1] == "sp128000\r"
        client.send("F")
        assert client.answers(1) == ["FA4\r"]  # bus error, passive, warning
        client.send("F")
        assert client.answers(1) == ["F24\r"]
        server.stop()
    injector = os.environ["VELMORA_BUS_OFF_INJECTOR"]
    with Server(["0:1", "--listen", "127.0.0.1:0"], VELMORA_EMULATOR_LIBRARY=injector,
                VELMORA_TEST_BUS_OFF="0:1:1500:1500") as server:
        client = RawClient(server.ports["velmora0.1"])
        client.send("O")
        assert client.answers(1) == ["\r"]
        lines = client.answers(2, timeout=10)
        assert lines[-1] == "sb000255\r", lines
        assert client.answers(1, timeout=10) == ["sa000000\r"]
        server.stop()


def test_ctrl_c_closes_the_adapter_with_clients_connected():
    with Server(["0:1", "--listen", "127.0.0.1:0"]) as server:
        client = RawClient(server.ports["velmora0.1"])
        client.send("O")
        assert client.answers(1) == ["\r"]
        started = time.monotonic()
        status, errors = server.stop()
        assert status == 0 and errors == ""
        assert time.monotonic() - started < 3
        client.socket.settimeout(5)
        assert client.socket.recv(100) == b""


@pytest.mark.parametrize("arguments, message", [
    (["0:1"], "give --pty LINK or --listen"),
    (["0:1", "--listen", "127.0.0.1:70000"], "at most 65535"),
    (["0:0", "0:1", "--pty", "/tmp/x"], "each link needs DEV:CH="),
    (["0:0", "--pty", "1:1=/tmp/x"], "not a served channel"),
    (["0:1", "--listen", "256.1.1.1:0"], "cannot listen on 256.1.1.1:0"),
])
def test_bad_command_lines(arguments, message):
    import subprocess
    from bridge_support import TOOL, tool_environment
    result = subprocess.run([TOOL, "--emulator", "slcan", *arguments], capture_output=True, text=True,
                            env=tool_environment(""), timeout=30)
    assert result.returncode in (1, 2)
    assert result.stdout == ""
    assert len(result.stderr.splitlines()) == 1 and message in result.stderr, result.stderr


# A pseudo-terminal whose client opened and then read nothing: once the
# server's output for it is full, the session is closed and the queues
# emptied, and the pseudo-terminal serves the next client.
def test_a_pseudo_terminal_nobody_reads_is_emptied_and_served_again(tmp_path):
    import termios
    import tty
    link = str(tmp_path / "ttyslow")
    traffic = "bus.fast=0:1; gen=bus:fast,id:0x100,len:8,rate:max,bitrate:1000000"
    with Server(["0:1", "--pty", link, "--bitrate", "1M"], emulator=traffic) as server:
        terminal = os.open(link, os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(terminal)
            os.write(terminal, b"O\r")
            time.sleep(3)
            termios.tcflush(terminal, termios.TCIFLUSH)
            os.write(terminal, b"V\r")
            seen = b""
            deadline = time.monotonic() + 5
            os.set_blocking(terminal, False)
            while b"V1213\r" not in seen and time.monotonic() < deadline:
                try:
                    seen += os.read(terminal, 65536)
                except BlockingIOError:
                    time.sleep(0.01)
            assert seen.endswith(b"V1213\r"), seen[-200:]
        finally:
            os.close(terminal)
        status, errors = server.stop()
        assert status == 0
        assert errors.count("the client stopped reading") == 1, errors
