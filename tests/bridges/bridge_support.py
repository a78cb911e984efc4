# SPDX-License-Identifier: MIT
"""Running the velmora tool against the emulator for the bridge tests: a
server that says where it serves, raw slcan connections, and waiting."""

import os
import re
import signal
import socket
import subprocess
import time

TOOL = os.environ["VELMORA_TOOL"]


def tool_environment(emulator, **extra):
    environment = dict(os.environ, VELMORA_EMULATOR=emulator)
    environment.update(extra)
    return environment


class Server:
    """`velmora --emulator slcan ...`, with the endpoints it printed."""

    def __init__(self, arguments, emulator="", **extra):
        self.process = subprocess.Popen([TOOL, "--emulator", "slcan", *arguments], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True,
                                        env=tool_environment(emulator, **extra))
        self.endpoints = {}
        self.ports = {}
        self.lines = []
        links = arguments[arguments.index("--pty") + 1].split(",") if "--pty" in arguments else []
        channels = [a for a in arguments if re.fullmatch(r"\d+:\d|velmora\d+\.\d", a)]
        wanted = len(links) + (len(channels) if "--listen" in arguments else 0)
        while len(self.lines) < wanted:
            line = self.process.stdout.readline()
            if not line:
                raise AssertionError("the server ended: " + self.process.stderr.read())
            self.lines.append(line.rstrip("\r\n"))
            match = re.fullmatch(r"(velmora\d+\.\d): slcan on (\S+):(\d+)", self.lines[-1])
            if match:
                self.ports[match[1]] = int(match[3])
            match = re.fullmatch(r"(velmora\d+\.\d): slcan on (\S+) as (\S+)", self.lines[-1])
            if match:
                self.endpoints[match[3]] = match[2]

    def stop(self):
        """Ctrl-C; the exit status and what it said on stderr."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise
        return self.process.returncode, self.process.stderr.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


class RawClient:
    """A TCP slcan client that sends lines and reads what comes back."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buffer = b""

    def send(self, *lines):
        self.socket.sendall(b"".join(line.encode("latin-1") + b"\r" for line in lines))

    def answers(self, count, timeout=5.0):
        """The next count answers, each ended by CR or BEL (BEL given as "\\a")."""
        deadline = time.monotonic() + timeout
        found = []
        while len(found) < count:
            match = re.search(rb"[\r\a]", self.buffer)
            if match:
                found.append(self.buffer[:match.end()].decode("latin-1"))
                self.buffer = self.buffer[match.end():]
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"got only {found} of {count} answers")
            self.socket.settimeout(left)
            chunk = self.socket.recv(65536)
            if not chunk:
                raise AssertionError(f"connection closed after {found}")
            self.buffer += chunk
        return found

    def nothing_more(self, wait=0.3):
        self.socket.settimeout(wait)
        try:
            chunk = self.socket.recv(65536)
        except socket.timeout:
            chunk = b""
        return self.buffer + chunk == b""

    def close(self):
        self.socket.close()


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True
