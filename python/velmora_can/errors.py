# SPDX-License-Identifier: MIT
"""The interface's own exception types: python-can errors that are also
ValueErrors, for values that python-can documents as ValueError."""

import can


class SettingRefused(can.CanInitializationError, ValueError):
    """A bus option that this adapter cannot honour."""


class ArgumentRefused(can.CanOperationError, ValueError):
    """A frame or time-out that a running bus cannot take."""
