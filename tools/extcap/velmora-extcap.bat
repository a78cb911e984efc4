@REM SPDX-License-Identifier: MIT
@REM Wireshark's launcher for velmora extcap: velmora.exe beside this file. Copy it
@REM into Wireshark's extcap folder with the full path of velmora.exe in place of %~dp0.
@"%~dp0velmora.exe" extcap %*
