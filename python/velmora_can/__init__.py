# SPDX-License-Identifier: MIT
"""python-can interface for Velmora two-channel USB-to-CAN adapters.

    import can
    bus = can.Bus(interface="velmora", channel="velmora0.1", bitrate=500000)
"""

from .bus import VelmoraBus

__all__ = ["VelmoraBus"]
__version__ = "0.2.0"
