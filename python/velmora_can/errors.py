# SPDX-License-Identifier: MIT
"""The interface's own exception types: python-can errors that are also a
ValueError or a TypeError, as python-can documents for values out of range
and arguments of the wrong kind."""

import can


class SettingRefused(can.CanInitializationError, ValueError):
    """A bus option that this adapter cannot honour."""


class SettingOfWrongType(can.CanInitializationError, TypeError):
    """A bus option given as something it cannot be."""


class ArgumentRefused(can.CanOperationError, ValueError):
    """A frame, filter or time-out that a running bus cannot take."""


class ArgumentOfWrongType(can.CanOperationError, TypeError):
    """An argument of a running bus given as something it cannot be."""


def shown(value, limit=40):
    """repr(value), cut short: messages quote what they refuse, never all of it."""
    text = repr(value)
    return text if len(text) <= limit else f"{text[:limit]}... ({len(text)} characters)"
