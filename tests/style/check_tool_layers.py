#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The tool's rooms stay layered: a file of tools/ includes only the rooms the
# table below lets its room include, headers from outside the tool only as
# the table says, and the OS's headers only in the OS-layer files; the text
# room, which does no I/O, neither the C++ library's headers that reach the
# OS. With --self-test it puts a violation of each rule into a scratch copy
# of tools/ and expects the check to find it.
#   check_tool_layers.py SOURCE_DIR [--self-test]
import re
import shutil
import sys
import tempfile
from fnmatch import fnmatch
from pathlib import Path

# room: (the rooms it may include, the headers from outside tools/ it may
# include). "" is tools/ itself: main.cpp, above every room.
ROOMS = {
    "text": ({"text"}, {"velmora.h"}),
    "runtime": ({"text", "runtime"}, {"velmora.h", "velmora_emulator.h", "device_ids.h", "usb_survey.h"}),
    "commands": ({"text", "runtime", "commands"}, set()),
    "": ({"text", "runtime", "commands"}, set()),
}
# The files that wrap the OS: the only ones that include its headers.
OS_LAYER = ["runtime/os_services_*.cpp", "runtime/os_network_*.cpp", "runtime/usb_adapters_*.cpp"]
# A system header with a name like the OS's (getopt.h) that is the C
# library's, and the rooms that may include it: getopt_long parses the
# command line, with its messages off.
C_LIBRARY = {"getopt.h": {"text"}}
# Headers of the C++ library that reach the OS, which the text room does not.
TEXT_EXCLUDED_STANDARD = {"filesystem", "fstream", "iostream", "thread"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def violations(tools):
    found = []
    for path in sorted(tools.rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        relative = path.relative_to(tools).as_posix()
        room = relative.split("/")[0] if "/" in relative else ""
        if room not in ROOMS:
            found.append(f"tools/{relative}: room '{room}' is not in the layer table")
            continue
        rooms, outside = ROOMS[room]
        os_layer = any(fnmatch(relative, pattern) for pattern in OS_LAYER)
        for kind, header in INCLUDE.findall(path.read_text(encoding="utf-8")):
            where = f"tools/{relative}: #include {kind}{header}{'>' if kind == '<' else kind}"
            if kind == '"':
                target = header.split("/")[0] if "/" in header else None
                if target is None and header not in outside:
                    found.append(f"{where}: a header from outside the tool that room '{room}' may not include")
                elif target is not None and target not in rooms:
                    found.append(f"{where}: room '{room}' may include only {', '.join(sorted(rooms))}")
            elif "." in header or "/" in header:
                # The C++ library's headers have neither; any other is the OS's
                # (or C's, for which the C++ library has its own <c...> forms).
                if not os_layer and room not in C_LIBRARY.get(header, set()):
                    found.append(f"{where}: an OS header outside the OS layer ({', '.join(OS_LAYER)})")
            elif room == "text" and header in TEXT_EXCLUDED_STANDARD:
                found.append(f"{where}: reaches the OS, which the text room does not")
    return found


# One violation of each rule: the file it goes into and the line put in.
SELF_TEST_CASES = [
    ("text/frame_format.cpp", '#include "runtime/os_services.h"'),
    ("text/frame_format.cpp", '#include "commands/subcommands.h"'),
    ("text/frame_format.cpp", "#include <unistd.h>"),
    ("text/frame_format.cpp", "#include <thread>"),
    ("text/frame_format.cpp", '#include "velmora_emulator.h"'),
    ("runtime/adapter_session.cpp", '#include "commands/capture.h"'),
    ("runtime/adapter_session.cpp", "#include <windows.h>"),
    ("commands/command_list.cpp", "#include <sys/socket.h>"),
    ("commands/command_list.cpp", "#include <getopt.h>"),
    ("extra/helper.cpp", "#include <string>"),
]


def self_test(tools):
    failed = 0
    before = set(violations(tools))
    with tempfile.TemporaryDirectory() as scratch:
        for file, line in SELF_TEST_CASES:
            copy = Path(scratch) / "tools"
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(tools, copy)
            target = copy / file
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(line + "\n" + (target.read_text(encoding="utf-8") if target.exists() else ""))
            if not any(v.startswith(f"tools/{file}:") for v in set(violations(copy)) - before):
                print(f"self-test: {line} in tools/{file} is not found")
                failed += 1
    print(f"self-test: {len(SELF_TEST_CASES) - failed} of {len(SELF_TEST_CASES)} violations found")
    return failed == 0


def main():
    tools = Path(sys.argv[1]) / "tools"
    if "--self-test" in sys.argv[2:]:
        return 0 if self_test(tools) else 1
    found = violations(tools)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
