# SPDX-License-Identifier: MIT
"""python-can in two processes on one emulated bus: a script playing a node
answers the requests of another process, through a world the emulator
shares between them."""

import os
import subprocess
import sys

NODE = """
import time
import can
with can.Bus(interface="velmora", channel="1:0", bitrate=500000) as bus:
    print("ready", flush=True)
    for _ in range(3):
        request = bus.recv(timeout=20)
        assert request is not None and request.arbitration_id == 0x100, request
        bus.send(can.Message(arbitration_id=0x200, is_extended_id=False,
                             data=bytes(b + 1 for b in request.data)))
    # A close discards frames still queued: the last answer goes out first.
    time.sleep(0.5)
    print("answered", flush=True)
"""

CLIENT = """
import can
with can.Bus(interface="velmora", channel="0:0", bitrate=500000) as bus:
    for n in range(3):
        bus.send(can.Message(arbitration_id=0x100, is_extended_id=False, data=bytes([n, 10 * n])))
        answer = bus.recv(timeout=20)
        assert answer is not None and answer.arbitration_id == 0x200, answer
        print(answer.data.hex(), flush=True)
"""


def test_a_node_script_answers_another_process():
    world = f"velmora-pytest-{os.getpid()}"
    environment = dict(os.environ, VELMORA_EMULATOR=f"shared={world}; adapters=2; bus.lab=0:0,1:0")
    node = subprocess.Popen([sys.executable, "-c", NODE], env=environment, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert node.stdout.readline().strip() == "ready", node.stderr.read()
        client = subprocess.run([sys.executable, "-c", CLIENT], env=environment, capture_output=True,
                                text=True, timeout=60)
        assert client.returncode == 0, client.stderr
        assert client.stdout.split() == ["0101", "020b", "0315"]
        assert node.wait(timeout=60) == 0, node.stderr.read()
        assert node.stdout.read().strip() == "answered"
    finally:
        node.kill()
        node.wait()
    assert not os.path.exists(f"/dev/shm/velmora-emulator-{world}"), "the world outlived its processes"
