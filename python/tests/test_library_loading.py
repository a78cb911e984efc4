# SPDX-License-Identifier: MIT
"""How the package finds the library, what it says when it cannot, the
record layouts it declares, and that python-can finds the plugin."""

import ctypes
import os
import re
import subprocess
import sys
from pathlib import Path

import can
import pytest

from velmora_can import library

PYTHON_DIR = Path(__file__).resolve().parents[1]
HEADER = PYTHON_DIR.parent / "include" / "velmora.h"


def header_layout():
    """(record, field or None for the size, value) from the header's asserts."""
    text = HEADER.read_text()
    sizes = re.findall(r"sizeof\((\w+)\) == (\d+)", text)
    offsets = re.findall(r"VELMORA_OFFSET\((\w+), (\w+)\) == (\d+)", text)
    return [(record, None, int(size)) for record, size in sizes] + [
        (record, field, int(offset)) for record, field, offset in offsets
    ]


def test_the_header_asserts_every_record():
    records = {record for record, _, _ in header_layout()}
    assert records == {"CanFrame", "ErrorInfo", "BoardInfo", "InitConfig", "RangeFilter"}


@pytest.mark.parametrize("record, field, value", header_layout())
def test_record_layout_matches_the_header(record, field, value):
    structure = getattr(library, record)
    if field is None:
        assert ctypes.sizeof(structure) == value
    else:
        assert getattr(structure, field).offset == value


def test_every_export_of_the_header_is_declared():
    exports = set(re.findall(r"VELMORA_API uint32_t (VCI_\w+)\(", HEADER.read_text()))
    assert len(exports) == 14
    assert exports == set(library.PROTOTYPES)


def test_named_library_is_the_only_candidate(tmp_path, monkeypatch):
    monkeypatch.setattr(library, "PACKAGE_DIR", tmp_path)
    (tmp_path / library.LIBRARY_NAME).touch()
    environ = {library.LIBRARY_ENV: "/opt/velmora/libVelmora64.so"}
    assert library.library_candidates(environ) == ["/opt/velmora/libVelmora64.so"]


def test_library_beside_the_package_comes_before_the_system_search(tmp_path, monkeypatch):
    monkeypatch.setattr(library, "PACKAGE_DIR", tmp_path)
    assert library.library_candidates({}) == [library.LIBRARY_NAME]
    (tmp_path / library.LIBRARY_NAME).touch()
    assert library.library_candidates({}) == [
        str(tmp_path / library.LIBRARY_NAME),
        library.LIBRARY_NAME,
    ]


def test_driver_is_preloaded_only_when_named_or_beside_the_package(tmp_path, monkeypatch):
    monkeypatch.setattr(library, "PACKAGE_DIR", tmp_path)
    assert library.driver_preload({}) is None
    (tmp_path / library.DRIVER_NAME).touch()
    assert library.driver_preload({}) == str(tmp_path / library.DRIVER_NAME)
    assert library.driver_preload({library.DRIVER_ENV: "/x/emu.so"}) == "/x/emu.so"


def test_missing_library_error_names_the_file_tried(tmp_path):
    missing = tmp_path / "nowhere" / "libVelmora64.so"
    with pytest.raises(can.CanInterfaceNotImplementedError) as caught:
        library.open_library({library.LIBRARY_ENV: str(missing)})
    assert str(missing) in str(caught.value)
    assert library.LIBRARY_ENV in str(caught.value)


def test_missing_driver_error_names_the_file_tried(tmp_path):
    missing = tmp_path / "libCHUSBDLL64.so"
    with pytest.raises(can.CanInterfaceNotImplementedError, match=re.escape(str(missing))):
        library.open_library({library.DRIVER_ENV: str(missing)})


def run_python(code, extra_env):
    environ = {key: value for key, value in os.environ.items() if not key.startswith("VELMORA")}
    environ.update(extra_env, PYTHONPATH=str(PYTHON_DIR), PYTHONDONTWRITEBYTECODE="1",
                   VELMORA_EMULATOR="")
    return subprocess.run(
        [sys.executable, "-c", code],
        env=environ, cwd="/", capture_output=True, text=True, timeout=60,
    )


def test_python_path_alone_registers_the_interface():
    result = run_python(
        "import can.interfaces; print(can.interfaces.BACKENDS['velmora'])", {}
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "('velmora_can', 'VelmoraBus')"


def test_bus_without_a_library_says_which_file_it_tried(tmp_path):
    missing = tmp_path / "libVelmora64.so"
    result = run_python(
        "import can\n"
        "try:\n"
        "    can.Bus(interface='velmora', channel='0:1', bitrate=500000)\n"
        "except can.CanInterfaceNotImplementedError as error:\n"
        "    print(error)\n",
        {library.LIBRARY_ENV: str(missing)},
    )
    assert result.returncode == 0, result.stderr
    assert str(missing) in result.stdout


def test_a_library_without_the_exports_is_named_as_such():
    # A real shared library, but not the Velmora one: the driver emulator.
    stranger = os.environ[library.DRIVER_ENV]
    with pytest.raises(can.CanInterfaceNotImplementedError) as caught:
        library.open_library(
            {library.LIBRARY_ENV: stranger, library.DRIVER_ENV: stranger, library.EMULATOR_ENV: ""}
        )
    message = str(caught.value)
    assert f"{stranger} is not the Velmora library" in message
    assert "VCI_OpenDevice" in message and "VCI_SetReference" in message


def test_bus_on_a_library_without_the_exports_raises_a_python_can_error():
    stranger = os.environ[library.DRIVER_ENV]
    result = run_python(
        "import can\n"
        "try:\n"
        "    can.Bus(interface='velmora', channel='velmora0.1')\n"
        "except can.CanInterfaceNotImplementedError as error:\n"
        "    print('refused:', error)\n",
        {library.LIBRARY_ENV: stranger},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("refused:") and "lacks VCI_" in result.stdout


# The search on Windows, tried with Windows paths: the ctypes calls that
# load what it finds are the same as on Linux. The release zip holds the
# package beside Velmora64.dll.
ZIP = "C:\\velmora-0.2.0-windows-x64"
PACKAGE = ZIP + "\\velmora_can"


@pytest.mark.parametrize(
    "environ, files, expected",
    [
        ({}, {ZIP + "\\Velmora64.dll"}, [ZIP + "\\Velmora64.dll", "Velmora64.dll"]),
        ({}, {PACKAGE + "\\Velmora64.dll", ZIP + "\\Velmora64.dll"},
         [PACKAGE + "\\Velmora64.dll", ZIP + "\\Velmora64.dll", "Velmora64.dll"]),
        ({"PATH": "C:\\Windows\\system32;C:\\Program Files\\Velmora;"}, {"C:\\Program Files\\Velmora\\Velmora64.dll"},
         ["C:\\Program Files\\Velmora\\Velmora64.dll", "Velmora64.dll"]),
        ({"PATH": '"C:\\Program Files\\Velmora"'}, {"C:\\Program Files\\Velmora\\Velmora64.dll"},
         ["C:\\Program Files\\Velmora\\Velmora64.dll", "Velmora64.dll"]),
        ({"PATH": ZIP + ";" + ZIP}, {ZIP + "\\Velmora64.dll"}, [ZIP + "\\Velmora64.dll", "Velmora64.dll"]),
        ({library.LIBRARY_ENV: "D:\\lib\\Velmora64.dll", "PATH": ZIP}, {ZIP + "\\Velmora64.dll"},
         ["D:\\lib\\Velmora64.dll"]),
        ({"PATH": "C:\\Windows"}, set(), ["Velmora64.dll"]),
    ],
    ids=["beside-the-package", "in-the-package-first", "on-path", "quoted-path", "path-twice", "named", "system"],
)
def test_windows_library_search(environ, files, expected):
    assert library.library_candidates(environ, on_windows=True, package_dir=PACKAGE, exists=files.__contains__) == expected


@pytest.mark.parametrize(
    "environ, files, expected",
    [
        ({"PATH": "C:\\Windows;C:\\vendor"}, {"C:\\vendor\\CHUSBDLL64.dll"}, "C:\\vendor\\CHUSBDLL64.dll"),
        ({"PATH": "C:\\vendor"}, {PACKAGE + "\\CHUSBDLL64.dll", "C:\\vendor\\CHUSBDLL64.dll"},
         PACKAGE + "\\CHUSBDLL64.dll"),
        ({library.DRIVER_ENV: ZIP + "\\emulator\\CHUSBDLL64.dll"}, set(), ZIP + "\\emulator\\CHUSBDLL64.dll"),
        # Beside Velmora64.dll, or in System32: the loader's own search finds it.
        ({"PATH": "C:\\Windows"}, set(), None),
    ],
    ids=["on-path", "in-the-package-first", "named", "left-to-the-loader"],
)
def test_windows_driver_search(environ, files, expected):
    assert library.driver_preload(environ, on_windows=True, package_dir=PACKAGE, exists=files.__contains__) == expected


def test_the_linux_search_takes_nothing_from_path(tmp_path):
    (tmp_path / library.POSIX_NAMES[0]).touch()
    environ = {"PATH": str(tmp_path), "LD_LIBRARY_PATH": str(tmp_path)}
    assert library.library_candidates(environ, on_windows=False, package_dir="/nowhere") == [library.POSIX_NAMES[0]]
