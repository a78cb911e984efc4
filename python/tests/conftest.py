# SPDX-License-Identifier: MIT
"""Fixtures for tests against the adapter emulator.

VELMORA_LIBRARY names the built libVelmora64.so and VELMORA_DRIVER_LIBRARY
the emulator's libCHUSBDLL64.so; python/CMakeLists.txt sets both for ctest.
VELMORA_EMULATOR is set (empty unless given) so that the tests keep a world
of their own instead of joining the emulator's default shared one.
"""

import os
import threading
import time

import can
import pytest

os.environ.setdefault("VELMORA_EMULATOR", "")

from emulator import Emulator  # noqa: E402
from velmora_can import bus as velmora_bus  # noqa: E402
from velmora_can import library  # noqa: E402


def wait_until(condition, timeout=10.0):
    """Polls condition until it holds; False if it never did within timeout."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def receive_in_thread(bus, timeout=None):
    """A thread blocked in bus.recv(timeout); what it returned, or the
    CanOperationError it raised, lands in the list."""
    outcome = []

    def receive():
        try:
            outcome.append(bus.recv(timeout=timeout))
        except can.CanOperationError as error:
            outcome.append(error)

    thread = threading.Thread(target=receive)
    thread.start()
    return thread, outcome


@pytest.fixture(scope="session")
def emulator_library():
    path = os.environ.get(library.DRIVER_ENV)
    if not path:
        pytest.fail(f"{library.DRIVER_ENV} must name the emulator's {library.DRIVER_NAME}")
    library.get_library()
    return Emulator(path)


@pytest.fixture
def emulator(emulator_library):
    emulator_library.reset()
    yield emulator_library
    assert velmora_bus.open_adapters() == [], "a test left a Bus open"


@pytest.fixture
def open_bus(emulator):
    """Opens buses through python-can and shuts them all down afterwards."""
    buses = []

    def open_one(channel, **kwargs):
        if "timing" not in kwargs:
            kwargs.setdefault("bitrate", 500_000)
        bus = can.Bus(interface="velmora", channel=channel, **kwargs)
        buses.append(bus)
        return bus

    yield open_one
    for bus in buses:
        bus.shutdown()
