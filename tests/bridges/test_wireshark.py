# SPDX-License-Identifier: MIT
"""dump -w and the extcap with tshark: a pcapng file decodes frame for
frame, standard, extended, remote and error frames; -w - streams; with the
launcher in a private Wireshark configuration, tshark lists the channels
and captures from the emulator."""

import os
import shutil
import subprocess
import time

import pytest

from bridge_support import TOOL, tool_environment

TSHARK = shutil.which("tshark")
pytestmark = pytest.mark.skipif(TSHARK is None, reason="needs Debian's tshark")

FIELDS = ["frame.interface_name", "can.id", "can.flags.xtd", "can.flags.rtr", "can.flags.err", "can.len",
          "data.data"]


def tshark_fields(source, fields, stdin=None):
    command = [TSHARK, "-r", source, "-T", "fields", *[part for f in fields for part in ("-e", f)]]
    result = subprocess.run(command, capture_output=True, input=stdin, timeout=60)
    assert result.returncode == 0, result.stderr
    return [line.split("\t") for line in result.stdout.decode().splitlines()]


def run_tool(arguments, emulator, **kwargs):
    return subprocess.run([TOOL, "--emulator", *arguments], capture_output=True, env=tool_environment(emulator),
                          timeout=60, **kwargs)


def test_frames_of_every_kind_decode_exactly(tmp_path):
    capture = str(tmp_path / "frames.pcapng")
    world = f"shared=tshark{os.getpid()}; adapters=2; bus.b=0:0,0:1,1:0,1:1"
    dump = subprocess.Popen([TOOL, "--emulator", "dump", "1:0", "1:1", "-w", capture, "-T", "2000", "-n", "10"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=tool_environment(world))
    time.sleep(1)
    sent = run_tool(["send", "0:0", "123#DEADBEEF", "1ABCDEF0#0011223344556677", "7FF#R", "12345678#R3", "000#"],
                    world)
    assert sent.returncode == 0, sent.stderr
    out, err = dump.communicate(timeout=30)
    assert dump.returncode == 0, err
    # The screen output stays as it was beside the file.
    assert len(out.decode().splitlines()) == 10
    rows = tshark_fields(capture, FIELDS)
    # identifier, extended, remote, error, length, data
    expected = [
        [0x123, "0", "0", "0", "4", "deadbeef"],
        [0x1ABCDEF0, "1", "0", "0", "8", "0011223344556677"],
        [0x7FF, "0", "1", "0", "0", ""],
        [0x12345678, "1", "1", "0", "3", "000000"],  # a remote frame's length, no data of its own
        [0x000, "0", "0", "0", "0", ""],
    ]
    for name in ("velmora1.0", "velmora1.1"):
        decoded = [[int(row[1])] + row[2:] for row in rows if row[0] == name]
        assert decoded == expected, (name, rows)


def test_error_frames_in_socketcans_encoding(tmp_path):
    capture = str(tmp_path / "errors.pcapng")
    result = run_tool(["dump", "0:1", "-e", "-n", "3", "-w", capture, "-L"],
                      "gen=bus:a0,id:0x100,rate:2000,bitrate:250000")
    assert result.returncode == 0, result.stderr
    logged = [line.split()[2] for line in result.stdout.decode().splitlines()]
    rows = tshark_fields(capture, ["frame.interface_name", "can.flags.err", "can.err.buserror", "can.err.ctrl",
                                   "can.len", "can.err.ctrl_specific"])
    assert len(rows) == 3
    for row, line in zip(rows, logged):
        identifier, data = line.split("#")
        classes = int(identifier, 16) & 0x1FFFFFFF
        assert row[:5] == ["velmora0.1", "1", "1", str(int(bool(classes & 0x004))), "8"], (row, line)
        # The last three data bytes, as Wireshark shows them: the counters.
        assert row[5].replace(" ", "") == data[10:16].lower(), (row, line)


def test_standard_output_streams_pcapng(tmp_path):
    result = run_tool(["dump", "0:1", "-w", "-", "-n", "25"], "gen=bus:a0,id:0x321,len:2,rate:1000,bitrate:500000")
    assert result.returncode == 0, result.stderr
    assert result.stdout[:4] == b"\x0a\x0d\x0d\x0a"
    rows = tshark_fields("-", ["frame.interface_name", "can.id", "can.len", "data.data"], stdin=result.stdout)
    assert len(rows) == 25
    sequences = [int.from_bytes(bytes.fromhex(row[3]), "little") for row in rows]
    assert sequences == list(range(sequences[0], sequences[0] + 25))
    assert all(row[:3] == ["velmora0.1", str(0x321), "2"] for row in rows)
    # -L would want stdout too.
    clash = run_tool(["dump", "0:1", "-w", "-", "-L", "-n", "1"], "")
    assert clash.returncode == 2 and clash.stdout == b""


@pytest.fixture
def wireshark_config(tmp_path):
    """A private Wireshark configuration whose extcap folder holds a launcher
    that runs the tool with the emulator."""
    extcap = tmp_path / "config" / "wireshark" / "extcap"
    extcap.mkdir(parents=True)
    launcher = extcap / "velmora-extcap"
    launcher.write_text(f'#!/bin/sh\nexec "{TOOL}" --emulator extcap "$@"\n')
    launcher.chmod(0o755)
    environment = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "config"), HOME=str(tmp_path),
                       VELMORA_EMULATOR="adapters=2; gen=bus:a0,id:0x456,len:4,rate:500,bitrate:500000")
    return environment


def test_tshark_lists_the_channels(wireshark_config):
    result = subprocess.run([TSHARK, "-D"], capture_output=True, text=True, env=wireshark_config, timeout=60)
    assert result.returncode == 0, result.stderr
    listed = [line.split(". ", 1)[1].split(" ")[0] for line in result.stdout.splitlines() if "velmora" in line]
    assert listed == ["velmora0.0", "velmora0.1", "velmora1.0", "velmora1.1"], result.stdout


def test_tshark_captures_from_the_emulator(wireshark_config, tmp_path):
    capture = str(tmp_path / "live.pcapng")
    result = subprocess.run([TSHARK, "-i", "velmora0.1", "-a", "packets:40", "-w", capture], capture_output=True,
                            text=True, env=wireshark_config, timeout=120)
    assert result.returncode == 0, result.stderr
    rows = tshark_fields(capture, ["frame.interface_name", "can.id", "can.len", "data.data"])
    assert len(rows) == 40
    assert all(row[:3] == ["velmora0.1", str(0x456), "4"] for row in rows), rows[:3]
    sequences = [int.from_bytes(bytes.fromhex(row[3]), "little") for row in rows]
    assert sequences == list(range(sequences[0], sequences[0] + 40))


def test_extcap_answers_wiresharks_questions(wireshark_config):
    def extcap(*arguments):
        result = subprocess.run([TOOL, "--emulator", "extcap", *arguments], capture_output=True, text=True,
                                env=wireshark_config, timeout=60)
        assert result.returncode == 0, result.stderr
        return result.stdout.splitlines()

    assert extcap("--extcap-interface", "velmora1.0", "--extcap-dlts") == \
        ["dlt {number=227}{name=CAN_SOCKETCAN}{display=SocketCAN}"]
    config = extcap("--extcap-interface", "velmora0.1", "--extcap-config")
    assert config[0].startswith("arg {number=0}{call=--bitrate}")
    assert "value {arg=0}{value=500k}{display=500kbit/s}{default=true}" in config
    assert sum(line.startswith("value {arg=0}") for line in config) == 15
    assert any("{call=--listen-only}" in line and "{type=boolflag}" in line for line in config)
    assert any("{call=--filter}" in line for line in config)
    bad = subprocess.run([TOOL, "--emulator", "extcap", "--extcap-interface", "can0", "--extcap-dlts"],
                         capture_output=True, text=True, env=wireshark_config, timeout=60)
    assert bad.returncode == 2 and len(bad.stderr.splitlines()) == 1
