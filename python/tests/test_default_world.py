# SPDX-License-Identifier: MIT
"""python-can and the velmora tool meet on one emulated bus: with nothing
configured in the emulator's default shared world, or in a world named for
the test. Tests of the default world run where /dev/shm is a file system of
their own (a mount namespace), so that they never meet a user's session."""

import os
import subprocess
import sys

import pytest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# A python-can node on 0:0; the tool dumps a frame of it on 1:0, then sends
# one that the node receives. Prints the bus of 0:0, the dumped line without
# its timestamp and the received frame.
EXCHANGE = """
import os, subprocess, sys, time
import can
from emulator import Emulator

tool = os.environ["VELMORA_TOOL"]
with can.Bus(interface="velmora", channel="0:0", bitrate=500000) as bus:
    world = Emulator(os.environ["VELMORA_DRIVER_LIBRARY"])
    print(world.channel_bus(0, 0), flush=True)
    dump = subprocess.Popen([tool, "--emulator", "dump", "1:0", "-n", "1"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while not world.channel_state(1, 0).on_bus:
        assert dump.poll() is None, dump.stderr.read()
        assert time.monotonic() < deadline, "the dump's channel never came on the bus"
        time.sleep(0.01)
    bus.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=bytes.fromhex("DEADBEEF")))
    out, err = dump.communicate(timeout=30)
    assert dump.returncode == 0, err
    print(out.split(None, 1)[1].strip(), flush=True)
    sent = subprocess.run([tool, "--emulator", "send", "1:0", "321#0102"], capture_output=True, text=True,
                          timeout=30)
    assert sent.returncode == 0, sent.stderr
    answer = bus.recv(timeout=30)
    assert answer is not None, "the tool's frame never came"
    print(f"{answer.arbitration_id:X}#{answer.data.hex()}", flush=True)
"""

# Opens a bus and prints the emulated bus its channel is on.
BUS_OF_CHANNEL = """
import os
import can
from emulator import Emulator

with can.Bus(interface="velmora", channel="0:0", bitrate=500000):
    print(Emulator(os.environ["VELMORA_DRIVER_LIBRARY"]).channel_bus(0, 0))
"""

PRIVATE_SHM = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
               'mount -t tmpfs tmpfs /dev/shm && exec "$@"', "sh"]


def run_python(code, emulator_config, isolated=False):
    """Runs code in a fresh interpreter; emulator_config None leaves
    VELMORA_EMULATOR unset. isolated: in a /dev/shm of its own."""
    environment = {key: value for key, value in os.environ.items() if key != "VELMORA_EMULATOR"}
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [TESTS_DIR, environment.get("PYTHONPATH")]))
    if emulator_config is not None:
        environment["VELMORA_EMULATOR"] = emulator_config
    command = (PRIVATE_SHM if isolated else []) + [sys.executable, "-c", code]
    return subprocess.run(command, env=environment, capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def private_shm():
    try:
        usable = subprocess.run(PRIVATE_SHM + ["true"], capture_output=True, timeout=30).returncode == 0
    except FileNotFoundError:
        usable = False
    if not usable:
        pytest.skip("needs a mount namespace (root) to give the default world a /dev/shm of its own")


def test_bus_and_tool_meet_with_nothing_configured(private_shm):
    result = run_python(EXCHANGE, None, isolated=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["velmora", "velmora1.0  123   [4]  DE AD BE EF", "321#0102"]


def test_bus_and_tool_meet_in_a_world_named_for_the_test():
    world = f"velmora-pytest-default-{os.getpid()}"
    result = run_python(EXCHANGE, f"shared={world}; adapters=2; bus.lab=0:0,0:1,1:0,1:1")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["lab", "velmora1.0  123   [4]  DE AD BE EF", "321#0102"]
    assert not os.path.exists(f"/dev/shm/velmora-emulator-{world}"), "the world outlived its processes"


@pytest.mark.parametrize(
    "emulator_config, bus",
    [(None, "velmora"), ("", "a0"), ("adapters=3", "a0")],
    ids=["unset-joins-the-default-world", "empty-keeps-its-own", "configured-keeps-its-own"],
)
def test_only_an_unset_configuration_joins_the_default_world(private_shm, emulator_config, bus):
    result = run_python(BUS_OF_CHANNEL, emulator_config, isolated=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [bus]


def test_the_demo_never_touches_the_default_world(private_shm, tmp_path):
    if subprocess.run(["sh", "-c", "command -v strace"], capture_output=True).returncode != 0:
        pytest.skip("needs strace to see which shared objects the demo opens")
    trace = tmp_path / "demo.trace"
    environment = {key: value for key, value in os.environ.items() if key != "VELMORA_EMULATOR"}
    demo = subprocess.run(
        PRIVATE_SHM + ["strace", "-f", "-e", "trace=openat", "-o", str(trace), os.environ["VELMORA_TOOL"], "demo"],
        env=environment, capture_output=True, text=True, timeout=120,
    )
    assert demo.returncode == 0, demo.stderr
    opened = trace.read_text()
    assert "libCHUSBDLL64" in opened, "the trace does not show the emulator being loaded"
    assert "velmora-emulator-velmora" not in opened
