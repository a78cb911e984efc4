#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every benchmark in full (`make bench`), prints the figures with their
references and ratios, and writes them to bench/results.md.

The targets assume a 2-core machine, so on a bigger one the runs keep to two
CPUs: the single-threaded micro-benchmarks to one of them, the end-to-end
runs to both.
"""
import datetime
import os
import pathlib
import platform
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / os.environ.get("BENCH_DIR", "build/bench")
BIN = BUILD / "bin"
RESULTS = ROOT / "bench" / "results.md"
CORES_ASSUMED = 2
RUN_TIMEOUT_S = 120

RUNS = [
    ("micro-benchmarks", [BIN / "velmora_core_bench"], 1),
    ("USB driver reads", [BIN / "velmora_driver_read_bench"], 1),
    ("allocations", [BIN / "velmora_allocation_check"], 1),
    ("idle CPU", [BIN / "velmora_end_to_end_bench", "idle-cpu", "10"], 2),
    ("idle velmora dump", [BIN / "velmora_end_to_end_bench", "dump-idle", BIN / "velmora", "10"], 2),
    ("sustained load", [BIN / "velmora_end_to_end_bench", "sustained-load", "10"], 2),
    ("receive latency, 997 frames/s", [BIN / "velmora_end_to_end_bench", "latency-997", "10"], 2),
    ("receive latency, random gaps", [BIN / "velmora_end_to_end_bench", "latency-random", "10"], 2),
    ("paced transmit", [BIN / "velmora_end_to_end_bench", "transmit-paced", "5"], 2),
    ("demo memory", [BIN / "velmora_end_to_end_bench", "demo-rss", BIN / "velmora"], 2),
    ("process to process", [BIN / "velmora_end_to_end_bench", "cross-process", "10"], 2),
    ("slcan server to a C client", [BIN / "velmora_slcan_bench", BIN / "velmora", BUILD / "bench-probe",
                                    BUILD / "lib", BUILD / "lib" / "libVelmora64.so", "10"], 2),
    ("dump -w, 16 adapters", ["/usr/bin/python3", ROOT / "bench" / "dump_pcapng_bench.py", BIN / "velmora", "10"], 2),
    # Boots a virtual machine in software emulation: minutes, not seconds.
    ("kernel USB stack, software-emulated VM",
     [BIN / "velmora_vm_run", "--name", "bench", "--script", ROOT / "tests/vm/guest/usb_stack_bench.sh"], 2, 900),
]
# A section of bench/results.md under this heading is kept from run to run:
# figures of an earlier state of the library, for comparison.
EARLIER_HEADING = "## Earlier figures"

# What bounds each figure, one sentence each.
LIMITS = {
    "decode": "Bound by touching each 16-byte record twice (decode, then filter and ring store) "
    "against the reference's single copy.",
    "receive": "Bound by the per-entry field conversion into CanFrame and the index publication; "
    "the reference is one straight memcpy.",
    "idle-cycle": "About 45 ns per adapter: the 4096-byte read buffer cleared before each read (about 34 ns), "
    "so that no earlier read's bytes are decoded, and the sequentially consistent store that announces "
    "each visit so that a concurrent close never releases the link under it.",
    "transmit": "Bound by building four data packets per batch and counting every frame with an atomic.",
    "driver-read-idle": "Bound by the link's shared lifetime lock, the reader lock and the ring's two index loads; nothing is copied.",
    "driver-read-4096": "Bound by the copy out of the ring, whose lines the event thread wrote last, so that "
    "they come from another core's cache (or, pinned to one core, from the same one after a switch).",
    "table": "Fixed by the 32 rings of 2048 entries of 24 bytes; everything else is a few hundred bytes.",
    "allocations": "Nothing after load allocates: the table is static and every buffer is on the stack.",
    "idle-cpu": "Bound by the kernel's cost of waking the poll thread every millisecond, which the bare "
    "1 ms sleeper measures on its own; the poll cycle adds little to it.",
    "idle-cpu-reader": "Floored by the same process without a reader, the row above, which already sits near "
    "1.2 x the bare thread (the poll thread reads the adapter every millisecond); the waiting reader adds only "
    "what the next row measures.",
    "idle-reader": "Bound by one wake-up per wait budget (1 s here) and the 1 ms sleep that ends a fruitless "
    "call.",
    "dump-idle": "Bound by the poll thread's 1 ms wake-ups and the emulator's read behind each; the tool's own "
    "thread wakes about 20 times a second (two rows below).",
    "dump-whole": "The idle cost and about 10 ms of CPU to start: loading the libraries, joining the emulator's "
    "world, opening the adapter and starting the channel.",
    "dump-idle-wakeups": "Two per receive call: the wait of up to 100 ms that its duties allow (a stop request "
    "and a lost adapter are acted on within it), then the 1 ms sleep that ends a fruitless call.",
    "short-wait-reader": "Each call waits its 5 ms on the arrival word, then sleeps the 1 ms that ends a fruitless "
    "call: two wake-ups per call.",
    "short-wait-wakeups": "Two per call of about 6 ms; against the poll thread's 1000 a second.",
    "load-rate": "Bound by the buses: the emulator carries the 1 Mbit/s line rate and the library keeps up.",
    "load-lost": "Zero as long as a consumer drains within the 2047-entry ring (100 ms at line rate).",
    "load-process-cpu": "Mostly the emulator's simulation of 16 buses at line rate and the 32 consumers' "
    "receive calls; the poll thread is a small part.",
    "load-cpu": "Bound by the driver's reads: over half of the poll thread is inside the emulator's read.",
    "load-own-cpu": "Decoding, filtering and ring stores of 650 000 records/s, one add to the arrival word per "
    "channel and read, and the per-adapter read announcements; busy consumers need no wake call.",
    "load-consumers-cpu": "At line rate each call takes about 20 entries, so each consumer looks again after a 1 ms "
    "sleep instead of being woken: 32 threads waking every millisecond.",
    "latency-997-p50": "Bound by the 1 ms poll tick: a frame waits on average half a tick in the adapter, and "
    "the reader wakes as soon as the poll cycle stores it. The reference is an ideal 1 ms poller, a thread "
    "waking at 1 ms deadlines beside the run, timed against the same frames.",
    "latency-997-p99": "The whole 1 ms tick at worst, plus the wake-up and scheduling delay.",
    "latency-997-max": "The same, with the worst scheduling delay of the run.",
    "latency-random-p50": "Bound by the 1 ms poll tick: a frame waits on average half a tick in the adapter, and "
    "the reader wakes as soon as the poll cycle stores it.",
    "latency-random-p99": "The whole 1 ms tick at worst, plus the wake-up and scheduling delay.",
    "latency-random-max": "The same, with the worst scheduling delay of the run.",
    "cross-latency-p50": "The same 1 ms poll tick as in one process; the shared world adds a robust "
    "process-shared lock per driver call, no copy.",
    "cross-latency-p99": "The whole tick at worst, plus the wake-up and scheduling delay of the receiving process.",
    "cross-rate": "Bound by the bus: the sending process keeps the transmit queue full at 1 Mbit/s.",
    "cross-lost": "Zero: the receiving process drains well within its 2047-entry ring.",
    "transmit-paced": "Bound by the bus: the emulator's 32-frame transmit queue never runs dry, "
    "so the channel sends at line rate.",
    "slcan-rate": "Bound by the buses: both channels' line rate reaches the client.",
    "slcan-cpu": "The emulator's two buses at line rate, the receive threads' formatting and one send per "
    "receive batch and client; the reference dump formats and writes the same frames once.",
    "slcan-latency-p50": "A lock, the line's formatting and one send; then the kernel's loopback hop and the "
    "client's wake-up, which the reference alone measures.",
    "slcan-latency-p99": "The same, with the scheduling delay of a loaded machine.",
    "pcapng-rate": "Bound by the buses: 32 buses of 2-byte frames at 1 Mbit/s line rate, and the dump keeps up.",
    "pcapng-cpu": "A 48-byte block per frame against a 40-character log line; the emulator's buses dominate both.",
    "vm-usb-idle-cpu": "Bound, as on the host, by the poll thread's 1 ms wake-ups; the driver's libusb event "
    "thread sleeps in poll() while the upload transfers wait. Every instruction is emulated, so both figures are "
    "several times a native machine's and vary from run to run.",
    "vm-usb-rate": "Bound by the buses' line rate, as the reference is, when the emulated machine keeps up; "
    "otherwise by its two virtual CPUs, on which every 64-byte packet (four records) is a dummy_hcd transfer, a "
    "usbfs completion and a libusb resubmission, and the gadget playing both adapters runs the buses' simulation.",
    "demo-rss": "Bound by the process with its libraries loaded; the table's pages are touched "
    "only for the rings in use.",
}


def allowed_cpus():
    return sorted(os.sched_getaffinity(0))


def run(title, command, cpus, timeout=RUN_TIMEOUT_S):
    print(f"== {title}", flush=True)
    pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    completed = subprocess.run([str(part) for part in command], stdout=subprocess.PIPE, text=True,
                               preexec_fn=pin, timeout=timeout, check=False)
    figures = []
    for line in completed.stdout.splitlines():
        if line.startswith("figure\t"):
            key, name, value, unit, reference_name, reference, target, verdict = line.split("\t")[1:]
            figures.append(dict(key=key, name=name, value=float(value), unit=unit,
                                reference_name=reference_name, reference=float(reference),
                                target=target, met=verdict == "met"))
        else:
            print(line)
    if completed.returncode != 0:
        print(f"{title}: failed with exit code {completed.returncode}")
    return figures, completed.returncode == 0


def quantity(value, unit):
    if unit == "frames/s" and value >= 1e6:
        return f"{value / 1e6:.3g} M frames/s"
    if unit == "frames/s":
        return f"{value:,.0f} frames/s".replace(",", " ")
    if unit in ("frames", "calls"):
        return f"{value:,.0f} {unit}".replace(",", " ")
    if unit == "ns" and value >= 1e5:
        return f"{value / 1e6:.3g} ms"
    return f"{value:.3g} {unit}"


def ratio(figure):
    if figure["reference"] == 0:
        return "-"
    return f"{figure['value'] / figure['reference']:.3g}"


def table(figures):
    rows = ["| figure | measured | reference | ratio | target | |", "|---|---|---|---|---|---|"]
    for figure in figures:
        reference = f"{figure['reference_name']}: {quantity(figure['reference'], figure['unit'])}"
        rows.append(f"| {figure['name']} | {quantity(figure['value'], figure['unit'])} | {reference} | "
                    f"{ratio(figure)} | {figure['target']} | {'met' if figure['met'] else '**missed**'} |")
    return "\n".join(rows)


def processor_name():
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown processor"


def main():
    cpus = allowed_cpus()
    kept = cpus[:CORES_ASSUMED]
    figures = []
    all_ran = True
    for title, command, cpu_count, *timeout in RUNS:
        run_figures, ok = run(title, command, set(kept[:cpu_count]), *timeout)
        figures += run_figures
        all_ran = all_ran and ok
    kept_text = ", ".join(str(cpu) for cpu in kept)
    header = (f"`make bench` of {datetime.date.today().isoformat()} on {os.cpu_count()} cores "
              f"({processor_name()}); the runs kept to {len(kept)} of them (CPUs {kept_text}), "
              f"the micro-benchmarks to one.")
    body = table(figures)
    print()
    print(header)
    print(body)
    missed = [figure for figure in figures if not figure["met"]]
    limits = "\n".join(f"- {figure['name']}: {LIMITS.get(figure['key'], '')}" for figure in figures)
    earlier = ""
    if RESULTS.exists():
        previous = RESULTS.read_text()
        if EARLIER_HEADING in previous:
            earlier = "\n" + previous[previous.index(EARLIER_HEADING):].rstrip() + "\n"
    RESULTS.write_text(
        "# Benchmark results\n\n"
        + header + "\n\n"
        + "Ratio is measured / reference. Every target on a time or a share of a core is a ratio to a "
        "reference measured in the same run, so that it holds on a slower or busier machine; the 1 ms "
        "tick and one core scale reported rows only, and the memory budget, counts and wake-ups a second "
        "are absolute.\n\n"
        + body + "\n\n## What limits each figure\n\n" + limits + "\n" + earlier)
    print(f"\nwritten to {RESULTS.relative_to(ROOT)}; {len(missed)} target(s) missed")
    return 0 if all_ran else 1


if __name__ == "__main__":
    sys.exit(main())
