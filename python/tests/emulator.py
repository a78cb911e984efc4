# SPDX-License-Identifier: MIT
"""ctypes binding of the adapter emulator's control functions that the
tests use (emulator/include/velmora_emulator.h)."""

import ctypes
from ctypes import POINTER, c_char_p, c_int32, c_uint8, c_uint32, c_uint64

ALWAYS = 0xFFFFFFFF
NEVER_ANSWER = 0


class AdapterState(ctypes.Structure):
    _fields_ = [
        ("attached", c_uint32),
        ("plugged", c_uint32),
        ("open", c_uint32),
        ("exclusive", c_uint32),
        ("buffered_upload", c_uint32),
        ("buffered_download", c_uint32),
        ("queries", c_uint32),
        ("answers", c_uint32),
        ("first_answered_query", c_uint32),
        ("presence", c_uint32),
        ("identity", c_uint8 * 16),
        ("upload_pending", c_uint32),
        ("blocked_writes", c_uint32),
        ("writes", c_uint64),
        ("reads", c_uint64),
        ("malformed_packets", c_uint64),
        ("unknown_commands", c_uint64),
        ("upload_dropped", c_uint64),
        ("time_syncs", c_uint64),
        ("log_lost", c_uint64),
        ("hung_reads", c_uint32),
        ("hung_writes", c_uint32),
        ("overreported_reads", c_uint64),
    ]


class ChannelState(ctypes.Structure):
    _fields_ = [
        (name, c_uint32)
        for name in (
            "on_bus", "bitrate", "bit_time_ns", "bitrate_param", "timing0", "timing1",
            "has_mode", "mode_param0", "mode_param1", "listen_only", "self_reception",
            "single_shot", "initialised", "bus_off", "receive_errors", "transmit_errors",
            "tx_queue_depth",
        )
    ]


class ChannelCounters(ctypes.Structure):
    _fields_ = [
        (name, c_uint64)
        for name in (
            "frames_sent", "frames_received", "tx_dropped", "rx_dropped", "bus_errors",
            "arbitration_lost",
        )
    ]


class LogEntry(ctypes.Structure):
    _fields_ = [
        ("time_us", c_uint64),
        ("call", c_uint32),
        ("argument", c_uint32),
        ("result", c_int32),
        ("length", c_uint32),
        ("repeat", c_uint32),
        ("packet", c_uint32),
        ("bytes", c_uint8 * 64),
    ]


CALL_WRITE = 6
PACKET_COMMAND = 1
# A command packet's first byte by channel; its code follows.
COMMAND_CHANNEL = {0x81: 0, 0x91: 1}
CMD_INIT_CHANNEL = 0x40000010
CMD_RESET_CHANNEL = 0x40000006
RSP_BUS_ERROR = 0x40000101

assert ctypes.sizeof(LogEntry) == 96
assert ctypes.sizeof(AdapterState) == 136
assert ctypes.sizeof(ChannelState) == 68
assert ctypes.sizeof(ChannelCounters) == 48

PROTOTYPES = {
    "vemu_reset": (c_int32, [c_char_p]),
    "vemu_attach": (c_int32, [c_uint32, POINTER(c_uint8), c_uint8]),
    "vemu_detach": (c_int32, [c_uint32]),
    "vemu_set_first_answered_query": (c_int32, [c_uint32, c_uint32]),
    "vemu_add_generator": (
        c_uint32,
        [c_char_p, c_uint32, c_uint32, c_uint32, c_uint32, POINTER(c_uint8), c_uint32, c_uint32,
         c_uint32],
    ),
    "vemu_generator_sent": (c_uint64, [c_uint32]),
    "vemu_fail_writes": (c_int32, [c_uint32, c_uint32]),
    "vemu_adapter_time_us": (c_uint64, [c_uint32]),
    "vemu_set_adapter_time_us": (c_int32, [c_uint32, c_uint64]),
    "vemu_wire": (c_int32, [c_uint32, c_uint32, c_char_p]),
    "vemu_remove_generator": (c_int32, [c_uint32]),
    "vemu_unplug": (c_int32, [c_uint32]),
    "vemu_bus_off": (c_int32, [c_uint32, c_uint32]),
    "vemu_adapter_state": (c_int32, [c_uint32, POINTER(AdapterState)]),
    "vemu_channel_state": (c_int32, [c_uint32, c_uint32, POINTER(ChannelState)]),
    "vemu_channel_counters": (c_int32, [c_uint32, c_uint32, POINTER(ChannelCounters)]),
    "vemu_channel_bus": (c_int32, [c_uint32, c_uint32, c_char_p, c_uint32]),
    "vemu_replug": (c_int32, [c_uint32]),
    "vemu_set_virtual_time": (c_int32, [c_int32]),
    "vemu_advance_time_us": (c_int32, [c_uint64]),
    "vemu_now_us": (c_uint64, []),
    "vemu_send_response": (c_int32, [c_uint32, c_uint32, c_uint32, POINTER(c_uint8)]),
    "vemu_log_count": (c_uint32, [c_uint32]),
    "vemu_log_read": (c_uint32, [c_uint32, c_uint32, POINTER(LogEntry), c_uint32]),
}


class Emulator:
    def __init__(self, path):
        # The same handle the package preloaded: one emulator per process.
        self._lib = ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
        for name, (restype, argtypes) in PROTOTYPES.items():
            function = getattr(self._lib, name)
            function.restype, function.argtypes = restype, argtypes

    def reset(self, config=""):
        assert self._lib.vemu_reset(config.encode()) == 1, config

    def attach(self, adapter, presence=0x03):
        assert self._lib.vemu_attach(adapter, None, presence) == 1

    def set_first_answered_query(self, adapter, query):
        assert self._lib.vemu_set_first_answered_query(adapter, query) == 1

    def add_generator(self, bus, identifier, count, bitrate, extended=False, span=1,
                      data_length=8, frames_per_second=0):
        generator = self._lib.vemu_add_generator(
            bus.encode(), identifier, int(extended), span, data_length, None,
            frames_per_second, count, bitrate,
        )
        assert generator != 0
        return generator

    def generator_sent(self, generator):
        return self._lib.vemu_generator_sent(generator)

    def fail_writes(self, adapter, count):
        assert self._lib.vemu_fail_writes(adapter, count) == 1

    def set_adapter_time_us(self, adapter, time_us):
        assert self._lib.vemu_set_adapter_time_us(adapter, time_us) == 1

    def wire(self, adapter, channel, bus):
        assert self._lib.vemu_wire(adapter, channel, bus.encode()) == 1

    def remove_generator(self, generator):
        assert self._lib.vemu_remove_generator(generator) == 1

    def unplug(self, adapter):
        assert self._lib.vemu_unplug(adapter) == 1

    def replug(self, adapter):
        assert self._lib.vemu_replug(adapter) == 1

    def set_virtual_time(self, enabled):
        assert self._lib.vemu_set_virtual_time(int(enabled)) == 1

    def advance_time_us(self, microseconds):
        assert self._lib.vemu_advance_time_us(microseconds) == 1

    def now_us(self):
        return self._lib.vemu_now_us()

    def send_response(self, adapter, channel, code, data):
        payload = (c_uint8 * 8)(*data)
        assert self._lib.vemu_send_response(adapter, channel, code, payload) == 1

    def written_commands(self, adapter):
        """(channel, command code) of every command written to the adapter
        and carried out, oldest first."""
        count = self._lib.vemu_log_count(adapter)
        entries = (LogEntry * max(count, 1))()
        read = self._lib.vemu_log_read(adapter, 0, entries, count)
        return [
            (COMMAND_CHANNEL[entry.bytes[0]], int.from_bytes(bytes(entry.bytes[1:5]), "little"))
            for entry in entries[:read]
            if entry.call == CALL_WRITE and entry.packet == PACKET_COMMAND
        ]

    def bus_off(self, adapter, channel):
        assert self._lib.vemu_bus_off(adapter, channel) == 1

    def adapter_time_s(self, adapter):
        return self._lib.vemu_adapter_time_us(adapter) / 1e6

    def adapter_state(self, adapter):
        state = AdapterState()
        assert self._lib.vemu_adapter_state(adapter, ctypes.byref(state)) == 1
        return state

    def channel_state(self, adapter, channel):
        state = ChannelState()
        assert self._lib.vemu_channel_state(adapter, channel, ctypes.byref(state)) == 1
        return state

    def channel_bus(self, adapter, channel):
        name = ctypes.create_string_buffer(32)
        assert self._lib.vemu_channel_bus(adapter, channel, name, len(name)) == 1
        return name.value.decode()

    def counters(self, adapter, channel):
        counters = ChannelCounters()
        assert self._lib.vemu_channel_counters(adapter, channel, ctypes.byref(counters)) == 1
        return counters
