# SPDX-License-Identifier: MIT
"""Bus options: what the adapter cannot honour is refused with python-can's
error types before anything is opened; a can.BitTiming reaches the adapter
as its register pair."""

import inspect
import typing

import can
import pytest
from can.bus import BusState

from velmora_can import VelmoraBus
from velmora_can import bus as velmora_bus


@pytest.mark.parametrize(
    "options, reason",
    [
        (dict(fd=True), "classic CAN only: fd=True"),
        (dict(fd="true"), "classic CAN only: fd=True"),
        (dict(data_bitrate=2_000_000), "no data_bitrate"),
        (dict(bitrat=250_000), "unknown option.*bitrat"),
        (dict(serial="1000000"), "unknown option.*serial"),
        (dict(bitrate=300_000), "bit rate 300000 is not supported"),
        (dict(state=BusState.ERROR), "state must be"),
        (dict(timing=(0x00, 0x1C)), "timing must be a can.BitTiming"),
        (dict(timing=can.BitTiming(btr0=0x00, btr1=0x1C), bitrate=250_000), "runs at 500000"),
        (dict(timing=can.BitTiming(f_clock=8_000_000, brp=1, tseg1=13, tseg2=2, sjw=3)), "sjw 3"),
    ],
)
def test_options_the_adapter_cannot_honour_are_refused(emulator, options, reason):
    with pytest.raises(can.CanInitializationError, match=reason):
        can.Bus(interface="velmora", channel="velmora0.1", **options)
    assert velmora_bus.open_adapters() == []
    assert emulator.adapter_state(0).open == 0


@pytest.mark.parametrize("channel", ["velmora0.2", "velmora16.0", "0:2", "32", 40, "can0"])
def test_channels_that_do_not_exist_are_refused(emulator, channel):
    with pytest.raises(can.CanInitializationError, match="channel|adapter"):
        can.Bus(interface="velmora", channel=channel)
    assert emulator.adapter_state(0).open == 0


def test_options_of_python_cans_own_programs_are_accepted(open_bus, emulator):
    # can.logger, can.viewer and can.player pass these to every interface.
    open_bus("velmora0.1", single_handle=True, fd=False, bitrate=250_000)
    assert emulator.channel_state(0, 1).bitrate == 250_000


@pytest.mark.parametrize(
    "timing, pair, bit_time_ns",
    [
        (can.BitTiming(btr0=0x00, btr1=0x1C), (0x00, 0x1C), 2_000),
        (can.BitTiming(bitrate=500_000, f_clock=16_000_000, tseg1=13, tseg2=2, sjw=1),
         (0x00, 0x1C), 2_000),
        # 83.333 kbit/s, which no named bit rate gives.
        (can.BitTiming(btr0=0x45, btr1=0xAB), (0x45, 0xAB), 12_000),
        (can.BitTiming(f_clock=8_000_000, brp=4, tseg1=16, tseg2=8, sjw=4), (0xC3, 0x7F), 12_500),
    ],
)
def test_bit_timing_reaches_the_adapter_as_its_registers(open_bus, emulator, timing, pair, bit_time_ns):
    open_bus("velmora0.1", timing=timing)
    state = emulator.channel_state(0, 1)
    assert (state.on_bus, state.timing0, state.timing1) == (1, *pair)
    assert state.bit_time_ns == bit_time_ns


def test_bit_timing_from_python_can_configuration_keys(emulator):
    """can.Bus turns btr0/btr1 keywords (as in a configuration file) into a BitTiming."""
    with can.Bus(interface="velmora", channel="0:1", bitrate=83_333, btr0="0x45", btr1="0xAB"):
        assert (emulator.channel_state(0, 1).timing0, emulator.channel_state(0, 1).timing1) == (
            0x45, 0xAB,
        )


def test_buses_at_one_odd_timing_talk_to_each_other(open_bus):
    timing = can.BitTiming(btr0=0x45, btr1=0xAB)
    tx, rx = open_bus("0:0", timing=timing), open_bus("0:1", timing=timing)
    tx.send(can.Message(arbitration_id=0x83, is_extended_id=False))
    assert rx.recv(timeout=5).arbitration_id == 0x83


@pytest.mark.parametrize(
    "method",
    [VelmoraBus.__init__, VelmoraBus.send, VelmoraBus._recv_internal, VelmoraBus.set_filters, VelmoraBus.shutdown,
     VelmoraBus.state.fget, VelmoraBus.state.fset, VelmoraBus._detect_available_configs, velmora_bus.open_adapters],
    ids=lambda method: method.__qualname__,
)
def test_the_public_methods_carry_type_annotations(method):
    hints = typing.get_type_hints(method)
    parameters = [name for name, parameter in inspect.signature(method).parameters.items()
                  if name != "self" and parameter.kind is not parameter.VAR_KEYWORD]
    assert "return" in hints
    assert [name for name in parameters if name not in hints] == []
