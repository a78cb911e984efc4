# SPDX-License-Identifier: MIT
"""ctypes binding of the Velmora library: records, exports, loading, status bits."""

import ctypes
import ntpath
import os
import posixpath
import sys
import threading
from ctypes import POINTER, c_char, c_int32, c_uint8, c_uint16, c_uint32, c_void_p
from pathlib import Path
from typing import List, Optional

import can

#: Path of the Velmora library to load instead of searching for it.
LIBRARY_ENV = "VELMORA_LIBRARY"
#: Path of a driver library (the adapters' USB driver or the adapter emulator)
#: to load before the Velmora library, which then uses it instead of
#: searching for one by name.
DRIVER_ENV = "VELMORA_DRIVER_LIBRARY"
#: The adapter emulator's configuration. Unset, a process with the emulator
#: as its driver joins the emulator's default shared world, where it meets
#: the velmora tool's emulator processes and other python-can processes.
EMULATOR_ENV = "VELMORA_EMULATOR"

ON_WINDOWS = sys.platform == "win32"
WINDOWS_NAMES = ("Velmora64.dll", "CHUSBDLL64.dll")
POSIX_NAMES = ("libVelmora64.so", "libCHUSBDLL64.so")
LIBRARY_NAME, DRIVER_NAME = WINDOWS_NAMES if ON_WINDOWS else POSIX_NAMES

PACKAGE_DIR = Path(__file__).resolve().parent

MAX_DEVICES = 16
CHANNELS = 2
#: Any device type but 20 and 21, for which VCI_InitCAN configures nothing.
DEVICE_TYPE = 4
#: The wait time of VCI_Receive is counted in 1/20 ms.
WAIT_TIME_PER_MS = 20

STATUS_ADAPTER_BITS = 0x00FF
STATUS_OPEN_FAILED = 0x0200
STATUS_NOT_OPEN = 0x0400
STATUS_RX_OVERFLOW = 0x0800
STATUS_BAD_CHANNEL = 0x1000
STATUS_LINK_FAILED = 0x4000

# Adapter bits of a channel's own status word, as its bus error reports set them.
STATUS_ADAPTER_LOST = 0x01  # received frames lost to the adapter's full upload queue
STATUS_ERROR_PASSIVE = 0x04  # an error counter is at 128 or more
#: ErrorInfo.detail: the transmit error counter of the last report.
DETAIL_TRANSMIT_ERRORS = 2
#: The transmit error counter as reported once a channel is bus-off.
BUS_OFF_TRANSMIT_ERRORS = 255

STATUS_NAMES = (
    (STATUS_OPEN_FAILED, "OPEN_FAILED"),
    (STATUS_NOT_OPEN, "NOT_OPEN"),
    (STATUS_RX_OVERFLOW, "RX_OVERFLOW"),
    (STATUS_BAD_CHANNEL, "BAD_CHANNEL"),
    (STATUS_LINK_FAILED, "LINK_FAILED"),
)

SEND_TYPE_NORMAL = 0

INIT_MODE_NORMAL = 0
INIT_MODE_LISTEN_ONLY = 1


class CanFrame(ctypes.Structure):
    _fields_ = [
        ("identifier", c_uint32),
        ("timestamp", c_uint32),
        ("timestamp_flag", c_uint8),
        ("send_type", c_uint8),
        ("remote_flag", c_uint8),
        ("extended_flag", c_uint8),
        ("data_length", c_uint8),
        ("data", c_uint8 * 8),
        ("reserved", c_uint8 * 3),
    ]


class ErrorInfo(ctypes.Structure):
    _fields_ = [("status_word", c_uint32), ("detail", c_uint8 * 4)]


class BoardInfo(ctypes.Structure):
    _fields_ = [
        ("version", c_uint16 * 4),
        ("spare", c_uint16),
        ("lead_byte", c_uint8),
        ("serial_number", c_char * 20),
        ("hardware_type", c_char * 5),
        ("caller_bytes", c_uint8 * 4),
    ]


class InitConfig(ctypes.Structure):
    _fields_ = [
        ("acceptance_code", c_uint32),
        ("acceptance_mask", c_uint32),
        ("reserved", c_uint32),
        ("filter_flag", c_uint8),
        ("timing0", c_uint8),
        ("timing1", c_uint8),
        ("mode", c_uint8),
    ]


class RangeFilter(ctypes.Structure):
    _fields_ = [("reserved", c_uint32), ("start_id", c_uint32), ("end_id", c_uint32)]


# Argument types after the leading device type, device index (and channel).
_DEVICE = [c_uint32, c_uint32]
_CHANNEL = [c_uint32, c_uint32, c_uint32]
PROTOTYPES = {
    "VCI_OpenDevice": _DEVICE + [c_uint32],
    "VCI_CloseDevice": _DEVICE,
    "VCI_InitCAN": _CHANNEL + [POINTER(InitConfig)],
    "VCI_StartCAN": _CHANNEL,
    "VCI_ResetCAN": _CHANNEL,
    "VCI_Transmit": _CHANNEL + [POINTER(CanFrame), c_uint32],
    "VCI_Receive": _CHANNEL + [POINTER(CanFrame), c_uint32, c_int32],
    "VCI_GetReceiveNum": _CHANNEL,
    "VCI_ClearBuffer": _CHANNEL,
    "VCI_ReadErrInfo": _CHANNEL + [POINTER(ErrorInfo)],
    "VCI_ReadCANStatus": _CHANNEL + [c_void_p],
    "VCI_ReadBoardInfo": _DEVICE + [POINTER(BoardInfo)],
    "VCI_GetReference": _CHANNEL + [c_uint32, c_void_p],
    "VCI_SetReference": _CHANNEL + [c_uint32, c_void_p],
}


def describe_status(word):
    """Names the bits of a status word, e.g. '0x4000 (LINK_FAILED)'."""
    parts = [name for bit, name in STATUS_NAMES if word & bit]
    if word & STATUS_ADAPTER_BITS:
        parts.append(f"adapter error bits 0x{word & STATUS_ADAPTER_BITS:02X}")
    unnamed = word & ~STATUS_ADAPTER_BITS & ~sum(bit for bit, _ in STATUS_NAMES)
    if unnamed:
        parts.append(f"unnamed bits 0x{unnamed:X}")
    return f"0x{word:04X} ({', '.join(parts) or 'no bits set'})"


def _search_folders(environ, on_windows, package_dir):
    """Folders that may hold the libraries, in order. Beside the package
    always; on Windows also the folder that holds the package (the release
    zip's layout) and every PATH folder, which Python's own DLL search has
    left out since 3.8."""
    folders = [package_dir]
    if on_windows:
        folders.append(ntpath.dirname(package_dir))
        folders += [entry.strip('"') for entry in environ.get("PATH", "").split(";") if entry.strip('"')]
    return folders


def _found_in(folders, name, on_windows, exists):
    join = ntpath.join if on_windows else posixpath.join
    found = []
    for folder in folders:
        candidate = join(folder, name)
        if candidate not in found and exists(candidate):
            found.append(candidate)
    return found


def library_candidates(environ=os.environ, on_windows=ON_WINDOWS, package_dir=None, exists=os.path.exists) -> List[str]:
    """The files or names tried for the Velmora library, in order: the one
    VELMORA_LIBRARY names, else those found in the search folders, then the
    bare name for the system's own search."""
    if environ.get(LIBRARY_ENV):
        return [environ[LIBRARY_ENV]]
    name = (WINDOWS_NAMES if on_windows else POSIX_NAMES)[0]
    folders = _search_folders(environ, on_windows, str(PACKAGE_DIR) if package_dir is None else package_dir)
    return _found_in(folders, name, on_windows, exists) + [name]


def driver_preload(environ=os.environ, on_windows=ON_WINDOWS, package_dir=None, exists=os.path.exists) -> Optional[str]:
    """The driver library to load first, or None to let the loader search for
    it: the one VELMORA_DRIVER_LIBRARY names, else the first found in the
    search folders."""
    if environ.get(DRIVER_ENV):
        return environ[DRIVER_ENV]
    name = (WINDOWS_NAMES if on_windows else POSIX_NAMES)[1]
    folders = _search_folders(environ, on_windows, str(PACKAGE_DIR) if package_dir is None else package_dir)
    found = _found_in(folders, name, on_windows, exists)
    return found[0] if found else None


def join_default_world(driver, environ=os.environ):
    """Moves the process into the emulator's default shared world when the
    driver is the emulator and VELMORA_EMULATOR is unset; True if it did."""
    join = getattr(driver, "vemu_join_default_world", None)
    if join is None or EMULATOR_ENV in environ:
        return False
    join.restype = c_int32
    return join() == 1


#: The functions the Velmora library imports from the driver library.
DRIVER_FUNCTIONS = (
    "CH375OpenDevice",
    "CH375CloseDevice",
    "CH375SetExclusive",
    "CH375SetBufUpload",
    "CH375SetBufDownload",
    "CH375WriteData",
    "CH375ReadData",
    "CH375AbortWrite",
    "CH375AbortRead",
    "CH375AbortInter",
)


def shared_world_error(driver):
    """Why the emulator did not enter the shared world it was asked for
    (its line on stderr), or None: always None for another driver."""
    error = getattr(driver, "vemu_world_error", None)
    if error is None:
        return None
    error.restype = c_int32
    error.argtypes = [ctypes.c_char_p, c_uint32]
    message = ctypes.create_string_buffer(512)
    return message.value.decode(errors="replace") if error(message, len(message)) == 1 else None


def _global_mode():
    # The Velmora library finds its driver dependency among the libraries
    # already loaded only if that one was loaded with global symbols.
    return getattr(ctypes, "RTLD_GLOBAL", 0)


def open_library(environ=os.environ):
    """Loads the driver (when one is named) and the Velmora library and
    declares the fourteen exports. Raises CanInterfaceNotImplementedError
    naming every file tried when nothing loads, and CanInitializationError
    when the emulator could not enter the shared world it was asked for."""
    driver = driver_preload(environ)
    if driver is not None:
        try:
            loaded_driver = ctypes.CDLL(driver, mode=_global_mode())
        except OSError as error:
            raise can.CanInterfaceNotImplementedError(
                f"cannot load the driver library {driver}: {error}"
            ) from None
        lacking = [name for name in DRIVER_FUNCTIONS if not hasattr(loaded_driver, name)]
        if lacking:
            raise can.CanInterfaceNotImplementedError(
                f"the driver library {driver} lacks {', '.join(lacking)}, which {LIBRARY_NAME} needs"
            )
        join_default_world(loaded_driver, environ)
        # A node in a world nobody listens to would talk to itself.
        world_error = shared_world_error(loaded_driver)
        if world_error is not None:
            raise can.CanInitializationError(f"the emulator {world_error}")
        global _driver
        _driver = loaded_driver
    failures = []
    for candidate in library_candidates(environ):
        try:
            library = ctypes.CDLL(candidate)
            break
        except OSError as error:
            failures.append(f"{candidate}: {error}")
    else:
        raise can.CanInterfaceNotImplementedError(
            "cannot load the Velmora library; tried "
            + "; ".join(failures)
            + f". Set {LIBRARY_ENV} to the path of {LIBRARY_NAME}, and {DRIVER_ENV}"
            + f" to the path of {DRIVER_NAME} if the loader cannot find that one."
        )
    missing = [name for name in PROTOTYPES if not hasattr(library, name)]
    if missing:
        raise can.CanInterfaceNotImplementedError(
            f"{candidate} is not the Velmora library: it lacks {', '.join(missing)}."
            f" Set {LIBRARY_ENV} to the path of {LIBRARY_NAME}."
        )
    for name, argtypes in PROTOTYPES.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = c_uint32
    return library


_loaded = None
_load_lock = threading.Lock()


def get_library():
    """The process's one Velmora library, loaded on first use."""
    global _loaded
    with _load_lock:
        if _loaded is None:
            _loaded = open_library()
        return _loaded


# The driver library as loaded, for what only the adapter emulator can say.
_driver = None
# The emulator's VemuAdapterState: 136 bytes, led by the u32 fields attached,
# plugged and open (emulator/include/velmora_emulator.h).
_EMULATED_ADAPTER_STATE_SIZE = 136


def held_by_another_process(device) -> bool:
    """True when the driver is the adapter emulator and it says that the
    adapter is there and its link is open: an adapter this process failed to
    open is then another process's. A real driver cannot tell that apart
    from an absent adapter, and this is False."""
    global _driver
    if _driver is None:
        try:
            _driver = ctypes.CDLL(DRIVER_NAME, mode=_global_mode())
        except OSError:
            return False
    inspect = getattr(_driver, "vemu_adapter_state", None)
    if inspect is None:
        return False
    inspect.restype = c_int32
    inspect.argtypes = [c_uint32, c_void_p]
    state = (c_uint32 * (_EMULATED_ADAPTER_STATE_SIZE // 4))()
    if inspect(device, state) != 1:
        return False
    attached, plugged, link_open = state[0], state[1], state[2]
    return bool(attached and plugged and link_open)
