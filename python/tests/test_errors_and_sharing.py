# SPDX-License-Identifier: MIT
"""Failures become python-can exceptions; adapters are opened once per
process however many buses use them; detection lists answering adapters."""

import os
import subprocess
import sys

import can
import pytest

from conftest import wait_until
from emulator import ALWAYS, NEVER_ANSWER
from velmora_can import bus as velmora_bus


@pytest.mark.parametrize("failing_writes", [1, ALWAYS])
def test_send_on_an_adapter_whose_writes_fail(open_bus, emulator, failing_writes):
    tx, rx = open_bus("0:0"), open_bus("0:1")
    emulator.fail_writes(0, failing_writes)
    with pytest.raises(can.CanOperationError, match=r"velmora0\.0: the link to the adapter is gone.*LINK_FAILED") as caught:
        tx.send(can.Message(arbitration_id=0x1, is_extended_id=False))
    assert caught.value.error_code & 0x4000
    emulator.fail_writes(0, 0)
    tx.send(can.Message(arbitration_id=0x2, is_extended_id=False))
    assert rx.recv(timeout=5).arbitration_id == 0x2


@pytest.mark.parametrize(
    "fields, error",
    [
        (dict(arbitration_id=0x800, is_extended_id=False), ValueError),
        (dict(arbitration_id=0x20000000, is_extended_id=True), ValueError),
        (dict(arbitration_id=0x1, is_extended_id=False, dlc=9, data=bytes(8)), ValueError),
        (dict(arbitration_id=0x1, is_fd=True, data=bytes(12)), can.CanOperationError),
        (dict(is_error_frame=True), can.CanOperationError),
    ],
)
def test_frames_the_adapter_cannot_send_are_refused(open_bus, emulator, fields, error):
    tx = open_bus("0:0")
    with pytest.raises(error):
        tx.send(can.Message(**fields))
    assert emulator.counters(0, 0).frames_sent == 0


@pytest.mark.parametrize(
    "prepare, channel, reason",
    [
        (lambda emulator: None, "5:0", r"adapter 5: status .*OPEN_FAILED"),
        (
            lambda emulator: emulator.fail_writes(0, ALWAYS),
            "0:1",
            r"adapter 0: status .*OPEN_FAILED",
        ),
        (
            lambda emulator: emulator.set_first_answered_query(0, NEVER_ANSWER),
            "0:0",
            "adapter 0: no answer",
        ),
    ],
)
def test_adapter_that_cannot_be_opened(emulator, prepare, channel, reason):
    prepare(emulator)
    with pytest.raises(can.CanInitializationError, match=reason):
        can.Bus(interface="velmora", channel=channel)
    assert velmora_bus.open_adapters() == []


def test_two_buses_share_one_open_adapter(open_bus, emulator):
    first, second = open_bus("0:0"), open_bus("0:1")
    assert emulator.adapter_state(0).open == 1
    first.shutdown()
    first.shutdown()
    assert emulator.adapter_state(0).open == 1
    assert emulator.channel_state(0, 0).on_bus == 0
    emulator.add_generator("a0", identifier=0x99, count=1, bitrate=500_000)
    assert second.recv(timeout=5).arbitration_id == 0x99
    second.shutdown()
    assert emulator.adapter_state(0).open == 0
    assert velmora_bus.open_adapters() == []


def test_a_channel_takes_one_bus_at_a_time(open_bus):
    first = open_bus("0:1")
    with pytest.raises(can.CanInitializationError, match="already in use"):
        can.Bus(interface="velmora", channel="0:1")
    peer = open_bus("0:0")
    peer.send(can.Message(arbitration_id=0x5, is_extended_id=False))
    assert first.recv(timeout=5).arbitration_id == 0x5


def test_send_after_shutdown_is_refused(open_bus):
    bus = open_bus("0:0")
    bus.shutdown()
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.send(can.Message(arbitration_id=0x1, is_extended_id=False))


def test_detection_lists_the_answering_adapters(emulator):
    emulator.attach(3)
    configs = can.detect_available_configs("velmora")
    assert configs == [
        {"interface": "velmora", "channel": f"velmora{channel}"}
        for channel in ("0.0", "0.1", "3.0", "3.1")
    ]
    assert velmora_bus.open_adapters() == []
    assert emulator.adapter_state(3).open == 0


def test_detection_leaves_open_buses_working(open_bus, emulator):
    tx, rx = open_bus("0:0"), open_bus("0:1")
    channels = [config["channel"] for config in can.detect_available_configs("velmora")]
    assert channels == ["velmora0.0", "velmora0.1"]
    assert emulator.adapter_state(0).open == 1
    tx.send(can.Message(arbitration_id=0x6, is_extended_id=False))
    assert rx.recv(timeout=5).arbitration_id == 0x6


def test_detected_config_opens_a_bus(emulator):
    (config, _) = can.detect_available_configs("velmora")
    with can.Bus(**config) as bus:
        assert bus.channel_info == "velmora0.0 (Velmora adapter 0 channel 0)"
        assert wait_until(lambda: emulator.channel_state(0, 0).on_bus == 1)


EXIT_WITHOUT_SHUTDOWN = """
import atexit, os, sys
import can
sys.path.insert(0, {tests_dir!r})
from emulator import Emulator

def report():
    # Registered before the package's own exit handler, so it runs after it.
    from velmora_can.bus import open_adapters
    emulator = Emulator(os.environ["VELMORA_DRIVER_LIBRARY"])
    print(open_adapters(), emulator.adapter_state(0).open)

atexit.register(report)
tx = can.Bus(interface="velmora", channel="0:0")
rx = can.Bus(interface="velmora", channel="0:1")
notifier = can.Notifier(rx, [can.BufferedReader()])
tx.send(can.Message(arbitration_id=0x1, is_extended_id=False))
"""


def test_exit_without_shutdown_closes_the_adapters(emulator):
    tests_dir = os.path.dirname(__file__)
    result = subprocess.run(
        [sys.executable, "-c", EXIT_WITHOUT_SHUTDOWN.format(tests_dir=tests_dir)],
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[] 0"


def test_a_channel_whose_configuration_does_not_reach_the_adapter(open_bus, emulator):
    open_bus("0:0")
    emulator.fail_writes(0, 1)
    with pytest.raises(can.CanInitializationError, match="velmora0.1: the adapter did not take"):
        can.Bus(interface="velmora", channel="0:1")
    assert emulator.channel_state(0, 1).on_bus == 0
    # The channel was given back: it opens once the link works again.
    open_bus("0:1")
    assert emulator.channel_state(0, 1).on_bus == 1


def test_a_state_change_that_does_not_reach_the_adapter(open_bus, emulator):
    bus = open_bus("0:1")
    emulator.fail_writes(0, 1)
    with pytest.raises(can.CanOperationError, match="velmora0.1: the adapter did not take"):
        bus.state = can.BusState.PASSIVE
    assert bus.state is can.BusState.ACTIVE


HOLDER = """
import sys
import can
with can.Bus(interface="velmora", channel="0:0", bitrate=500000):
    print("holding", flush=True)
    sys.stdin.read()
"""


def test_an_adapter_another_process_holds_is_named_so_and_detected_busy(emulator):
    config = f"shared=velmora-pytest-busy-{os.getpid()}; adapters=2"
    holder = subprocess.Popen([sys.executable, "-c", HOLDER], env=dict(os.environ, VELMORA_EMULATOR=config),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "holding", holder.stderr.read()
        emulator.reset(config)
        with pytest.raises(can.CanInitializationError, match="adapter 0: .*in use by another process"):
            can.Bus(interface="velmora", channel="0:1")
        configs = can.detect_available_configs("velmora")
        assert configs == [
            {"interface": "velmora", "channel": "velmora0.0", "busy": True},
            {"interface": "velmora", "channel": "velmora0.1", "busy": True},
            {"interface": "velmora", "channel": "velmora1.0"},
            {"interface": "velmora", "channel": "velmora1.1"},
        ]
        # A detected configuration opens, or says why not.
        with pytest.raises(can.CanInitializationError, match="in use by another process"):
            can.Bus(**configs[0])
        with can.Bus(**configs[2]):
            pass
    finally:
        holder.communicate(timeout=30)
        emulator.reset()
    assert velmora_bus.open_adapters() == []
