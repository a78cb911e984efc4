#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""`velmora dump -w` of 16 adapters x 2 channels at 1 Mbit/s line rate: frames
lost (by the generators' 16-bit sequence numbers in the 2-byte frames of the pcapng file) and the
process's CPU against `dump -L` of the same traffic in the same run, each
writing its stream to a file. ADAPTERS (16 unless given) makes a smaller run.

    dump_pcapng_bench.py VELMORA_TOOL SECONDS [ADAPTERS]
"""
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

ADAPTERS = int(sys.argv[3]) if len(sys.argv) > 3 else 16
CHANNELS = [f"{device}:{channel}" for device in range(ADAPTERS) for channel in range(2)]
TRAFFIC = f"adapters={ADAPTERS}; " + "; ".join(
    f"bus.b{d}_{c}={d}:{c}; gen=bus:b{d}_{c},id:0x{0x100 + 2 * d + c:x},len:2,rate:max,bitrate:1000000"
    for d in range(ADAPTERS) for c in range(2))
EPB_SIZE = 48


def figure(key, name, value, unit, reference_name, reference, target, met):
    print("\t".join(["figure", key, name, f"{value:.6g}", unit, reference_name, f"{reference:.6g}", target,
                     "met" if met else "MISSED"]), flush=True)


def process_cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_dump(tool, options, output, seconds):
    """Runs the dump until frames flow, then for the time given, then
    interrupts it as Ctrl-C would: the CPU seconds and wall seconds of that
    time (start-up left out), and what it said on stderr."""
    environment = dict(os.environ, VELMORA_EMULATOR=TRAFFIC)
    with open(output, "wb") as out:
        process = subprocess.Popen([tool, "--emulator", "dump", *CHANNELS, "-b", "1M", *options], stdout=out,
                                   stderr=subprocess.PIPE, env=environment)
        deadline = time.monotonic() + 60
        while os.path.getsize(output) < 64 * 1024 and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.01)
        # The frames that waited since start-up are drained within a ring's
        # time at line rate (100 ms): the window begins after them.
        time.sleep(0.5)
        cpu_before, started, window_us = process_cpu_seconds(process.pid), time.monotonic(), int(time.time() * 1e6)
        time.sleep(seconds)
        cpu, wall = process_cpu_seconds(process.pid) - cpu_before, time.monotonic() - started
        process.send_signal(signal.SIGINT)
        _, status, _ = os.wait4(process.pid, 0)
        errors = process.stderr.read().decode()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"dump {' '.join(options)} failed: {errors}")
    return cpu, wall, errors, window_us


def pcapng_frames(path, window_us):
    """The number of interfaces, and per interface the sequence numbers of
    its frames stamped from the window's start on (the dump opens the
    adapters one after the other, and the first channels' rings fill while
    the last ones start: start-up is left out)."""
    data = open(path, "rb").read()
    offset, interfaces, sequences = 0, 0, {}
    while offset < len(data):
        block_type, length = struct.unpack_from("<II", data, offset)
        if block_type == 1:
            interfaces += 1
        elif block_type == 6:
            interface, high, low = struct.unpack_from("<III", data, offset + 8)
            if (high << 32 | low) >= window_us:
                sequences.setdefault(interface, []).append(struct.unpack_from("<H", data, offset + 36)[0])
        offset += length
    return interfaces, sequences


def main():
    tool, seconds = sys.argv[1], float(sys.argv[2])
    with tempfile.TemporaryDirectory() as scratch:
        log_cpu, log_wall, _, _ = timed_dump(tool, ["-L"], os.path.join(scratch, "log"), seconds)
        capture = os.path.join(scratch, "capture.pcapng")
        pcapng_cpu, pcapng_wall, pcapng_errors, window_us = timed_dump(tool, ["-w", "-"], capture, seconds)
        interfaces, sequences = pcapng_frames(capture, window_us)
    frames = sum(len(s) for s in sequences.values())
    lost = sum((b - a - 1) % 65536 for s in sequences.values() for a, b in zip(s, s[1:]))
    startup = pcapng_errors.strip().splitlines()[-1] if pcapng_errors.strip() else "none"
    print(f"dump -w: {frames} frames on {len(sequences)} of {interfaces} interfaces in the {pcapng_wall:.1f} s "
          f"window, {lost} lost by sequence there; losses said on stderr (start-up included): {startup}")
    rate = frames / pcapng_wall
    ok = lost == 0 and len(sequences) == len(CHANNELS)
    figure("pcapng-rate", f"dump -w -, {ADAPTERS} adapters x 2 channels at 1 Mbit/s line rate, 2-byte frames: frames written", rate,
           "frames/s", "lost by sequence number", lost, "0 lost", ok)
    figure("pcapng-cpu", "dump -w - process under that load (emulator's buses included)",
           100 * pcapng_cpu / pcapng_wall, "% of a core", "dump -L of the same traffic",
           100 * log_cpu / log_wall, "<= 1.2 x reference", pcapng_cpu / pcapng_wall <= 1.2 * log_cpu / log_wall)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
