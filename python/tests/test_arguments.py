# SPDX-License-Identifier: MIT
"""Bad arguments raise the python-can exception their kind calls for, also
a ValueError or TypeError as python-can documents, with a short message
that names the argument; nothing is opened or sent for them, and a running
bus goes on working after them."""

import math

import can
import pytest

from velmora_can import VelmoraBus
from velmora_can import bus as velmora_bus

LONGEST_MESSAGE = 300
STANDARD = dict(arbitration_id=0x123, is_extended_id=False)


@pytest.mark.parametrize(
    "options, kind, named",
    [
        (dict(channel="²"), ValueError, "channel"),
        (dict(channel="0:²"), ValueError, "channel"),
        (dict(channel="9" * 5000), ValueError, "channel"),
        (dict(channel="velmora0.1", can_filters=[None]), TypeError, "can_filters[0]"),
        (dict(channel="velmora0.1", can_filters=[{"can_id": "0x123", "can_mask": 0x7FF}]), TypeError,
         "can_filters[0]['can_id']"),
        (dict(channel="velmora0.1", can_filters=[{"can_id": 1, "can_mask": 2**40}]), ValueError,
         "can_filters[0]['can_mask']"),
        (dict(channel="velmora0.1", can_filters=[{"can_id": 1}]), ValueError, "can_filters[0] has no can_mask"),
        (dict(channel="velmora0.1", can_filters=[{"can_id": 1, "can_mask": 1, "extend": True}]), ValueError,
         "can_filters[0] has unknown keys extend"),
        (dict(channel="velmora0.1", can_filters=[{"can_id": 1, "can_mask": 1, "extended": "yes"}]), TypeError,
         "can_filters[0]['extended']"),
        (dict(channel="velmora0.1", can_filters={"can_id": 1, "can_mask": 1}), TypeError, "can_filters must be"),
        (dict(channel="velmora0.1", timing=can.BitTiming(bitrate=math.inf, tseg1=13, tseg2=2, sjw=1)),
         ValueError, "bitrate inf"),
        (dict(channel="velmora0.1", timing=can.BitTiming(f_clock=math.nan, brp=1, tseg1=13, tseg2=2, sjw=1)),
         ValueError, "f_clock nan"),
        (dict(channel="velmora0.1", timing=can.BitTiming(f_clock=8_000_000, brp=1.5, tseg1=13, tseg2=2, sjw=1)),
         ValueError, "brp 1.5"),
        (dict(channel="velmora0.1", receive_own_messages="maybe"), ValueError, "receive_own_messages"),
        (dict(channel="velmora0.1", auto_reopen=2), ValueError, "auto_reopen"),
    ],
)
def test_bad_settings_are_refused_by_name(emulator, options, kind, named):
    with pytest.raises(can.CanInitializationError) as caught:
        can.Bus(interface="velmora", **options)
    assert isinstance(caught.value, kind)
    message = str(caught.value)
    assert named in message
    assert len(message) < LONGEST_MESSAGE
    assert velmora_bus.open_adapters() == []
    assert emulator.adapter_state(0).open == 0


# python-can's can.Bus turns a bitrate into an int itself, before the
# interface sees it (int(inf) raises its own OverflowError): these are
# refused when the bus is made directly.
@pytest.mark.parametrize(
    "options, named",
    [(dict(bitrate=rate), "bit rate") for rate in (math.inf, -math.inf, math.nan, 1.5, True, 10**40, "9" * 5000)]
    + [(dict(bitrate="fast", timing=can.BitTiming(btr0=0x00, btr1=0x1C)), "bitrate 'fast'")],
)
def test_bad_bitrates_given_to_the_bus_directly_are_refused(emulator, options, named):
    with pytest.raises(can.CanInitializationError) as caught:
        VelmoraBus("velmora0.1", **options)
    assert isinstance(caught.value, ValueError)
    assert named in str(caught.value)
    assert len(str(caught.value)) < LONGEST_MESSAGE
    assert emulator.adapter_state(0).open == 0


CALLS = [
    pytest.param(lambda bus: bus.recv(timeout="1"), TypeError, "recv timeout", id="recv-timeout-text"),
    pytest.param(lambda bus: bus.recv(timeout=[1]), TypeError, "recv timeout", id="recv-timeout-list"),
    pytest.param(lambda bus: bus.send(None), TypeError, "can.Message", id="send-none"),
    pytest.param(lambda bus: bus.send(b"\x01"), TypeError, "can.Message", id="send-bytes"),
    pytest.param(lambda bus: bus.send(can.Message(arbitration_id=1.5, is_extended_id=False)), TypeError,
                 "arbitration_id", id="identifier-float"),
    pytest.param(lambda bus: bus.send(can.Message(arbitration_id="0x1", is_extended_id=False)), TypeError,
                 "arbitration_id", id="identifier-text"),
    pytest.param(lambda bus: bus.send(can.Message(**STANDARD), timeout="1"), TypeError, "send timeout",
                 id="send-timeout-text"),
    pytest.param(lambda bus: bus.send(can.Message(**STANDARD), timeout=math.nan), ValueError, "send timeout",
                 id="send-timeout-nan"),
    pytest.param(lambda bus: bus.set_filters([None]), TypeError, "can_filters[0]", id="filters-none"),
    pytest.param(lambda bus: bus.set_filters([{"can_id": 0x1, "can_mask": -1}]), ValueError,
                 "can_filters[0]['can_mask']", id="filters-negative"),
    pytest.param(lambda bus: setattr(bus, "state", "passive"), ValueError, "state must be", id="state-text"),
]


@pytest.mark.parametrize("call, kind, named", CALLS)
def test_bad_arguments_of_a_running_bus_are_refused_by_name(open_bus, emulator, call, kind, named):
    bus = open_bus("0:0", can_filters=[{"can_id": 0x123, "can_mask": 0x7FF}])
    peer = open_bus("0:1")
    with pytest.raises(can.CanOperationError) as caught:
        call(bus)
    assert isinstance(caught.value, kind)
    assert named in str(caught.value)
    assert emulator.counters(0, 0).frames_sent == 0
    # Nothing changed: the filters stand, and the bus still sends and receives.
    assert bus.filters == [{"can_id": 0x123, "can_mask": 0x7FF}]
    peer.send(can.Message(arbitration_id=0x124, is_extended_id=False))
    peer.send(can.Message(arbitration_id=0x123, is_extended_id=False))
    assert bus.recv(timeout=5).arbitration_id == 0x123
    bus.send(can.Message(arbitration_id=0x7, is_extended_id=False))
    assert peer.recv(timeout=5).arbitration_id == 0x7
