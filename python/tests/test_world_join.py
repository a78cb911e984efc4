# SPDX-License-Identifier: MIT
"""python-can with the emulator as its driver: a bus in a shared world that
the emulator could not enter is refused with CanInitializationError, rather
than opened in a world nobody else is in. The world's name is taken by
another user, as a squatter would take it; in a /dev/shm of the test's own
for the default world."""

import os
import subprocess
import sys

import pytest

OTHER_USER = 47011

OPEN_A_BUS = """
import can
try:
    can.Bus(interface="velmora", channel="0:0", bitrate=500000)
except can.CanInitializationError as error:
    print(error)
else:
    print("opened")
"""

# Another user's file, open to all, under the world's name.
SQUAT = ("setpriv --reuid={user} --regid={user} --clear-groups sh -c "
         "'umask 0; : > /dev/shm/velmora-emulator-{world}'")

PRIVATE_SHM = ["unshare", "--mount", "--propagation", "private", "sh", "-c"]


def refusal(world):
    return (f'the emulator cannot join shared world "{world}": it belongs to uid {OTHER_USER}, not to this user'
            " (a world for several users is named with ,mode=group)")


@pytest.fixture(scope="module")
def root():
    if os.geteuid() != 0:
        pytest.skip("needs root to act as another user")


def test_a_bus_in_a_named_world_taken_by_another_user_is_refused(root):
    world = f"velmora-pytest-squatted-{os.getpid()}"
    subprocess.run(["sh", "-c", SQUAT.format(user=OTHER_USER, world=world)], check=True, timeout=30)
    try:
        environment = dict(os.environ, VELMORA_EMULATOR=f"shared={world}; adapters=2")
        result = subprocess.run([sys.executable, "-c", OPEN_A_BUS], env=environment, capture_output=True,
                                text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == refusal(world)
    finally:
        os.unlink(f"/dev/shm/velmora-emulator-{world}")


def test_a_bus_in_the_default_world_taken_by_another_user_is_refused(root):
    world = f"velmora-{os.geteuid()}"
    environment = {key: value for key, value in os.environ.items() if key != "VELMORA_EMULATOR"}
    script = ("mount -t tmpfs tmpfs /dev/shm && " + SQUAT.format(user=OTHER_USER, world=world) +
              ' && exec "$@"')
    try:
        result = subprocess.run(PRIVATE_SHM + [script, "sh", sys.executable, "-c", OPEN_A_BUS], env=environment,
                                capture_output=True, text=True, timeout=60)
    except FileNotFoundError:
        pytest.skip("needs unshare for a /dev/shm of the test's own")
    if result.returncode != 0 and "unshare" in result.stderr:
        pytest.skip("needs a mount namespace for a /dev/shm of the test's own")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == refusal(world)
